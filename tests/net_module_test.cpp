// The kr program loads its network side (kr-net.so) only when a command
// needs it: these tests run copies and links of the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/e2e.h"

namespace {

namespace fs = std::filesystem;

std::string kBinary = KR_BINARY;

#if defined(__linux__)
TEST(NetModuleTest, ProgramDoesNotLinkTheNetworkLibraries) {
  // Loading libcurl, cpp-httplib and what they bring would cost every run.
  FILE* p = ::popen(("ldd '" + kBinary + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  for (const char* lib : {"libcurl", "libcpp-httplib", "libssl", "libcrypto"}) {
    EXPECT_EQ(out.find(lib), std::string::npos) << lib << " in\n" << out;
  }
}
#endif

TEST(NetModuleTest, ModuleIsFoundBesideTheRealProgramOnly) {
  e2e::Scratch s;
  s.Write("plan.md", "# plan\n");
  // A link to the program finds the module beside the file it points to.
  const std::string link = s.root() + "/linked-kr";
  fs::create_symlink(kBinary, link);
  // A lone copy has no module beside it.
  const std::string copy = s.root() + "/copied-kr";
  fs::copy_file(kBinary, copy);
  const e2e::RunOptions options{.cwd = s.work(), .env = {{"HOME", s.home()}}, .timeout_seconds = 30};

  // The invalid port is refused inside the module, so the message shows
  // that it was loaded.
  auto linked = e2e::Run(link, {"mindmap", "-p", "65536", "plan.md"}, options);
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(e2e::FatalMessage(linked.err), "listen tcp :65536: invalid port");

  auto copied = e2e::Run(copy, {"mindmap", "-p", "65536", "plan.md"}, options);
  EXPECT_EQ(copied.status, 1);
  EXPECT_EQ(e2e::FatalMessage(copied.err), "cannot load the network module: " + fs::canonical(s.root()).string() +
                                              "/kr-net.so: cannot open shared object file: No such file or directory");

  // Commands that need no network work without it.
  s.Write("a.go", "// TODO: ship\n");
  auto todo = e2e::Run(copy, {"todo"}, options);
  EXPECT_EQ(todo.status, 0) << todo.err;
  EXPECT_NE(todo.out.find("TODO ship: " + s.work() + "/a.go:1\n"), std::string::npos) << todo.out;
}

}  // namespace
