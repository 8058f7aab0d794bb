#include "pkg/kr_json/block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace kr_json {

#if defined(KR_JSON_ASAN)

// AddressSanitizer sees overruns of malloc's blocks only.
char* GrowBlock(char* p, size_t, size_t size) { return static_cast<char*>(std::realloc(p, size)); }

void FreeBlock(char* p, size_t) { std::free(p); }

#else

namespace {

size_t wholePages(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

char* GrowBlock(char* p, size_t old_size, size_t size) {
  const size_t want = wholePages(size);
  if (p == nullptr) {
    void* m = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    // Filling a buffer of many megabytes page by small page costs a fault
    // each, a good part of a whole run on some machines. The advice covers
    // the whole mapping: on a part of it, it would split the mapping in
    // two, which mremap cannot move as one. Only a hint: without it the
    // pages are small and nothing else changes.
    (void)::madvise(m, want, MADV_HUGEPAGE);
    return static_cast<char*>(m);
  }
  const size_t have = wholePages(old_size);
  if (want <= have) return p;
  void* m = ::mremap(p, have, want, MREMAP_MAYMOVE);
  return m == MAP_FAILED ? nullptr : static_cast<char*>(m);
}

void FreeBlock(char* p, size_t size) {
  if (p != nullptr) (void)::munmap(p, wholePages(size));
}

#endif

}  // namespace kr_json
