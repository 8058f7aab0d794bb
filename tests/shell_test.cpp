/*
 * Runs the kr command line end to end and checks its exit status, what it prints on each stream,
 * and the files it leaves behind. Each test of kr makes its own e2e::Scratch, so they share no
 * files, and several walk a table of arguments and expected text. isVersionLine judges the version
 * line by its form, not by fixed values. The last test drives e2e::Process itself, with a plain
 * shell in place of kr.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/completion_probe.h"
#include "tests/e2e.h"

namespace {

const char kRootDesc[] = "Korvo is a tool for managing my personal development environment\n";

// Asked for, or when a command is left without what it needs, the help is
// printed, the run succeeds, and nothing is written.
TEST(ShellTest, HelpWhenAskedOrInputMissing) {
  e2e::Scratch s;
  // Holds both kinds of comment, so a trim run by mistake with either type would change the file.
  const std::string kept = "/* c */ x // y\n";
  s.Write("keep.js", kept);
  static const struct {
    std::vector<std::string> args;
    std::string out;
    bool whole;  // out is all of it, not only its start
  } cases[] = {
      {{}, kRootDesc, false},
      {{"--help"}, kRootDesc, false},
      {{"help"}, kRootDesc, false},
      {{"json"}, "a set of json tools\n\nUsage:\n  kr json [flags]\n", false},
      {{"node"}, "node\n\nUsage:\n  kr node [flags]\n", false},
      {{"trim", "-h"}, "Trim file inline comment or block comment\n\nUsage:\n  kr trim [file] [flags]\n", false},
      // No type, or a type in the wrong case.
      {{"trim", "keep.js"}, "Trim file inline comment or block comment\n", false},
      {{"trim", "-t", "Block", "keep.js"}, "Trim file inline comment or block comment\n", false},
      {{"mindmap"},
       "Generate a mindmap from markdown\n\n"
       "Usage:\n  kr mindmap [md-file] [flags]\n\n"
       "Flags:\n"
       "  -h, --help          help for mindmap\n"
       "  -o, --offline       put the libraries into the page: it needs no network\n"
       "  -p, --port string   port to serve on\n"
       "  -w, --watch         reload open pages when the file changes (with --port)\n",
       true},
      {{"rust"},
       "rust\n\nUsage:\n  kr rust [flags]\n\nFlags:\n"
       "  -h, --help              help for rust\n"
       "  -r, --registry string   rust registry\n",
       true},
      {{"vue"},
       "vue\n\nUsage:\n  kr vue [flags]\n\nFlags:\n"
       "  -h, --help      help for vue\n"
       "  -w, --webpack   webpack config file\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = s.Kr(c.args);
    EXPECT_EQ(r.status, 0);
    if (c.whole) {
      EXPECT_EQ(r.out, c.out);
    } else {
      // Searching backwards from position 0 can match only there, so this is a prefix test: 0 on a
      // match, npos otherwise.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::Entries(s.work()), std::vector<std::string>{"keep.js"});
    EXPECT_EQ(s.Read("keep.js"), kept);
    EXPECT_EQ(e2e::Entries(s.home()), std::vector<std::string>{".korvo"});
  }
  auto root = s.Kr({});
  EXPECT_NE(root.out.find("\n  trim        Trim file inline comment or block comment\n"),
            std::string::npos)
      << root.out;
}

TEST(ShellTest, ParseErrorsGoToBothStreamsWithStatusOne) {
  e2e::Scratch s;
  static const struct {
    std::vector<std::string> args;
    std::string message;
    // The command to ask for help: the subcommand once one is recognised, plain kr when the name
    // itself is unknown.
    std::string hint;
  } cases[] = {
      {{"trim"}, "accepts 1 arg(s), received 0", "kr trim"},
      {{"nosuch"}, "unknown command \"nosuch\" for \"kr\"", "kr"},
      {{"trim", "-x", "f"}, "unknown shorthand flag: 'x' in -x", "kr trim"},
      {{"trim", "f", "--type"}, "flag needs an argument: --type", "kr trim"},
      {{"todo", "--version"}, "unknown flag: --version", "kr todo"},
  };
  for (const auto& c : cases) {
    auto r = s.Kr(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, c.message + "\n");
    EXPECT_EQ(r.err, "Error: " + c.message + "\nRun '" + c.hint + " --help' for usage.\n");
  }
}

// Whether line is "kr version N.N.N (commit HASH)\n", HASH being twelve
// hex digits, perhaps followed by "-dirty", or "unknown".
bool isVersionLine(const std::string& line) {
  const std::string head = "kr version ", mark = " (commit ", tail = ")\n";
  // For "kr version 1.2.3 (commit unknown)\n" the mark is found at 16, the version is the 5
  // characters from 11, and the commit is 34 - 2 - 16 - 9 = 7 characters long.
  size_t at = line.find(mark);
  if (line.rfind(head, 0) != 0 || at == std::string::npos || line.size() < at + mark.size() + tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string version = line.substr(head.size(), at - head.size());
  std::string commit = line.substr(at + mark.size(), line.size() - tail.size() - at - mark.size());
  if (std::count(version.begin(), version.end(), '.') != 2 ||
      version.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  // Accepted only bare: "unknown-dirty" loses its suffix below, is left with 7 characters and
  // fails the length test.
  if (commit == "unknown") return true;
  // The size test comes first so that the subtraction cannot wrap. 0123456789ab-dirty has 18
  // characters and is cut to 12.
  if (commit.size() > 6 && commit.compare(commit.size() - 6, 6, "-dirty") == 0) commit.resize(commit.size() - 6);
  return commit.size() == 12 && commit.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ShellTest, VersionNamesTheCommit) {
  e2e::Scratch s;
  for (const char* flag : {"--version", "-v"}) {
    auto r = s.Kr({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(isVersionLine(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ShellTest, CompletionOffersFlagValuesAndCommandNames) {
  e2e::Scratch s;
  static const struct {
    std::vector<std::string> words;  // the last one is being completed
    std::string want;                // sorted
  } cases[] = {
      {{"kr", "trim", "-t", ""}, "block inline"},
      {{"kr", "trim", "--type", "b"}, "block"},
      {{"kr", "todo", "-f", ""}, "fixme issue todo"},
      {{"kr", "bundle", "-p", ""}, "darwin linux windows"},
      {{"kr", "rust", "-r", ""}, "utsc"},
      {{"kr", "help", ""}, "bundle completion gh help json mindmap node rust sc todo trim vue"},
      {{"kr", "-"}, "--help --version -h -v"},
      {{"kr", "completion", ""}, "bash fish zsh"},
  };
  for (e2e::Shell shell : {e2e::Shell::kBash, e2e::Shell::kZsh, e2e::Shell::kFish}) {
    // One script serves the whole table for a shell; without it no case could mean anything, so
    // ASSERT ends the test.
    auto script = s.Kr({"completion", e2e::ShellName(shell)});
    ASSERT_EQ(script.status, 0) << script.err;
    for (const auto& c : cases) {
      EXPECT_EQ(e2e::Offered(shell, script.out, c.words, s), c.want)
          << e2e::ShellName(shell) << " " << testing::PrintToString(c.words);
    }
  }
}

TEST(ShellTest, StateDirectory) {
  e2e::Scratch s;
  auto r = s.Kr({"json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(e2e::Mode(s.home() + "/.korvo"), 0700);

  // An existing one keeps its mode and content.
  ::chmod((s.home() + "/.korvo").c_str(), 0755);
  s.Write(s.home() + "/.korvo/keep", "x");
  EXPECT_EQ(s.Kr({}).status, 0);
  // 0755 differs from the 0700 of a new directory, so a run that set the mode again would be
  // caught here.
  EXPECT_EQ(e2e::Mode(s.home() + "/.korvo"), 0755);
  EXPECT_EQ(s.Read(s.home() + "/.korvo/keep"), "x");

  // Without a home nothing runs.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    e2e::RunOptions o;
    o.env["HOME"] = home;
    // The command is complete but its file does not exist, so the message below shows that the
    // home is checked before the file is opened.
    auto bad = s.Kr({"trim", "-t", "inline", "f"}, o);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "$HOME is not defined\n");
  }
}

TEST(ShellTest, TrimRewritesInPlace) {
  e2e::Scratch s;
  static const struct {
    const char* type;
    const char* in;
    // Inline cuts from the first // to the end of the line, even inside a string literal, and
    // takes a carriage return with it, but leaves the space before. Block also removes line breaks
    // inside a comment, and leaves one that is never closed as it is.
    const char* want;
  } cases[] = {
      {"inline", "a := 1 // note\nurl := \"http://host/x\"\n", "a := 1 \nurl := \"http:\n"},
      {"inline", "x // a\r\ny // b\r\n", "x \ny \n"},
      {"block", "/* a */ b /* c */\n/* multi\nline */z\n", " b \nz\n"},
      {"block", "keep /* unterminated\n", "keep /* unterminated\n"},
  };
  for (const auto& c : cases) {
    s.Write("src.go", c.in);
    auto r = s.Kr({"trim", "-t", c.type, "src.go"});
    EXPECT_EQ(r.status, 0) << c.in;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.Read("src.go"), c.want) << c.in;
  }
}

TEST(ShellTest, TrimKeepsModeAndLinkAndRefusesAMissingFile) {
  e2e::Scratch s;
  s.Write("real.js", "a(); // x\n");
  ::chmod(s.Path("real.js").c_str(), 0600);
  // The target is relative, so it resolves from the link's own directory. ASSERT, since the rest
  // of the link checks rest on it.
  ASSERT_EQ(::symlink("real.js", s.Path("link.js").c_str()), 0);
  EXPECT_EQ(s.Kr({"trim", "--type=inline", "link.js"}).status, 0);
  EXPECT_EQ(s.Read("real.js"), "a(); \n");
  EXPECT_EQ(e2e::Mode(s.Path("real.js")), 0600);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it. Had trim replaced the link by a
  // new file, S_ISLNK would be false.
  ASSERT_EQ(::lstat(s.Path("link.js").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  auto missing = s.Kr({"trim", "-t", "block", "missing.go"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "open missing.go: No such file or directory\n");
}

TEST(ShellTest, BackgroundProcessSeesOutput) {
  // The sleep keeps the shell alive after it has printed, so that the signal still finds a process
  // to end.
  e2e::Process p("/bin/sh", {"-c", "echo ready; sleep 5"});
  EXPECT_TRUE(p.WaitForOutput("ready", 5000));
  p.Signal(SIGTERM);
  // A process ended by a signal is reported as a shell does it, as 128 plus the signal number: 143
  // for SIGTERM, which is 15.
  EXPECT_EQ(p.Wait(5000), 128 + SIGTERM);
}

}  // namespace
