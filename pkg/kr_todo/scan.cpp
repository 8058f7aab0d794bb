#include "pkg/kr_todo/scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// GCC and Clang lower their portable vector types to SSE2 on x86-64 and to
// NEON on ARM; other compilers get the byte-at-a-time search.
#if defined(__GNUC__) || defined(__clang__)
#define KR_TODO_VECTOR 1
#endif

namespace kr_todo {

#ifdef KR_TODO_VECTOR
const ScanImpl kDefaultScan = ScanImpl::kVector;
#else
const ScanImpl kDefaultScan = ScanImpl::kPlain;
#endif

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The white space of the patterns within a line: RE2's "\s" less "\n".
inline bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

// The candidate search: the first position at or after pos where one of the
// pairs starts, or kNone.
struct Pairs {
  const unsigned char* first;
  const unsigned char* second;
  size_t count;
  const bool* is_first;
};

size_t nextPlain(const unsigned char* s, size_t pos, size_t n, const Pairs& p) {
  for (; pos + 1 < n; pos++) {
    if (!p.is_first[s[pos]]) continue;
    for (size_t k = 0; k < p.count; k++) {
      if (p.first[k] == s[pos] && p.second[k] == s[pos + 1]) return pos;
    }
  }
  return kNone;
}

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

inline size_t firstSet(Mask16 m) {
  size_t k = 0;
  while (!m[k]) k++;
  return k;
}

// The lanes of the 16 bytes at s where one of K pairs starts.
template <size_t K>
inline Mask16 pairMask(const unsigned char* s, const U8x16* first, const U8x16* second) {
  U8x16 a = load16(s);
  U8x16 b = load16(s + 1);
  Mask16 m = (a == first[0]) & (b == second[0]);
  for (size_t k = 1; k < K; k++) m |= (a == first[k]) & (b == second[k]);
  return m;
}

// 32 bytes a round: candidates are rare, so a round costs one branch. The
// pairs' vectors are copied into locals for the compiler to keep them in
// registers.
template <size_t K>
size_t nextVector(const unsigned char* s, size_t pos, size_t n, const Pairs& p) {
  U8x16 first[K], second[K];
  for (size_t k = 0; k < K; k++) {
    first[k] = splat(p.first[k]);
    second[k] = splat(p.second[k]);
  }
  for (; pos + 33 <= n; pos += 32) {
    Mask16 lo = pairMask<K>(s + pos, first, second);
    Mask16 hi = pairMask<K>(s + pos + 16, first, second);
    if (anySet(lo | hi)) return anySet(lo) ? pos + firstSet(lo) : pos + 16 + firstSet(hi);
  }
  for (; pos + 17 <= n; pos += 16) {
    Mask16 m = pairMask<K>(s + pos, first, second);
    if (anySet(m)) return pos + firstSet(m);
  }
  return nextPlain(s, pos, n, p);
}

// More than four distinct pairs: four at a time.
size_t nextVectorMany(const unsigned char* s, size_t pos, size_t n, const Pairs& p) {
  for (; pos + 17 <= n; pos += 16) {
    Mask16 m = {};
    for (size_t g = 0; g < p.count; g += 4) {
      U8x16 first[4], second[4];
      for (size_t k = 0; k < 4; k++) {
        size_t i = std::min(g + k, p.count - 1);
        first[k] = splat(p.first[i]);
        second[k] = splat(p.second[i]);
      }
      m |= pairMask<4>(s + pos, first, second);
    }
    if (anySet(m)) return pos + firstSet(m);
  }
  return nextPlain(s, pos, n, p);
}

size_t nextVectorAny(const unsigned char* s, size_t pos, size_t n, const Pairs& p) {
  switch (p.count) {
    case 1: return nextVector<1>(s, pos, n, p);
    case 2: return nextVector<2>(s, pos, n, p);
    case 3: return nextVector<3>(s, pos, n, p);
    case 4: return nextVector<4>(s, pos, n, p);
    default: return nextVectorMany(s, pos, n, p);
  }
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

// Whether the line holding pos reads blanks, "//", blanks, name at pos,
// blanks, ":", blanks, title. On success sets the line's start, the title
// and the end of the line.
bool matchAt(const unsigned char* s, size_t n, size_t pos, const std::string& name, size_t* line_start,
             std::string_view* title, size_t* eol) {
  if (n - pos < name.size() || std::memcmp(s + pos, name.data(), name.size()) != 0) return false;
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
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const Pairs pairs{first_.data(), second_.data(), first_.size(), is_first_};
#ifndef KR_TODO_VECTOR
  impl = ScanImpl::kPlain;
#endif
  const bool vector = impl == ScanImpl::kVector;

  size_t pos = 0, counted = 0, line = 1;
  for (;;) {
#ifdef KR_TODO_VECTOR
    pos = vector ? nextVectorAny(s, pos, n, pairs) : nextPlain(s, pos, n, pairs);
#else
    pos = nextPlain(s, pos, n, pairs);
#endif
    if (pos == kNone) break;
    // Every marker that can match this line starts right here, so once one
    // matches, the rest of the line has nothing more to offer.
    bool found = false;
    size_t eol = 0;
    for (const Marker& m : markers_) {
      if (static_cast<unsigned char>(m.name[0]) != s[pos] || static_cast<unsigned char>(m.name[1]) != s[pos + 1]) {
        continue;
      }
      size_t line_start = 0;
      std::string_view title;
      if (!matchAt(s, n, pos, m.name, &line_start, &title, &eol)) continue;
#ifdef KR_TODO_VECTOR
      line += vector ? countVector(s + counted, line_start - counted) : countPlain(s + counted, line_start - counted);
#else
      line += countPlain(s + counted, line_start - counted);
#endif
      counted = line_start;
      hits->push_back(Hit{m.slot, line, title});
      found = true;
    }
    pos = found ? eol + 1 : pos + 1;
  }
}

}  // namespace kr_todo
