// kr is one file: its network side travels inside it, so a lone copy of
// the program has every command.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "pkg/kr_mindmap/mindmap.h"
#include "tests/e2e.h"

namespace {

namespace fs = std::filesystem;

const std::string kBinary = KR_BINARY;

TEST(NetModuleTest, ProgramDoesNotLinkTheNetworkLibraries) {
  // Loading libcurl, cpp-httplib and what they bring would cost every run.
  e2e::RunResult r = e2e::Run(
      "/bin/sh", {"-c", "if command -v ldd >/dev/null; then ldd \"$0\"; else otool -L \"$0\"; fi", kBinary});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("libc"), std::string::npos) << r.out;
  for (const char* lib : {"libcurl", "libcpp-httplib", "libssl", "libcrypto", "libmicrohttpd"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
  }
}

TEST(NetModuleTest, LoneCopyOfTheProgramServesThePage) {
  e2e::Scratch s;
  const std::string copy = s.root() + "/bin/kr";
  fs::create_directories(s.root() + "/bin");
  fs::copy_file(kBinary, copy);
  fs::permissions(copy, fs::perms::owner_all);
  s.Write("plan.md", "# plan\n\n- ship\n");
  // TMPDIR names no folder: the module needs none where memory files
  // exist, and takes another private place where they do not (the portable
  // build, macOS).
  e2e::RunOptions options{.cwd = s.work(),
                          .env = {{"HOME", s.home()}, {"TMPDIR", s.root() + "/missing"}},
                          .timeout_seconds = 60};

  const int port = e2e::FreePort();
  ASSERT_GT(port, 0);
  e2e::Process server(copy, {"mindmap", "-p", std::to_string(port), "plan.md"}, options);
  ASSERT_TRUE(server.WaitForOutput("open => http://localhost:" + std::to_string(port) + "\n"))
      << server.Err();
  // The line comes before the listener binds: ask until it answers.
  httplib::Client client("127.0.0.1", port);
  httplib::Result page = client.Get("/plan");
  for (int i = 0; i < 600 && !page; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    page = client.Get("/plan");
  }
  ASSERT_TRUE(page) << server.Err();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kr_mindmap::Mindmap("# plan\n\n- ship\n"));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_EQ(server.Err(), "");
  EXPECT_FALSE(fs::exists(s.root() + "/missing"));
}

}  // namespace
