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
// printed, the run succeeds, and nothing is written; where the help comes
// instead of what was asked, standard error says why.
TEST(ShellTest, HelpWhenAskedOrInputMissing) {
  e2e::Scratch s;
  const std::string kept = "/* c */ x // y\n";
  s.Write("keep.js", kept);
  static const struct {
    std::vector<std::string> args;
    std::string start;  // the help's first line
    std::string usage;  // its usage section
    std::string err = "";
  } cases[] = {
      {{}, kRootDesc, "Usage:\n  kr [flags]\n  kr [command]\n"},
      {{"--help"}, kRootDesc, "Usage:\n  kr [flags]\n  kr [command]\n"},
      {{"help"}, kRootDesc, "Usage:\n  kr [flags]\n  kr [command]\n"},
      {{"json"}, "A set of json tools.", "Usage:\n  kr json [flags]\n  kr json [command]\n"},
      {{"node"}, "Node.js project tools.", "Usage:\n  kr node [flags]\n  kr node [command]\n"},
      {{"trim", "-h"}, "Trim file inline comment or block comment", "Usage:\n  kr trim [file] [flags]\n"},
      // No type, or a type in the wrong case.
      {{"trim", "keep.js"}, "Trim file inline comment or block comment", "Usage:\n  kr trim [file] [flags]\n",
       "missing --type: use inline or block\n"},
      {{"trim", "-t", "Block", "keep.js"}, "Trim file inline comment or block comment",
       "Usage:\n  kr trim [file] [flags]\n", "unknown type \"Block\": use inline or block\n"},
      {{"mindmap"}, "Generate a mindmap from markdown\n", "Usage:\n  kr mindmap [md-file] [flags]\n"},
      {{"rust"}, "Rust toolchain settings.", "Usage:\n  kr rust [flags]\n"},
      {{"vue"}, "Vue CLI helpers.", "Usage:\n  kr vue [flags]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = s.Kr(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n\n" + c.usage), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(e2e::Entries(s.work()), std::vector<std::string>{"keep.js"});
    EXPECT_EQ(s.Read("keep.js"), kept);
    EXPECT_EQ(e2e::Entries(s.home()), std::vector<std::string>{".korvo"});
  }
  auto root = s.Kr({});
  EXPECT_NE(root.out.find("\n  trim        Trim file inline comment or block comment\n"),
            std::string::npos)
      << root.out;
}

// Every command's help teaches: what it does (more than the one line of the
// listing), an example, and its flags with their defaults.
TEST(ShellTest, EveryHelpHasADescriptionAndExamples) {
  e2e::Scratch s;
  static const struct {
    std::vector<std::string> path;
    std::string short_desc;  // as the parent's listing shows it
    std::string has;         // a line of the help
  } cases[] = {
      {{}, "", "  kr todo                 # the TODO, FIXME and ISSUE comments here\n"},
      {{"bundle"}, "bundle a single executable app",
       "  -p, --platform string   platform / linux, darwin, windows (default \"darwin\")\n"},
      {{"completion"}, "Generate the autocompletion script for the specified shell",
       "  eval \"$(kr completion bash)\"\n"},
      {{"gh"}, "gh", "  kr gh 'git clone https://github.com/user/repo'\n"},
      {{"json"}, "a set of json tools", "  kr json pretty data.json\n"},
      {{"json", "pretty"}, "pretty json string or json file", "rewritten in place"},
      {{"mindmap"}, "Generate a mindmap from markdown", "  kr mindmap docs/plan.md        # writes plan.md.html\n"},
      {{"node"}, "node", "  kr node init demo\n"},
      {{"node", "init"}, "init node project", "  kr node init demo\n"},
      {{"rust"}, "rust", "  kr rust -r utsc\n"},
      {{"sc"}, "sync notion calendar to google calendar", "  NOTION_TOKEN         the Notion integration's token"},
      {{"todo"}, "todo", "  kr todo -f fixme     # only FIXME findings\n"},
      {{"trim"}, "Trim file inline comment or block comment", "  kr trim -t inline main.go\n"},
      {{"vue"}, "vue", "  kr vue -w\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    std::vector<std::string> args = c.path;
    args.push_back("--help");
    auto r = s.Kr(args);
    EXPECT_EQ(r.status, 0);
    size_t usage = r.out.find("\n\nUsage:\n");
    ASSERT_NE(usage, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(0, usage).find('\n'), std::string::npos) << "a description of one line";
    EXPECT_NE(r.out.find("\nExamples:\n  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.has), std::string::npos) << r.out;
    if (c.path.empty()) continue;
    // The listing keeps the one-line description.
    std::vector<std::string> parent(c.path.begin(), c.path.end() - 1);
    parent.push_back("--help");
    std::string name = c.path.back();
    EXPECT_NE(s.Kr(parent).out.find("\n  " + name + std::string(12 - name.size(), ' ') + c.short_desc + "\n"),
              std::string::npos);
  }
}

TEST(ShellTest, ParseErrorsGoToStandardErrorWithStatusOne) {
  e2e::Scratch s;
  static const struct {
    std::vector<std::string> args;
    std::string message;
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
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\nRun '" + c.hint + " --help' for usage.\n");
  }
}

// Whether line is "kr version N.N.N (commit HASH)\n", HASH being twelve
// hex digits, perhaps followed by "-dirty", or "unknown".
bool isVersionLine(const std::string& line) {
  const std::string head = "kr version ", mark = " (commit ", tail = ")\n";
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
  if (commit == "unknown") return true;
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
      {{"kr", "mindmap", "-p", ""}, ""},  // a port is no file
      {{"kr", "mindmap", "--port", ""}, ""},
      {{"kr", "mindmap", ""}, e2e::kProbeFile},
  };
  for (e2e::Shell shell : {e2e::Shell::kBash, e2e::Shell::kBash32, e2e::Shell::kZsh, e2e::Shell::kFish}) {
    auto script = s.Kr({"completion", e2e::ShellName(shell)});
    ASSERT_EQ(script.status, 0) << script.err;
    for (const auto& c : cases) {
      EXPECT_EQ(e2e::Offered(shell, script.out, c.words, s), c.want)
          << e2e::ShellLabel(shell) << " " << testing::PrintToString(c.words);
    }
  }
  // bash makes "=" a word of its own; the value after it is completed.
  for (e2e::Shell shell : {e2e::Shell::kBash, e2e::Shell::kBash32}) {
    auto script = s.Kr({"completion", "bash"});
    EXPECT_EQ(e2e::Offered(shell, script.out, {"kr", "todo", "--filter="}, s), "fixme issue todo");
    EXPECT_EQ(e2e::Offered(shell, script.out, {"kr", "todo", "--filter=f"}, s), "fixme");
    EXPECT_EQ(e2e::Offered(shell, script.out, {"kr", "mindmap", "--port="}, s), "");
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
  EXPECT_EQ(e2e::Mode(s.home() + "/.korvo"), 0755);
  EXPECT_EQ(s.Read(s.home() + "/.korvo/keep"), "x");

  // Without a home nothing runs.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    e2e::RunOptions o;
    o.env["HOME"] = home;
    auto bad = s.Kr({"trim", "-t", "inline", "f"}, o);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "$HOME is not defined\n");
  }

  // Only the state directory is made: never a home, nor its parents.
  for (const std::string& home : {s.root() + "/x/y/z", s.root() + "/file/below"}) {
    s.Write(s.root() + "/file", "");
    e2e::RunOptions o;
    o.env["HOME"] = home;
    EXPECT_EQ(s.Kr({"json"}, o).status, 0);
    EXPECT_EQ(e2e::Mode(s.root() + "/x"), -1) << home;
    EXPECT_EQ(s.Read(s.root() + "/file"), "");
  }
}

TEST(ShellTest, TrimRewritesInPlace) {
  e2e::Scratch s;
  static const struct {
    const char* type;
    const char* in;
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
  ASSERT_EQ(::symlink("real.js", s.Path("link.js").c_str()), 0);
  EXPECT_EQ(s.Kr({"trim", "--type=inline", "link.js"}).status, 0);
  EXPECT_EQ(s.Read("real.js"), "a(); \n");
  EXPECT_EQ(e2e::Mode(s.Path("real.js")), 0600);
  struct stat st;
  ASSERT_EQ(::lstat(s.Path("link.js").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  auto missing = s.Kr({"trim", "-t", "block", "missing.go"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "open missing.go: No such file or directory\n");
}

TEST(ShellTest, BackgroundProcessSeesOutput) {
  e2e::Process p("/bin/sh", {"-c", "echo ready; sleep 5"});
  EXPECT_TRUE(p.WaitForOutput("ready", 5000));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5000), 128 + SIGTERM);
}

}  // namespace
