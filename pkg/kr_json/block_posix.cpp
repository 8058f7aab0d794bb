/*
 * Backs blocks with realloc and free, which need no old size.
 */
#include "pkg/kr_json/block.h"

#include <cstdlib>

namespace kr_json {

char* GrowBlock(char* p, size_t, size_t size) { return static_cast<char*>(std::realloc(p, size)); }

void FreeBlock(char* p, size_t) { std::free(p); }

}  // namespace kr_json
