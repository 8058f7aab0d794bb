/*
 * Checks the nesting limit and the error positions of the two JSON parsers. Inputs are built from
 * runs of brackets, so a case can sit exactly on either side of the limit.
 */
#include "pkg/kr_sc/jsontext.h"

#include <gtest/gtest.h>

namespace kr_sc {
namespace {

std::string nested(int depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(JSONTextTest, NestingLimit) {
  const std::string tooDeep = "JSON nested deeper than 128 levels";
  static const struct {
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {nested(128), nullptr},
      {nested(129), tooDeep.c_str()},
      {"{\"a\":" + nested(126, "{}") + "}", nullptr},
      {"{\"a\":" + nested(126, "{\"b\":{}}") + "}", tooDeep.c_str()},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]", nullptr},
      {"\"\\\\\"", nullptr},
      // Unclosed: the depth counts before the syntax does.
      {std::string(100000, '['), tooDeep.c_str()},
      {std::string(100, '['), "invalid JSON at line 1, column 101"},
      {"[] " + nested(200), "invalid JSON at line 1, column 4"},
  };
  // Levels add up across objects and arrays: 1 + 126 + 1 = 128 parses, 1 + 126 + 2 = 129 does not.
  // The 100 unclosed brackets stay under the limit, so the parser runs and reports the end of
  // input, column 101.
  for (const auto& c : cases) {
    auto got = ParseJSON(c.text);
    std::string tag = c.text.substr(0, 40);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << tag << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error) << tag;
    }
  }
}

TEST(JSONTextTest, LeadingValueOnly) {
  // What follows the first value is not looked at, however deep.
  auto got = ParseLeadingJSON("{\"a\":[1]}\n" + nested(100000));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)["a"][0], 1);
  // The depth check runs before parsing, so the trailing x plays no part in the message.
  EXPECT_EQ(ParseLeadingJSON(nested(129) + "x").error().message(), "JSON nested deeper than 128 levels");
  EXPECT_EQ(ParseLeadingJSON("  ").error().message(), "empty JSON document");
}

}  // namespace
}  // namespace kr_sc
