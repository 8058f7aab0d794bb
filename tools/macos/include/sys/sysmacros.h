// macOS has no <sys/sysmacros.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/sysmacros.h> is not on macOS"
#else
#include_next <sys/sysmacros.h>
#endif
