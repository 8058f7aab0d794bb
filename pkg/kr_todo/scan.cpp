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

// The distinct first-two-letter pairs of the markers, padded with copies of
// the last one to a multiple of kGroup so that the vector loop has no
// remainder.
constexpr size_t kGroup = 4;
struct Pairs {
  std::vector<unsigned char> first, second;
  bool isFirst[256] = {};
};

Pairs makePairs(const std::vector<Marker>& markers) {
  Pairs p;
  for (const Marker& m : markers) {
    auto a = static_cast<unsigned char>(m.name[0]);
    auto b = static_cast<unsigned char>(m.name[1]);
    bool seen = false;
    for (size_t k = 0; k < p.first.size(); k++) seen = seen || (p.first[k] == a && p.second[k] == b);
    if (seen) continue;
    p.first.push_back(a);
    p.second.push_back(b);
    p.isFirst[a] = true;
  }
  while (!p.first.empty() && p.first.size() % kGroup != 0) {
    p.first.push_back(p.first.back());
    p.second.push_back(p.second.back());
  }
  return p;
}

bool isPair(const Pairs& p, unsigned char a, unsigned char b) {
  if (!p.isFirst[a]) return false;
  for (size_t k = 0; k < p.first.size(); k++) {
    if (p.first[k] == a && p.second[k] == b) return true;
  }
  return false;
}

// The first position at or after pos where a pair starts, or kNone.
size_t nextPlain(const unsigned char* s, size_t pos, size_t n, const Pairs& p) {
  for (; pos + 1 < n; pos++) {
    if (isPair(p, s[pos], s[pos + 1])) return pos;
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

size_t nextVector(const unsigned char* s, size_t pos, size_t n, const Pairs& p,
                  const std::vector<U8x16>& first, const std::vector<U8x16>& second) {
  const size_t groups = first.size() / kGroup;
  while (pos + sizeof(U8x16) + 1 <= n) {
    U8x16 a = load16(s + pos);
    U8x16 b = load16(s + pos + 1);
    Mask16 m = {};
    for (size_t g = 0; g < groups; g++) {
      const U8x16* f = &first[g * kGroup];
      const U8x16* t = &second[g * kGroup];
      m |= ((a == f[0]) & (b == t[0])) | ((a == f[1]) & (b == t[1])) |
           ((a == f[2]) & (b == t[2])) | ((a == f[3]) & (b == t[3]));
    }
    if (anySet(m)) {
      for (size_t k = 0; k < sizeof(U8x16); k++) {
        if (m[k]) return pos + k;
      }
    }
    pos += sizeof(U8x16);
  }
  return nextPlain(s, pos, n, p);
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
bool matchAt(const unsigned char* s, size_t n, size_t pos, const std::string& name,
             size_t* line_start, std::string_view* title, size_t* eol) {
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

void ScanMarkers(std::string_view text, const std::vector<Marker>& markers, std::vector<Hit>* hits,
                 ScanImpl impl) {
  if (markers.empty()) return;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const Pairs pairs = makePairs(markers);
#ifdef KR_TODO_VECTOR
  std::vector<U8x16> first, second;
  for (size_t k = 0; k < pairs.first.size(); k++) {
    first.push_back(splat(pairs.first[k]));
    second.push_back(splat(pairs.second[k]));
  }
#else
  impl = ScanImpl::kPlain;
#endif

  size_t pos = 0, counted = 0, line = 1;
  for (;;) {
#ifdef KR_TODO_VECTOR
    pos = impl == ScanImpl::kVector ? nextVector(s, pos, n, pairs, first, second)
                                    : nextPlain(s, pos, n, pairs);
#else
    pos = nextPlain(s, pos, n, pairs);
#endif
    if (pos == kNone) break;
    // Every marker that can match this line starts right here, so once one
    // matches, the rest of the line has nothing more to offer.
    bool found = false;
    size_t eol = 0;
    for (const Marker& m : markers) {
      if (static_cast<unsigned char>(m.name[0]) != s[pos] ||
          static_cast<unsigned char>(m.name[1]) != s[pos + 1]) {
        continue;
      }
      size_t line_start = 0;
      std::string_view title;
      if (!matchAt(s, n, pos, m.name, &line_start, &title, &eol)) continue;
#ifdef KR_TODO_VECTOR
      line += impl == ScanImpl::kVector ? countVector(s + counted, line_start - counted)
                                        : countPlain(s + counted, line_start - counted);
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
