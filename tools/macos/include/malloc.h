// macOS has no <malloc.h>.
#ifdef KR_MACOS_STAND_IN
#error "<malloc.h> is not on macOS"
#else
#include_next <malloc.h>
#endif
