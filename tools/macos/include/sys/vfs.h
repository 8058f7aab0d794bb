// macOS has no <sys/vfs.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/vfs.h> is not on macOS"
#else
#include_next <sys/vfs.h>
#endif
