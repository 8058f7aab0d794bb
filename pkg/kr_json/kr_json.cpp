#include "pkg/kr_json/kr_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "pkg/kr/kr.h"
#include "pkg/kr_json/block.h"

namespace kr_json {

namespace {

// The growing output, in a block (block.h) rather than a std::string: a
// large block grows by moving pages instead of copying them, nothing is
// zero-filled before it is written, and a fresh block asks for huge pages.
// An output made with no capacity holds no memory until its first room(),
// so that the first block is the one of the size asked for, not a small
// one grown to it.
//
// An output that streams instead hands its content to a writer and
// starts over whenever it runs out of room, so that a large document does
// not need fresh memory the size of its result; it grows only when a
// single piece is larger than the whole buffer.
class Output {
 public:
  explicit Output(size_t capacity) {
    if (capacity > 0) grow(capacity);
  }
  // Streams to write, or, with write null, drops what would be written:
  // the text is still checked, and failure is what finish() reports.
  Output(size_t capacity, const Writer* write, kr::Error failure)
      : write_(write), streaming_(true), failure_(std::move(failure)) {
    grow(capacity);
  }
  ~Output() { FreeBlock(buf_, static_cast<size_t>(limit_ - buf_)); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Room for n more bytes; returns where to write them.
  char* room(size_t n) {
    if (spare() < n) grow(n);
    return cur_;
  }
  // How many bytes fit before the buffer must grow.
  size_t spare() const { return static_cast<size_t>(limit_ - cur_); }
  void advance(size_t n) { cur_ += n; }
  std::string_view view() const { return {buf_, static_cast<size_t>(cur_ - buf_)}; }

  // For a writer that keeps the cursor in a local variable: the limit it
  // may write up to, and the way to hand the cursor back.
  char* cursor() const { return cur_; }
  char* limit() const { return limit_; }
  void setCursor(char* cur) { cur_ = cur; }

  // Makes room for n more bytes after the cursor.
  void grow(size_t n) {
    if (streaming_) {
      flush();
      if (spare() >= n) return;
    }
    size_t used = static_cast<size_t>(cur_ - buf_);
    size_t cap = static_cast<size_t>(limit_ - buf_);
    size_t want = cap + cap / 2;
    if (want < used + n) want = used + n;
    if (want < 4096) want = 4096;
    char* b = GrowBlock(buf_, cap, want);
    if (b == nullptr) throw std::bad_alloc();
    buf_ = b;
    cur_ = b + used;
    limit_ = b + want;
  }

  // Writes what a streaming output holds and reports the first failure to
  // write any of it.
  kr::Error finish() {
    flush();
    return failure_;
  }

 private:
  void flush() {
    if (cur_ != buf_ && failure_.ok() && write_ != nullptr) failure_ = (*write_)(view());
    cur_ = buf_;
  }

  char* buf_ = nullptr;
  char* cur_ = nullptr;
  char* limit_ = nullptr;
  const Writer* write_ = nullptr;
  bool streaming_ = false;
  kr::Error failure_;
};

// Where the scan stopped and why. `at` is the offending byte, or nullptr
// when the input ended inside the value.
struct Failure {
  const char* at = nullptr;
  const char* context = nullptr;
};

constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

constexpr std::array<bool, 256> kHex = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'a'; c <= 'f'; c++) t[c] = true;
  for (int c = 'A'; c <= 'F'; c++) t[c] = true;
  return t;
}();

inline bool isSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline const char* skipSpace(const char* p, const char* end) {
  while (p != end && isSpace(*p)) p++;
  return p;
}

// Short copies are done in blocks of this size, which may run past the end
// of what is copied: the output always keeps this much room spare.
constexpr size_t kBlock = 32;

// A newline followed by the indent of the deepest level: the line break
// before a value at depth d is its first 1 + 2*d bytes. Padded so that it
// can be copied in whole blocks.
const char* newlines() {
  static const std::string s = "\n" + std::string(2 * kMaxDepth + kBlock, ' ');
  return s.data();
}

// Eight string bytes at a time: flags every byte that is '"', '\\' or below
// 0x20. The lowest flag is exact (borrows only run towards higher bytes),
// so on a little-endian machine it locates the first such byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t zeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

inline uint64_t specialBytes(uint64_t w) {
  return zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighs);
}

// p is just past the opening quote. Returns the position after the closing
// quote, or nullptr with f filled.
const char* scanString(const char* p, const char* end, Failure& f) {
  for (;;) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t m = specialBytes(w);
      if (m == 0) {
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        p += std::countr_zero(m) / 8;
      }
      break;
    }
    if (p == end) return nullptr;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      if (++p == end) return nullptr;
      switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p++;
          continue;
        case 'u':
          p++;
          for (int i = 0; i < 4; i++, p++) {
            if (p == end) return nullptr;
            if (!kHex[static_cast<unsigned char>(*p)]) {
              f = {p, "in \\u hexadecimal character escape"};
              return nullptr;
            }
          }
          continue;
        default:
          f = {p, "in string escape code"};
          return nullptr;
      }
    }
    if (c < 0x20) {
      f = {p, "in string literal"};
      return nullptr;
    }
    p++;
  }
}

// p is at the first byte ('-' or a digit). Returns the position after the
// number, or nullptr with f filled.
const char* scanNumber(const char* p, const char* end, Failure& f) {
  if (*p == '-' && ++p == end) return nullptr;
  if (*p == '0') {
    p++;
  } else if (*p >= '1' && *p <= '9') {
    p++;
    while (p != end && isDigit(*p)) p++;
  } else {
    f = {p, "in numeric literal"};
    return nullptr;
  }
  if (p != end && *p == '.') {
    if (++p == end) return nullptr;
    if (!isDigit(*p)) {
      f = {p, "after decimal point in numeric literal"};
      return nullptr;
    }
    while (p != end && isDigit(*p)) p++;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    if (++p == end) return nullptr;
    if (*p == '+' || *p == '-') {
      if (++p == end) return nullptr;
    }
    if (!isDigit(*p)) {
      f = {p, "in exponent of numeric literal"};
      return nullptr;
    }
    while (p != end && isDigit(*p)) p++;
  }
  return p;
}

// p is at the first letter of word ("true", "false" or "null"), which the
// caller has matched. Returns the position after it, or nullptr with f filled.
const char* scanLiteral(const char* p, const char* end, const char* word, Failure& f) {
  // Indexed by the letter expected, as in "in literal true (expecting 'r')".
  static const char* const kTrue[] = {nullptr, "in literal true (expecting 'r')",
                                      "in literal true (expecting 'u')",
                                      "in literal true (expecting 'e')"};
  static const char* const kFalse[] = {nullptr, "in literal false (expecting 'a')",
                                       "in literal false (expecting 'l')",
                                       "in literal false (expecting 's')",
                                       "in literal false (expecting 'e')"};
  static const char* const kNull[] = {nullptr, "in literal null (expecting 'u')",
                                      "in literal null (expecting 'l')",
                                      "in literal null (expecting 'l')"};
  const char* const* contexts = word[0] == 't' ? kTrue : word[0] == 'f' ? kFalse : kNull;
  for (size_t i = 1; word[i] != '\0'; i++) {
    if (p + i == end) return nullptr;
    if (p[i] != word[i]) {
      f = {p + i, contexts[i]};
      return nullptr;
    }
  }
  return p + std::strlen(word);
}

// The offending byte as the message shows it: printable characters as
// they are, others escaped; a byte of 0x80 or above stands for the Latin-1
// character of that number.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  char buf[16];
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c < 0xa1 || c == 0xad) {
    // C1 controls, the no-break space and the soft hyphen do not print.
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    std::snprintf(buf, sizeof buf, "'%c%c'", 0xc0 | (c >> 6), 0x80 | (c & 0x3f));
  }
  return buf;
}

kr::Error syntaxError(std::string_view in, const Failure& f) {
  if (f.at == nullptr) return kr::Error("unexpected end of JSON input");
  size_t offset = static_cast<size_t>(f.at - in.data()) + 1;
  return kr::Error("invalid character " + quoteChar(static_cast<unsigned char>(*f.at)) + " " +
                   f.context + " at offset " + std::to_string(offset));
}

// One pass over the input: each token is checked and copied as it is,
// line breaks and indents are put between them. Open containers live in an
// explicit stack, so no nesting the limit allows can exhaust the call stack.
kr::Error indent(std::string_view in, Output& out) {
  const char* p = in.data();
  const char* const end = p + in.size();
  const char* const nl = newlines();
  std::array<char, kMaxDepth> open;  // '{' or '[' of each open container
  int depth = 0;
  Failure f;
  const char* q;

  // The output cursor lives here, not in out, so that it can stay in a
  // register; every write first makes sure of its room plus a block.
  char* o = out.cursor();
  char* limit = out.limit();
  auto ensure = [&](size_t n) {
    if (static_cast<size_t>(limit - o) < n + kBlock) {
      out.setCursor(o);
      out.grow(n + kBlock);
      o = out.cursor();
      limit = out.limit();
    }
  };
  // Most tokens are short: one or two fixed-size moves instead of a call,
  // when the input has the bytes to read past the token.
  auto copy = [&](const char* src, size_t n) {
    ensure(n);
    if (n <= kBlock && static_cast<size_t>(end - src) >= kBlock) {
      std::memcpy(o, src, kBlock);
    } else {
      std::memcpy(o, src, n);
    }
    o += n;
  };
  auto newline = [&](int d) {
    size_t n = 1 + 2 * static_cast<size_t>(d);
    ensure(n);
    for (size_t i = 0; i < n; i += kBlock) std::memcpy(o + i, nl + i, kBlock);
    o += n;
  };
  auto put = [&](char c) {
    ensure(1);
    *o++ = c;
  };
  auto fail = [&](const char* at, const char* context) {
    f = {at, context};
    return syntaxError(in, f);
  };

  p = skipSpace(p, end);
  if (p == end) return syntaxError(in, f);

value:
  switch (*p) {
    case '{':
    case '[': {
      if (depth == kMaxDepth) return fail(p, "exceeded max depth");
      char c = *p;
      q = skipSpace(p + 1, end);
      if (q == end) return syntaxError(in, f);
      // '{' + 2 is '}', '[' + 2 is ']'.
      if (*q == c + 2) {
        ensure(2);
        o[0] = c;
        o[1] = static_cast<char>(c + 2);
        o += 2;
        p = q + 1;
        goto after_value;
      }
      open[static_cast<size_t>(depth++)] = c;
      put(c);
      newline(depth);
      p = q;
      if (c == '{') goto key;
      goto value;
    }
    case '"':
      q = scanString(p + 1, end, f);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      q = scanNumber(p, end, f);
      break;
    case 't':
      q = scanLiteral(p, end, "true", f);
      break;
    case 'f':
      q = scanLiteral(p, end, "false", f);
      break;
    case 'n':
      q = scanLiteral(p, end, "null", f);
      break;
    default:
      return fail(p, "looking for beginning of value");
  }
  if (q == nullptr) return syntaxError(in, f);
  copy(p, static_cast<size_t>(q - p));
  p = q;
  goto after_value;

key:
  if (*p != '"') return fail(p, "looking for beginning of object key string");
  q = scanString(p + 1, end, f);
  if (q == nullptr) return syntaxError(in, f);
  copy(p, static_cast<size_t>(q - p));
  p = skipSpace(q, end);
  if (p == end) return syntaxError(in, f);
  if (*p != ':') return fail(p, "after object key");
  ensure(2);
  o[0] = ':';
  o[1] = ' ';
  o += 2;
  p = skipSpace(p + 1, end);
  if (p == end) return syntaxError(in, f);
  goto value;

after_value:
  if (depth == 0) goto top_done;
  p = skipSpace(p, end);
  if (p == end) return syntaxError(in, f);
  {
    char c = open[static_cast<size_t>(depth - 1)];
    if (*p == ',') {
      put(',');
      newline(depth);
      p = skipSpace(p + 1, end);
      if (p == end) return syntaxError(in, f);
      if (c == '{') goto key;
      goto value;
    }
    if (*p == c + 2) {
      depth--;
      newline(depth);
      put(*p);
      p++;
      goto after_value;
    }
    return fail(p, c == '{' ? "after object key:value pair" : "after array element");
  }

top_done:
  // White space after the value is kept as it was; anything else is an error.
  q = skipSpace(p, end);
  if (q != end) return fail(q, "after top-level value");
  copy(p, static_cast<size_t>(end - p));
  out.setCursor(o);
  return kr::Error();
}

// The buffer a file's new content passes through on its way to disk:
// large enough that writes are few, small enough to stay in the caches.
constexpr size_t kFlushSize = size_t{1} << 20;

// Room for any output but that of deep nesting, which grows the buffer.
// Reserving more than is used costs nothing: pages that are never written
// are never mapped in.
size_t initialCapacity(size_t inputSize) { return 2 * inputSize + 64; }

// Reads everything left in fd into buf, which must hold no memory yet. The
// data goes straight into it, without a bounce through a small buffer, and
// it grows without copying: holding the input takes about its size. A
// regular file's first and only block is made for its whole size, so that
// it is a fresh one with huge pages (block.h).
kr::Error readInto(int fd, const std::string& name, Output& buf) {
  struct stat st;
  size_t want = 1 << 16;
  // A regular file is read in one go into a buffer of its size and one byte
  // more, where the read that sees the end finds room.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size) + 1;
  }
  auto room = [&]() -> std::span<char> {
    char* dst = buf.room(want);
    want = 1;
    return {dst, buf.spare()};
  };
  auto got = [&](size_t n) {
    buf.advance(n);
    return kr::Error();
  };
  return kr::ReadFd(fd, name, room, got);
}

kr::Error outOfMemory(const std::string& name) { return kr::Error::FromErrno("read", name, ENOMEM); }

}  // namespace

kr::Result<std::string> PrettyJSON(std::string_view text) try {
  Output out(initialCapacity(text.size()));
  if (kr::Error err = indent(text, out)) return err;
  return std::string(out.view());
} catch (const std::bad_alloc&) {
  return kr::Error(std::strerror(ENOMEM));
}

kr::Error PrettyJSONFile(const std::string& filename) try {
  auto file = kr::AtomicFile::Rewrite(filename);
  if (!file.ok()) return file.error();
  Output content(0);
  if (kr::Error err = readInto(file->source(), filename, content)) return err;
  // A file that cannot be written is reported only for a valid text: for
  // an invalid one the syntax error is what the user needs to hear.
  const kr::Error unwritable = file->WriteError();
  Writer write;
  if (!unwritable) write = [&](std::string_view piece) { return file->Write(piece); };
  Output out(kFlushSize, unwritable ? nullptr : &write, unwritable);
  if (kr::Error err = indent(content.view(), out)) return err;
  if (kr::Error err = out.finish()) return err;
  return file->Commit();
} catch (const std::bad_alloc&) {
  return outOfMemory(filename);
}

kr::Error PrettyJSONStream(int fd, const std::string& name, const Writer& write) try {
  Output content(0);
  if (kr::Error err = readInto(fd, name, content)) return err;
  if (content.view().empty()) return kr::Error();
  // Nothing is written for an invalid text, so it is checked whole before
  // the first piece goes out.
  Output check(kFlushSize, nullptr, kr::Error());
  if (kr::Error err = indent(content.view(), check)) return err;
  Output out(kFlushSize, &write, kr::Error());
  if (kr::Error err = indent(content.view(), out)) return err;
  return out.finish();
} catch (const std::bad_alloc&) {
  return outOfMemory(name);
}

}  // namespace kr_json
