// macOS has no <sys/eventfd.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/eventfd.h> is not on macOS"
#else
#include_next <sys/eventfd.h>
#endif
