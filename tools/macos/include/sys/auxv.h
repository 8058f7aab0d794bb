// macOS has no <sys/auxv.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/auxv.h> is not on macOS"
#else
#include_next <sys/auxv.h>
#endif
