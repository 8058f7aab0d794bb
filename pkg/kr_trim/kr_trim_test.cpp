/*
 * Runs both trimmers over tables of inputs and compares the whole result, so text that must
 * survive is checked as strictly as text that must go.
 */
#include "pkg/kr_trim/kr_trim.h"

#include <gtest/gtest.h>

namespace kr_trim {
namespace {

TEST(TrimTest, InlineComments) {
  static const struct {
    // Read as a string_view up to its first NUL, so a case cannot contain one.
    const char* in;
    const char* want;
  } cases[] = {
      {"a := 1 // note\n", "a := 1 \n"},
      {"  // only a comment\nb\n", "  \nb\n"},
      {"u := \"http://host/x\"\n", "u := \"http:\n"},
      {"a // one\r\nb // two\r\n", "a \nb \n"},  // "." takes the "\r" as well
      {"no comment here", "no comment here"},
      {"x // caf\xe9 \xff\xfe tail\ny", "x \ny"},  // bytes that are not UTF-8
      {"a /// b // c\n", "a \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimInlineComment(c.in), c.want) << c.in;
}

TEST(TrimTest, BlockComments) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/* a */ b /* c */", " b "},
      {"x /* one\n two\r\n three */y\n", "x y\n"},
      {"open /* never closed\nstill here", "open /* never closed\nstill here"},
      {"a /* \xff\xfe\n */b", "a b"},
      {"/**/x/***/", "x"},
      {"a // line /* b */ c", "a // line  c"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlockComment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kr_trim
