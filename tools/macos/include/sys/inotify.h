// macOS has no <sys/inotify.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/inotify.h> is not on macOS"
#else
#include_next <sys/inotify.h>
#endif
