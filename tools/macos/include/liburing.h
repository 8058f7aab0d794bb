// macOS has no <liburing.h>.
#ifdef KR_MACOS_STAND_IN
#error "<liburing.h> is not on macOS"
#else
#include_next <liburing.h>
#endif
