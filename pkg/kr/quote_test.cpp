/*
 * Runs Quote over a table of inputs and compares each result with the exact quoted text, from
 * plain words to control characters, invisible code points and malformed UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/kr/error.h"

namespace {

TEST(QuoteTest, EscapesWhatWouldBreakTheLineOrReachTheTerminal) {
  static const struct {
    const char* label;
    // These are std::string so that a row can hold a NUL: the "other controls" row passes its
    // length, 7, where a plain literal would stop at the first byte.
    std::string in, want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "nosuch", R"("nosuch")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"apostrophe stays", "it's", R"("it's")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\0\x1b]0;x\x7f", 7), R"("\x00\x1b]0;x\x7f")"},
      {"printable beyond ASCII", "ü 中 😀 \xef\xbf\xbd", "\"ü 中 😀 \xef\xbf\xbd\""},
      // C1 control, no-break space, soft hyphen, zero width space, line
      // separator, right-to-left override, byte order mark.
      {"invisible and reordering characters",
       "\u0085\u00a0\u00ad\u200b\u2028\u202e\ufeff",
       R"("\u0085\u00a0\u00ad\u200b\u2028\u202e\ufeff")"},
      {"private use, unassigned, tags", "\ue000\u0378\U000e0001\U0010ffff",
       R"("\ue000\u0378\U000e0001\U0010ffff")"},
      {"stray bytes", "\xff\x80", R"("\xff\x80")"},
      {"truncated sequences", "\xc3(\xe2\x82", R"("\xc3(\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the label names the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(kr::Quote(c.in), c.want) << c.label;
}

}  // namespace
