// macOS has no <sys/statfs.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/statfs.h> is not on macOS"
#else
#include_next <sys/statfs.h>
#endif
