#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/deep_tree.h"
#include "tests/e2e.h"

namespace {

// The run's output with the elapsed time, the one part that varies, as "N".
std::string withoutTime(std::string out) {
  const std::string label = "cost-time: ";
  size_t at = out.rfind(label);
  if (at == std::string::npos) return out;
  size_t digits = at + label.size();
  size_t end = out.find_first_not_of("0123456789", digits);
  if (end == digits || out.compare(end, 2, "ms") != 0) return out;
  return out.replace(digits, end - digits, "N");
}

// Terminal output with "\r\n" line ends as written to a file.
std::string fromTerminal(const std::string& out) {
  std::string plain;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    plain += out[i];
  }
  return plain;
}

std::string costLine(int files) {
  return "cost-time: Nms [search " + std::to_string(files) + " files].👏\n";
}

const char kEmptyGroups[] = "+++  TODO  +++\n\n+++  FIXME  +++\n\n+++  ISSUE  +++\n\n";

class TodoCommandTest : public testing::Test {
 protected:
  // The working directory as the program sees it.
  std::string work() const { return std::filesystem::canonical(s.work()).string(); }

  e2e::Scratch s;
};

TEST_F(TodoCommandTest, FindsMarkersAcrossTheTree) {
  s.Write("a.go",
          "package a\n// TODO: fix this\n//TODO:fix\n  //  FIXME  :  x\nx := 1 // TODO: y\n// todo: y\n"
          "// TODO y\n/* TODO: y */\n// ISSUE: last");
  s.Write("b/crlf.ts", "// TODO: crlf\r\n// FIXME: two\r\n");
  s.Write("b/x.d.ts", "// ISSUE: declared\n");
  s.Write("latin1.js", "// FIXME: caf\xe9\n");
  for (const char* skipped : {"c.tsx", "d.jsx", "e.md", "node_modules/m.js", "b/node_modules/deep.js",
                              "venv/v.go", "b/venv/w/x.ts"}) {
    s.Write(skipped, "// TODO: skipped\n// FIXME: skipped\n// ISSUE: skipped\n");
  }
  const std::string w = work();
  const std::string todo = "TODO fix this: " + w + "/a.go:2\nTODO fix: " + w + "/a.go:3\nTODO crlf\r: " + w +
                           "/b/crlf.ts:1\n";
  const std::string fixme =
      "FIXME x: " + w + "/a.go:4\nFIXME two\r: " + w + "/b/crlf.ts:2\nFIXME caf\xe9: " + w + "/latin1.js:1\n";
  const std::string issue = "ISSUE last: " + w + "/a.go:9\nISSUE declared: " + w + "/b/x.d.ts:1\n";

  static const struct {
    std::vector<std::string> args;
    bool todo, fixme, issue;
  } cases[] = {
      {{"todo"}, true, true, true},
      {{"todo", "-f", "fixme"}, false, true, false},
      {{"todo", "--filter", "FiXmE"}, false, true, false},
      {{"todo", "--filter=Todo"}, true, false, false},
      {{"todo", "-f", "nosuch"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto r = s.Kr(c.args);
    EXPECT_EQ(r.status, 0);
    // A filter that names no marker finds nothing, and says why.
    EXPECT_EQ(r.err, c.args.back() == "nosuch" ? "unknown filter \"nosuch\": use todo, fixme or issue\n" : "");
    EXPECT_EQ(withoutTime(r.out), "+++  TODO  +++\n" + (c.todo ? todo : "") + "\n+++  FIXME  +++\n" +
                                      (c.fixme ? fixme : "") + "\n+++  ISSUE  +++\n" + (c.issue ? issue : "") +
                                      "\n" + costLine(4))
        << testing::PrintToString(c.args);
  }
}

TEST_F(TodoCommandTest, EmptyTree) {
  auto r = s.Kr({"todo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutTime(r.out), kEmptyGroups + costLine(0));
}

TEST_F(TodoCommandTest, UnreadableFileIsReportedAndCounted) {
  ASSERT_EQ(symlink("nowhere.go", s.Path("x.go").c_str()), 0);
  s.Write("y.go", "// TODO: still found\n");
  auto r = s.Kr({"todo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "search file#x.go error: open x.go: No such file or directory\n");
  EXPECT_EQ(withoutTime(r.out), "+++  TODO  +++\nTODO still found: " + work() +
                                    "/y.go:1\n\n+++  FIXME  +++\n\n+++  ISSUE  +++\n\n" + costLine(2));
}

TEST_F(TodoCommandTest, UnreadableDirectoryStopsTheWalk) {
  s.Write("a.go", "// TODO: a\n");
  s.Write("sub/b.go", "// TODO: b\n");
  ASSERT_EQ(chmod(s.Path("sub").c_str(), 0), 0);
  // Root reads every directory: run as nobody, who may enter the scratch
  // tree but not sub.
  s.ShareWithEveryone();
  auto r = s.Kr({"todo"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open sub: Permission denied\nsearch error: open sub: Permission denied\n");
  EXPECT_EQ(withoutTime(r.out), kEmptyGroups + costLine(0));
}

TEST_F(TodoCommandTest, ColourOnlyOnATerminal) {
  s.Write("a.go", "// TODO: t\n// FIXME: f\n// ISSUE: i\n");
  const std::string path = work() + "/a.go";
  const std::string coloured = "+++  TODO  +++\n\x1b[37;102mTODO\x1b[0m t: " + path +
                               ":1\n\n+++  FIXME  +++\n\x1b[37;101mFIXME\x1b[0m f: " + path +
                               ":2\n\n+++  ISSUE  +++\n\x1b[37;103mISSUE\x1b[0m i: " + path + ":3\n\n" + costLine(1);
  const std::string plain = "+++  TODO  +++\nTODO t: " + path + ":1\n\n+++  FIXME  +++\nFIXME f: " + path +
                            ":2\n\n+++  ISSUE  +++\nISSUE i: " + path + ":3\n\n" + costLine(1);
  using Env = std::map<std::string, std::optional<std::string>>;
  static const struct {
    bool terminal;
    Env env;
    bool colour;
  } cases[] = {
      {true, {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, true},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "dumb"}, {"NO_COLOR", std::nullopt}}, false},
      {false, {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    e2e::RunResult r;
    if (c.terminal) {
      // script runs kr on a pseudo-terminal and copies what it shows.
      Env env = c.env;
      env["HOME"] = s.home();
      r = e2e::Run("/usr/bin/script", {"-qec", std::string("'") + KR_BINARY + "' todo", "/dev/null"},
                   {.cwd = s.work(), .env = env});
      r.out = fromTerminal(r.out);
    } else {
      r = s.Kr({"todo"}, {.env = c.env});
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutTime(r.out), c.colour ? coloured : plain) << testing::PrintToString(c.terminal);
  }
}

TEST_F(TodoCommandTest, OnlyRegularFilesAreRead) {
  // A pipe, a link to a device and a link to a pipe are reported like
  // unreadable files and still count; none is read or waited on (the run
  // would hang on the pipe, or never end on /dev/zero).
  s.Write("a.go", "// TODO: a\n");
  ASSERT_EQ(mkfifo(s.Path("pipe.go").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", s.Path("zero.go").c_str()), 0);
  ASSERT_EQ(symlink("pipe.go", s.Path("to-pipe.ts").c_str()), 0);
  // A device node itself, where this user may make one.
  const bool device = support::MakeDeviceNode(s.Path("null.js"));
  auto r = s.Kr({"todo"}, {.timeout_seconds = 60});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(device ? "search file#null.js error: null.js: not a regular file\n" : "") +
                       "search file#pipe.go error: pipe.go: not a regular file\n"
                       "search file#to-pipe.ts error: to-pipe.ts: not a regular file\n"
                       "search file#zero.go error: zero.go: not a regular file\n");
  EXPECT_EQ(withoutTime(r.out), "+++  TODO  +++\nTODO a: " + work() + "/a.go:1\n\n+++  FIXME  +++\n\n+++  ISSUE  +++\n\n" +
                                    costLine(device ? 5 : 4));
}

TEST_F(TodoCommandTest, TreeDeeperThanThePathLimit) {
  const std::string root = deep_tree::MakeRoot();
  const std::string deep = deep_tree::Repeat(std::string(200, 'd'), 30);
  deep_tree::Write(root, deep + "/a.go", "// FIXME: deep down\n");
  auto r = e2e::Run(KR_BINARY, {"todo"}, {.cwd = root, .env = {{"HOME", s.home()}}});
  deep_tree::Remove(root);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutTime(r.out), "+++  TODO  +++\n\n+++  FIXME  +++\nFIXME deep down: " + root + "/" + deep +
                                    "/a.go:1\n\n+++  ISSUE  +++\n\n" + costLine(1));
}

TEST_F(TodoCommandTest, OutputThatCannotBeWritten) {
  // Enough findings to fill a pipe, so that a reader that stops early
  // leaves kr writing to a pipe nobody reads (SIGPIPE is ignored here, as a
  // parent may leave it: the write fails with EPIPE instead).
  std::string many;
  for (int i = 0; i < 3000; i++) many += "// TODO: finding number " + std::to_string(i) + "\n";
  s.Write("a.go", many);
  static const struct {
    std::string shell;  // runs kr as "$0"
    std::string err;
    int status;
  } cases[] = {
      {"exec \"$0\" todo >&-", "kr: write error: Bad file descriptor\n", 1},
      {"\"$0\" todo | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}", "", 1},
      {"exec \"$0\" todo >/dev/full", "kr: write error: No space left on device\n", 1},  // last: may skip
  };
  for (const auto& c : cases) {
    if (c.shell.find("/dev/full") != std::string::npos) {
      if (std::string why = support::MissingDevFull(); !why.empty()) GTEST_SKIP() << why;
    }
    auto r = e2e::Run("/bin/bash", {"-c", c.shell, KR_BINARY}, {.cwd = s.work(), .env = {{"HOME", s.home()}}});
    EXPECT_EQ(r.err, c.err) << c.shell;
    EXPECT_EQ(r.status, c.status) << c.shell;
  }
}

TEST_F(TodoCommandTest, ControlCharactersOnATerminal) {
  // A title that would retitle and clear the terminal is shown, not sent,
  // when the output is a terminal; a file gets the bytes as found.
  s.Write("a.go", "// TODO: \x1b]0;x\x07\x1b[2J\tdone\n");
  const std::string path = work() + "/a.go";
  auto term = e2e::Run("/usr/bin/script", {"-qec", std::string("'") + KR_BINARY + "' todo", "/dev/null"},
                       {.cwd = s.work(), .env = {{"HOME", s.home()}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(term.status, 0);
  EXPECT_EQ(withoutTime(fromTerminal(term.out)), "+++  TODO  +++\nTODO \\x1b]0;x\\x07\\x1b[2J\tdone: " + path +
                                                     ":1\n\n+++  FIXME  +++\n\n+++  ISSUE  +++\n\n" + costLine(1));
  auto file = s.Kr({"todo"});
  EXPECT_EQ(withoutTime(file.out), "+++  TODO  +++\nTODO \x1b]0;x\x07\x1b[2J\tdone: " + path +
                                       ":1\n\n+++  FIXME  +++\n\n+++  ISSUE  +++\n\n" + costLine(1));
}

}  // namespace
