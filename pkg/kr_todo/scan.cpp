#include "pkg/kr_todo/scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// GCC and Clang lower their portable vector types to SSE2 on x86-64 and to
// NEON on ARM; other compilers get the byte-at-a-time search. On x86-64
// they also build an AVX2 search, used where the processor has it.
#if defined(__GNUC__) || defined(__clang__)
#define KR_TODO_VECTOR 1
#if defined(__x86_64__)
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
  Run(const std::vector<Marker>& markers, std::string_view text, std::vector<Hit>* hits, bool vector)
      : markers_(markers),
        s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        hits_(hits),
        vector_(vector) {}

  const unsigned char* text() const { return s_; }
  size_t size() const { return n_; }

  // Checks the line of a candidate: a pair of a marker's first letters
  // starts at pos (pos + 1 < size()).
  void Candidate(size_t pos) {
    // Every marker that can match a line starts at the same place, so once
    // one has, the rest of the line has nothing more to offer.
    if (pos < resume_ || pos < 2) return;
    // Most candidates are inside code, not after "//" and blanks.
    size_t q = pos;
    while (q > 0 && isBlank(s_[q - 1])) q--;
    if (q < 2 || s_[q - 1] != '/' || s_[q - 2] != '/') return;
    checkMarkers(pos);
  }

 private:
  // Out of line: few candidates get this far, and the search loops stay
  // small without it.
  [[gnu::noinline]] void checkMarkers(size_t pos) {
    for (const Marker& m : markers_) {
      if (static_cast<unsigned char>(m.name[0]) != s_[pos] || static_cast<unsigned char>(m.name[1]) != s_[pos + 1]) {
        continue;
      }
      size_t line_start = 0, eol = 0;
      std::string_view title;
      if (!matchAt(pos, m.name, &line_start, &title, &eol)) continue;
      line_ += count(s_ + counted_, line_start - counted_);
      counted_ = line_start;
      hits_->push_back(Hit{m.slot, line_, title});
      resume_ = eol + 1;
    }
  }

  size_t count(const unsigned char* s, size_t n) const {
#ifdef KR_TODO_VECTOR
    if (vector_) return countVector(s, n);
#endif
    return countPlain(s, n);
  }

  // Whether the line holding pos reads blanks, "//", blanks, name at pos,
  // blanks, ":", blanks, title. On success sets the line's start, the
  // title and the end of the line.
  bool matchAt(size_t pos, const std::string& name, size_t* line_start, std::string_view* title, size_t* eol) const {
    const unsigned char* s = s_;
    const size_t n = n_;
    if (n - pos < name.size()) return false;
    for (size_t k = 2; k < name.size(); k++) {
      if (s[pos + k] != static_cast<unsigned char>(name[k])) return false;
    }
    size_t q = pos;
    while (q > 0 && isBlank(s[q - 1])) q--;
    if (q < 2 || s[q - 1] != '/' || s[q - 2] != '/') return false;
    q -= 2;
    while (q > 0 && isBlank(s[q - 1])) q--;
    if (q > 0 && s[q - 1] != '\n') return false;
    size_t r = pos + name.size();
    while (r < n && isBlank(s[r])) r++;
    if (r == n || s[r] != ':') return false;
    r++;
    while (r < n && isBlank(s[r])) r++;
    const void* nl = std::memchr(s + r, '\n', n - r);
    size_t e = nl != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - s) : n;
    *line_start = q;
    *title = std::string_view(reinterpret_cast<const char*>(s + r), e - r);
    *eol = e;
    return true;
  }

  const std::vector<Marker>& markers_;
  const unsigned char* s_;
  size_t n_;
  std::vector<Hit>* hits_;
  bool vector_;
  size_t resume_ = 0;  // candidates before this are on a line already found
  size_t line_ = 1;    // the line number at counted_
  size_t counted_ = 0;
};

// The candidate search one byte at a time, from pos.
void scanPlain(Run* run, size_t pos, const unsigned char* first, const unsigned char* second, size_t pairs,
               const bool* is_first) {
  const unsigned char* s = run->text();
  const size_t n = run->size();
  for (; pos + 1 < n; pos++) {
    if (!is_first[s[pos]]) continue;
    for (size_t k = 0; k < pairs; k++) {
      if (first[k] == s[pos] && second[k] == s[pos + 1]) {
        run->Candidate(pos);
        break;
      }
    }
  }
}

#ifdef KR_TODO_VECTOR
// The lanes of the 16 bytes at s where one of K pairs starts.
template <size_t K>
inline Mask16 pairMask(const unsigned char* s, const U8x16* first, const U8x16* second) {
  U8x16 a = load16(s);
  U8x16 b = load16(s + 1);
  Mask16 m = (a == first[0]) & (b == second[0]);
  for (size_t k = 1; k < K; k++) m |= (a == first[k]) & (b == second[k]);
  return m;
}

// The candidate search 32 bytes a round: candidates are rare, so a round
// usually costs one branch. G groups of 4 pairs; the last bytes go to
// scanPlain.
template <size_t K, size_t G = 1>
void scanVector(Run* run, const unsigned char* first_in, const unsigned char* second_in, size_t pairs,
                const bool* is_first) {
  // Locals, for the compiler to keep them in registers.
  U8x16 first[K * G], second[K * G];
  for (size_t k = 0; k < K * G; k++) {
    first[k] = splat(first_in[std::min(k, pairs - 1)]);
    second[k] = splat(second_in[std::min(k, pairs - 1)]);
  }
  auto mask = [&](const unsigned char* at) {
    Mask16 m = pairMask<K>(at, first, second);
    for (size_t g = 1; g < G; g++) m |= pairMask<K>(at, first + g * K, second + g * K);
    return m;
  };
  const unsigned char* s = run->text();
  const size_t n = run->size();
  size_t pos = 0;
  for (; pos + 33 <= n; pos += 32) {
    Mask16 lo = mask(s + pos);
    Mask16 hi = mask(s + pos + 16);
    if (!anySet(lo | hi)) continue;
    forEachLane(lo, [&](size_t k) { run->Candidate(pos + k); });
    forEachLane(hi, [&](size_t k) { run->Candidate(pos + 16 + k); });
  }
  scanPlain(run, pos, first_in, second_in, pairs, is_first);
}
#endif

#ifdef KR_TODO_AVX2
// The search of scanVector for up to four pairs, 32 bytes a compare.
__attribute__((target("avx2"))) void scanAvx2(Run* run, const unsigned char* first_in,
                                               const unsigned char* second_in, size_t pairs, const bool* is_first) {
  __m256i first[4], second[4];
  for (size_t k = 0; k < 4; k++) {
    first[k] = _mm256_set1_epi8(static_cast<char>(first_in[std::min(k, pairs - 1)]));
    second[k] = _mm256_set1_epi8(static_cast<char>(second_in[std::min(k, pairs - 1)]));
  }
  const unsigned char* s = run->text();
  const size_t n = run->size();
  size_t pos = 0;
  for (; pos + 33 <= n; pos += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + pos));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + pos + 1));
    __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(a, first[0]), _mm256_cmpeq_epi8(b, second[0]));
    for (size_t k = 1; k < 4; k++) {
      m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(a, first[k]), _mm256_cmpeq_epi8(b, second[k])));
    }
    for (auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(m)); bits != 0; bits &= bits - 1) {
      run->Candidate(pos + static_cast<size_t>(__builtin_ctz(bits)));
    }
  }
  scanPlain(run, pos, first_in, second_in, pairs, is_first);
}
#endif

}  // namespace

bool ScannableName(std::string_view name) {
  if (name.size() < 2) return false;
  for (char c : name) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

MarkerScanner::MarkerScanner(std::vector<Marker> markers) : markers_(std::move(markers)) {
  for (const Marker& m : markers_) {
    auto a = static_cast<unsigned char>(m.name[0]);
    auto b = static_cast<unsigned char>(m.name[1]);
    bool seen = false;
    for (size_t k = 0; k < first_.size(); k++) seen = seen || (first_[k] == a && second_[k] == b);
    if (seen) continue;
    first_.push_back(a);
    second_.push_back(b);
    is_first_[a] = true;
  }
}

void MarkerScanner::Scan(std::string_view text, std::vector<Hit>* hits, ScanImpl impl) const {
  if (markers_.empty()) return;
  const size_t pairs = first_.size();
  const unsigned char* first = first_.data();
  const unsigned char* second = second_.data();
#ifdef KR_TODO_AVX2
  if (impl == ScanImpl::kAvx2 && pairs <= 4) {
    Run run(markers_, text, hits, true);
    return scanAvx2(&run, first, second, pairs, is_first_);
  }
#endif
#ifdef KR_TODO_VECTOR
  if (impl != ScanImpl::kPlain) {
    Run run(markers_, text, hits, true);
    switch (pairs) {
      case 1: return scanVector<1>(&run, first, second, pairs, is_first_);
      case 2: return scanVector<2>(&run, first, second, pairs, is_first_);
      case 3: return scanVector<3>(&run, first, second, pairs, is_first_);
      case 4: return scanVector<4>(&run, first, second, pairs, is_first_);
      case 5: case 6: case 7: case 8: return scanVector<4, 2>(&run, first, second, pairs, is_first_);
      default: break;  // rare enough for the plain search
    }
  }
#endif
  Run run(markers_, text, hits, false);
  scanPlain(&run, 0, first, second, pairs, is_first_);
}

}  // namespace kr_todo
