// macOS has no <sys/prctl.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/prctl.h> is not on macOS"
#else
#include_next <sys/prctl.h>
#endif
