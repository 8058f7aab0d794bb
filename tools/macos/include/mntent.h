// macOS has no <mntent.h>.
#ifdef KR_MACOS_STAND_IN
#error "<mntent.h> is not on macOS"
#else
#include_next <mntent.h>
#endif
