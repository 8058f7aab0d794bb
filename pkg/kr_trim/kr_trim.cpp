#include "pkg/kr_trim/kr_trim.h"

#include <re2/re2.h>

namespace kr_trim {

namespace {

// Latin-1 mode makes "." any byte but a newline, so bytes that are not
// valid UTF-8 inside a comment are removed with it instead of stopping the
// match short.
std::string removeAll(const char* pattern, std::string_view text) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_max_mem(256 << 20);
  RE2 re(pattern, options);
  std::string out(text);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

}  // namespace

std::string TrimInlineComment(std::string_view text) { return removeAll("//.*", text); }

std::string TrimBlockComment(std::string_view text) {
  return removeAll(R"(\/\*(.|\s)*?\*\/)", text);
}

}  // namespace kr_trim
