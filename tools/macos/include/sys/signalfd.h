// macOS has no <sys/signalfd.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/signalfd.h> is not on macOS"
#else
#include_next <sys/signalfd.h>
#endif
