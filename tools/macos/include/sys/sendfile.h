// macOS has no <sys/sendfile.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/sendfile.h> is not on macOS"
#else
#include_next <sys/sendfile.h>
#endif
