#include "pkg/kr_github/github_proxy.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support.h"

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

// What the command said is printed whether it failed or not, and its
// status comes back for kr to end with.
TEST(GithubProxyTest, PassesTheOutcomeOn) {
  static const struct {
    const char* line;
    std::string out, err;
    int status;
    const char* path = nullptr;  // PATH for the run; inherited when null
  } cases[] = {
      {"echo ok x", "run =>  echo ok https://ghproxy.com/x\nok https://ghproxy.com/x\n\n", "", 0},
      {"echo said >&2; exit 7; x", "run =>  echo said >&2; exit 7; https://ghproxy.com/x\nsaid\n\n",
       "exit status 7", 7},
      {"echo before; kill -TERM $$; x", "run =>  echo before; kill -TERM $$; https://ghproxy.com/x\nbefore\n\n",
       "signal: terminated", 128 + 15},
      {"x", "run =>   https://ghproxy.com/x\n", "exec: \"sh\": executable file not found in $PATH", 1,
       "/nonexistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<support::ScopedEnv> path;
    if (c.path != nullptr) path.emplace("PATH", c.path);
    std::string printed;
    kr::Printer out(&printed);
    int status = -1;
    kr::Error err = ParseCommandLine(c.line).proxyCmd(out, false, &status);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, c.out);
  }
}

}  // namespace
}  // namespace kr_github
