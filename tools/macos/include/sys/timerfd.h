// macOS has no <sys/timerfd.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/timerfd.h> is not on macOS"
#else
#include_next <sys/timerfd.h>
#endif
