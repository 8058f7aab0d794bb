#include "pkg/kr_json/block.h"

#if !defined(KR_JSON_MAPPED_BLOCKS)

#include <cstdlib>

namespace kr_json {

char* GrowBlock(char* p, size_t, size_t size) { return static_cast<char*>(std::realloc(p, size)); }

void FreeBlock(char* p, size_t) { std::free(p); }

}  // namespace kr_json

#endif
