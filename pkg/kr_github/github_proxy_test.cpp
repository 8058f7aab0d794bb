#include "pkg/kr_github/github_proxy.h"

#include <gtest/gtest.h>

namespace kr_github {
namespace {

TEST(GithubProxyTest, SplitsBeforeTheLastSingleSpace) {
  static const struct {
    std::string line, cmd, url;
  } cases[] = {
      {"git clone https://github.com/a/b", "git clone", "https://github.com/a/b"},
      {"git clone ", "git clone", ""},  // a trailing space leaves no address
      {"https://github.com/a/b", "", "https://github.com/a/b"},
      {"git  clone  x", "git  clone ", "x"},  // doubled spaces make empty words
      {"", "", ""},
  };
  for (const auto& c : cases) {
    githubProxy p = ParseCommandLine(c.line);
    EXPECT_EQ(p.cmd, c.cmd) << "line: \"" << c.line << "\"";
    EXPECT_EQ(p.url, c.url) << "line: \"" << c.line << "\"";
  }
}

TEST(GithubProxyTest, ProxyUrlAppendsTheAddressToThePrefix) {
  EXPECT_EQ(Proxy("git clone", "https://github.com/a/b").proxyUrl(),
            "https://ghproxy.com/https://github.com/a/b");
  EXPECT_EQ(Proxy("git clone", "").proxyUrl(), "https://ghproxy.com/");
}

}  // namespace
}  // namespace kr_github
