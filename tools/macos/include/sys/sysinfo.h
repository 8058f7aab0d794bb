// macOS has no <sys/sysinfo.h>.
#ifdef KR_MACOS_STAND_IN
#error "<sys/sysinfo.h> is not on macOS"
#else
#include_next <sys/sysinfo.h>
#endif
