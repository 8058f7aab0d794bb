#pragma once

#include <cstddef>

// The memory behind a buffer that may be large and may grow, as the JSON
// re-indenter uses it: nothing is zero-filled by hand, and where the system
// allows it (block_linux.cpp) a block is a mapping of its own that asks for
// huge pages and grows by moving its pages, never by copying them.
// Elsewhere (block_posix.cpp), and under AddressSanitizer, which watches
// only malloc's blocks, it is a malloc'd block.
namespace kr_json {

// A block of at least size bytes holding the first old_size bytes of p, or
// a fresh one when p is null; p is gone afterwards. nullptr when memory has
// run out, and then p is left as it was.
char* GrowBlock(char* p, size_t old_size, size_t size);

// Gives back a block GrowBlock returned for size bytes; null does nothing.
void FreeBlock(char* p, size_t size);

}  // namespace kr_json

#if defined(__SANITIZE_ADDRESS__)
#define KR_JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR_JSON_ASAN 1
#endif
#endif
