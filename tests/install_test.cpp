// `make install` and `make uninstall`, run as a user would, into a scratch
// DESTDIR from the build tree these tests belong to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e.h"

namespace {

namespace fs = std::filesystem;

// The files below root, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The command paths below path ("kr", "kr json", ...) that its help lists.
std::vector<std::string> subcommands(const std::string& help, const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(help.substr(help.find("Available Commands:\n") + 20));
  for (std::string line; std::getline(in, line) && !line.empty();) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    out.push_back(path + " " + name);
  }
  return out;
}

TEST(InstallTest, InstallsOneProgramAndItsCompletionsAndUninstallRemovesThem) {
  e2e::Scratch s;
  const std::string dest = s.root() + "/dest";
  auto make = [&](const std::string& target) {
    return e2e::Run("/usr/bin/env",
                    {"make", "--no-print-directory", target, "BUILD=" KR_BUILD_DIR, "DESTDIR=" + dest,
                     "PREFIX=/opt/kr"},
                    // A make of its own, not a part of one that runs these tests.
                    {.cwd = KR_SOURCE_DIR,
                     .env = {{"MAKEFLAGS", std::nullopt}, {"MAKELEVEL", std::nullopt}, {"MFLAGS", std::nullopt}},
                     .timeout_seconds = 600});
  };
  auto install = make("install");
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(filesBelow(dest), (std::vector<std::string>{
                                  "opt/kr/bin/kr",
                                  "opt/kr/share/bash-completion/completions/kr",
                                  "opt/kr/share/fish/vendor_completions.d/kr.fish",
                                  "opt/kr/share/zsh/site-functions/_kr",
                              }));
  const std::string kr = dest + "/opt/kr/bin/kr";
  EXPECT_EQ(e2e::Mode(kr) & 0111, 0111);
  // Stripped (ELF or Mach-O alike): smaller than the program as built.
  EXPECT_LT(fs::file_size(kr), fs::file_size(KR_BINARY)) << "not stripped";
  static const struct {
    const char* shell;
    const char* file;
  } scripts[] = {{"bash", "bash-completion/completions/kr"},
                 {"zsh", "zsh/site-functions/_kr"},
                 {"fish", "fish/vendor_completions.d/kr.fish"}};
  for (const auto& script : scripts) {
    EXPECT_EQ(s.Read(dest + "/opt/kr/share/" + script.file), s.Kr({"completion", script.shell}).out)
        << script.shell;
  }

  // The installed program alone runs every command's help, and its network side.
  const e2e::RunOptions options{.cwd = s.work(), .env = {{"HOME", s.home()}}, .timeout_seconds = 30};
  std::vector<std::string> paths{"kr"};
  for (size_t i = 0; i < paths.size(); i++) {
    std::vector<std::string> args;
    std::istringstream words(paths[i]);
    for (std::string w; words >> w;) args.push_back(w);
    args.erase(args.begin());
    args.push_back("--help");
    auto r = e2e::Run(kr, args, options);
    EXPECT_EQ(r.status, 0) << paths[i];
    EXPECT_NE(r.out.find("Usage:\n  " + paths[i] + " "), std::string::npos) << r.out;
    if (r.out.find("Available Commands:\n") != std::string::npos) {
      for (const auto& sub : subcommands(r.out, paths[i])) paths.push_back(sub);
    }
  }
  EXPECT_GE(paths.size(), 17u);
  s.Write("plan.md", "# plan\n");
  auto serve = e2e::Run(kr, {"mindmap", "-p", "65536", "plan.md"}, options);
  EXPECT_EQ(e2e::FatalMessage(serve.err), "listen tcp :65536: invalid port");

  auto uninstall = make("uninstall");
  ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
  EXPECT_EQ(filesBelow(dest), std::vector<std::string>{});
}

}  // namespace
