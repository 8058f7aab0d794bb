#include "pkg/kr_todo/scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// GCC and Clang lower their portable vector types to SSE2 on x86-64 and to
// NEON on ARM; other compilers get the byte-at-a-time search. On x86-64
// they also build an AVX2 search, used where the processor has it, except
// in the portable build, which keeps to what every target of the
// architecture runs.
#if defined(__GNUC__) || defined(__clang__)
#define KR_TODO_VECTOR 1
#if defined(__x86_64__) && !defined(KR_PORTABLE)
#define KR_TODO_AVX2 1
#include <immintrin.h>
#endif
#endif

namespace kr_todo {

bool ScanAvailable(ScanImpl impl) {
  switch (impl) {
    case ScanImpl::kPlain:
      return true;
    case ScanImpl::kVector:
#ifdef KR_TODO_VECTOR
      return true;
#else
      return false;
#endif
    case ScanImpl::kAvx2:
#ifdef KR_TODO_AVX2
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

ScanImpl DefaultScan() {
  static const ScanImpl best = ScanAvailable(ScanImpl::kAvx2)     ? ScanImpl::kAvx2
                               : ScanAvailable(ScanImpl::kVector) ? ScanImpl::kVector
                                                                  : ScanImpl::kPlain;
  return best;
}

namespace {

// The white space of the patterns within a line: RE2's "\s" less "\n".
inline bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

size_t countPlain(const unsigned char* s, size_t n) {
  size_t lines = 0;
  for (size_t i = 0; i < n; i++) lines += s[i] == '\n';
  return lines;
}

#ifdef KR_TODO_VECTOR
typedef unsigned char U8x16 __attribute__((vector_size(16)));
typedef signed char Mask16 __attribute__((vector_size(16)));

inline U8x16 load16(const unsigned char* s) {
  U8x16 v;
  std::memcpy(&v, s, sizeof v);
  return v;
}

inline U8x16 splat(unsigned char c) {
  U8x16 v;
  std::memset(&v, c, sizeof v);
  return v;
}

inline bool anySet(Mask16 m) {
  uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  return (half[0] | half[1]) != 0;
}

// Calls f with the index of every set lane of m, in order.
template <typename F>
inline void forEachLane(Mask16 m, F f) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  for (size_t h = 0; h < 2; h++) {
    // One bit per lane: lane k is bit 8k.
    for (uint64_t bits = half[h] & 0x0101010101010101ULL; bits != 0; bits &= bits - 1) {
      f(h * 8 + static_cast<size_t>(__builtin_ctzll(bits)) / 8);
    }
  }
#else
  for (size_t k = 0; k < sizeof(Mask16); k++) {
    if (m[k]) f(k);
  }
#endif
}

size_t countVector(const unsigned char* s, size_t n) {
  const U8x16 nl = splat('\n');
  size_t lines = 0, i = 0;
  while (n - i >= sizeof(U8x16)) {
    // Each byte lane counts at most 255 matches before it is emptied.
    U8x16 acc = {};
    size_t blocks = std::min((n - i) / sizeof(U8x16), size_t{255});
    for (size_t b = 0; b < blocks; b++, i += sizeof(U8x16)) {
      acc -= reinterpret_cast<U8x16>(load16(s + i) == nl);
    }
    for (size_t k = 0; k < sizeof(U8x16); k++) lines += acc[k];
  }
  return lines + countPlain(s + i, n - i);
}
#endif

// One scan of one text: decides the candidates that the search finds, and
// numbers the lines of the findings as it goes.
class Run {
 public:
  Run(const std::vector<Marker>& markers, const bool* is_first, std::string_view text, std::vector<Hit>* hits,
      bool vector)
      : markers_(markers),
        is_first_(is_first),
        s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        hits_(hits),
        vector_(vector) {}

  const unsigned char* text() const { return s_; }
  size_t size() const { return n_; }

  // Checks the line of a candidate: "//" starts at pos (pos + 1 < size()).
  // Only the first "//" of a line, after nothing but blanks, can start a
  // finding, so a line yields at most one candidate that gets past here.
  void Candidate(size_t pos) {
    size_t q = pos;
    while (q > 0 && isBlank(s_[q - 1])) q--;
    if (q > 0 && s_[q - 1] != '\n') return;
    size_t r = pos + 2;
    while (r < n_ && isBlank(s_[r])) r++;
    if (r == n_ || !is_first_[s_[r]]) return;
    checkMarkers(q, r);
  }

 private:
  // Out of line: few candidates get this far, and the search loops stay
  // small without it. At most one marker matches: after a name come blanks
  // or ":", which no longer name can have where a shorter one ends.
  [[gnu::noinline]] void checkMarkers(size_t line_start, size_t at) {
    const unsigned char* s = s_;
    const size_t n = n_;
    for (const Marker& m : markers_) {
      if (n - at < m.name.size() || std::memcmp(s + at, m.name.data(), m.name.size()) != 0) continue;
      size_t r = at + m.name.size();
      while (r < n && isBlank(s[r])) r++;
      if (r == n || s[r] != ':') continue;
      r++;
      while (r < n && isBlank(s[r])) r++;
      const void* nl = std::memchr(s + r, '\n', n - r);
      size_t eol = nl != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - s) : n;
      line_ += count(s + counted_, line_start - counted_);
      counted_ = line_start;
      hits_->push_back(Hit{m.slot, line_, std::string_view(reinterpret_cast<const char*>(s + r), eol - r)});
      return;
    }
  }

  size_t count(const unsigned char* s, size_t n) const {
#ifdef KR_TODO_VECTOR
    if (vector_) return countVector(s, n);
#endif
    return countPlain(s, n);
  }

  const std::vector<Marker>& markers_;
  const bool* is_first_;
  const unsigned char* s_;
  size_t n_;
  std::vector<Hit>* hits_;
  bool vector_;
  size_t line_ = 1;  // the line number at counted_
  size_t counted_ = 0;
};

// The candidate search one byte at a time, from pos.
void scanPlain(Run* run, size_t pos) {
  const unsigned char* s = run->text();
  const size_t n = run->size();
  for (; pos + 1 < n; pos++) {
    if (s[pos] == '/' && s[pos + 1] == '/') run->Candidate(pos);
  }
}

#ifdef KR_TODO_VECTOR
// The candidate search 32 bytes a round: candidates are rare, so a round
// usually costs one branch. The last bytes go to scanPlain.
void scanVector(Run* run) {
  const U8x16 slash = splat('/');
  const unsigned char* s = run->text();
  const size_t n = run->size();
  size_t pos = 0;
  for (; pos + 33 <= n; pos += 32) {
    Mask16 lo = (load16(s + pos) == slash) & (load16(s + pos + 1) == slash);
    Mask16 hi = (load16(s + pos + 16) == slash) & (load16(s + pos + 17) == slash);
    if (!anySet(lo | hi)) continue;
    forEachLane(lo, [&](size_t k) { run->Candidate(pos + k); });
    forEachLane(hi, [&](size_t k) { run->Candidate(pos + 16 + k); });
  }
  scanPlain(run, pos);
}
#endif

#ifdef KR_TODO_AVX2
// The search of scanVector 64 bytes a round: one compare per 32 bytes
// gives a bit per "/", and a bit that is followed by another is a "//".
__attribute__((target("avx2"))) void scanAvx2(Run* run) {
  const __m256i slash = _mm256_set1_epi8('/');
  const unsigned char* s = run->text();
  const size_t n = run->size();
  size_t pos = 0;
  for (; pos + 65 <= n; pos += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + pos));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + pos + 32));
    uint64_t m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, slash))) |
                 static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, slash))))
                     << 32;
    const uint64_t next = s[pos + 64] == '/';
    for (uint64_t pairs = m & ((m >> 1) | next << 63); pairs != 0; pairs &= pairs - 1) {
      run->Candidate(pos + static_cast<size_t>(__builtin_ctzll(pairs)));
    }
  }
  scanPlain(run, pos);
}
#endif

}  // namespace

size_t CountLines(std::string_view text, ScanImpl impl) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
#ifdef KR_TODO_VECTOR
  if (impl != ScanImpl::kPlain) return countVector(s, text.size());
#else
  (void)impl;
#endif
  return countPlain(s, text.size());
}

bool ScannableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

MarkerScanner::MarkerScanner(std::vector<Marker> markers) : markers_(std::move(markers)) {
  for (const Marker& m : markers_) is_first_[static_cast<unsigned char>(m.name[0])] = true;
}

void MarkerScanner::Scan(std::string_view text, std::vector<Hit>* hits, ScanImpl impl) const {
  if (markers_.empty()) return;
#ifdef KR_TODO_AVX2
  if (impl == ScanImpl::kAvx2) {
    Run run(markers_, is_first_, text, hits, true);
    return scanAvx2(&run);
  }
#endif
#ifdef KR_TODO_VECTOR
  if (impl != ScanImpl::kPlain) {
    Run run(markers_, is_first_, text, hits, true);
    return scanVector(&run);
  }
#endif
  Run run(markers_, is_first_, text, hits, false);
  scanPlain(&run, 0);
}

}  // namespace kr_todo
