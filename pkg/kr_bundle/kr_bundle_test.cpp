#include "pkg/kr_bundle/kr_bundle.h"

#include <gtest/gtest.h>

namespace kr_bundle {
namespace {

// The directory name appears twice in the program, as the embed pattern
// and as the root of the served tree, both times as a Go string literal.
TEST(BundleProgramTest, NameIsQuotedInBothPlaces) {
  static const struct {
    std::string from;
    std::string literal;
  } cases[] = {
      {"dist", "\"dist\""},
      {"web out/site", "\"web out/site\""},
      {"a\tb\rc", "\"a\\tb\\rc\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"ü", "\"\\xc3\\xbc\""},
      {"$x{y}'%", "\"$x{y}'%\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto text = Program(c.from);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_NE(text->find("\n//go:embed " + c.literal + "\nvar efs embed.FS\n"), std::string::npos);
    EXPECT_NE(text->find("static, err := fs.Sub(efs, " + c.literal + ")\n"), std::string::npos);
    EXPECT_EQ(text->find("__static__"), std::string::npos);
  }
}

}  // namespace
}  // namespace kr_bundle
