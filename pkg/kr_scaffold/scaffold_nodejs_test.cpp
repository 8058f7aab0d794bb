#include "pkg/kr_scaffold/scaffold_nodejs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kr_scaffold {
namespace {

TEST(NodeWorkspace, PackageNameStaysOneJsonString) {
  static const struct {
    const char* proj;
    const char* name_line;  // as written in package.json
    const char* parsed;     // the name a JSON reader gets back
  } cases[] = {
      {"demo", R"("name": "demo",)", "demo"},
      {"a/b", R"("name": "a/b",)", "a/b"},
      {"caf\xc3\xa9", "\"name\": \"caf\xc3\xa9\",", "caf\xc3\xa9"},
      {R"(we"ird\name)", R"("name": "we\"ird\\name",)", R"(we"ird\name)"},
      {"tab\there", R"("name": "tab\there",)", "tab\there"},
      // Not UTF-8: the manifest must still parse.
      {"bad\xff", "\"name\": \"bad\xef\xbf\xbd\",", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    kr::R set = NodeWorkspace(c.proj);
    auto text = set.at("package.json").RenderToString();
    ASSERT_TRUE(text.ok()) << c.proj << ": " << text.error().message();
    EXPECT_NE(text->find(c.name_line), std::string::npos) << c.proj << "\n" << *text;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << c.proj;
    EXPECT_EQ(json["name"], c.parsed) << c.proj;
    // The heading takes the name as it is.
    EXPECT_EQ(*set.at("README.md").RenderToString(), std::string("## ") + c.proj + "\n---");
  }
}

}  // namespace
}  // namespace kr_scaffold
