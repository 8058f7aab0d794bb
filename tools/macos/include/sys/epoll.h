// macOS has no <sys/epoll.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/epoll.h> is not on macOS"
#else
#include_next <sys/epoll.h>
#endif
