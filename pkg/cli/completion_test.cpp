#include "pkg/cli/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/e2e.h"

namespace cli {
namespace {

// A small tree shaped like kr's own: a command with flags that take values,
// a command with a subcommand, a hidden command.
struct Tree {
  std::string name, platform;
  bool str = false;
  Command root{.use = "kr", .short_desc = "root"};
  Command bundle{.use = "bundle [dir]",
                 .short_desc = "bundle a single executable app",
                 .args = ExactArgs(1),
                 .flags = {StringFlag(&name, "name", 'n', "bee", "app name"),
                           StringFlag(&platform, "platform", 'p', "", "platform")}};
  Command json{.use = "json", .short_desc = "a set of json tools"};
  Command pretty{.use = "pretty",
                 .short_desc = "pretty json string or json file",
                 .flags = {BoolFlag(&str, "str", 's', false, "pretty json string")}};
  Command secret{.use = "secret", .short_desc = "not for listing", .hidden = true};

  Tree() {
    root.AddCommand(&json);
    root.AddCommand(&bundle);
    root.AddCommand(&secret);
    json.AddCommand(&pretty);
  }
};

// The names a shell offers, one per line as the probe prints them, joined by
// spaces ("" for none; "<files>" where filename completion takes over).
std::string joinLines(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('\t'));  // fish appends a description
    if (!line.empty()) out += (out.empty() ? "" : " ") + line;
  }
  return out;
}

std::vector<std::string> sortedWords(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  std::sort(out.begin(), out.end());
  return out;
}

struct Case {
  std::vector<std::string> words;  // the last one is being completed
  std::string want;
};

// Filename completion is left to the shell: bash falls back to it (through
// `complete -o default`) when nothing is offered, zsh is told with _files,
// fish offers files itself. The expectations below give the names only.
const Case kCases[] = {
    {{"kr", "j"}, "json"},
    {{"kr", ""}, "bundle json"},  // not the hidden one
    {{"kr", "json", "p"}, "pretty"},
    {{"kr", "bundle", "--"}, "--help --name --platform"},
    {{"kr", "bundle", "-"}, "--help --name --platform -h -n -p"},
    {{"kr", "json", "pretty", "--s"}, "--str"},
    {{"kr", "bundle", "-n", ""}, ""},         // the flag's value
    {{"kr", "bundle", "--name=x", "-"}, "--help --name --platform -h -n -p"},
    {{"kr", "bundle", "-n", "json", "--p"}, "--platform"},  // "json" was a value
    {{"kr", "json", "x", ""}, ""},            // after a positional argument
    {{"kr", "--", ""}, ""},
};

class CompletionTest : public ::testing::Test {
 protected:
  Tree tree;
  e2e::Scratch scratch;

  std::string write(const std::string& file, const std::string& script) {
    scratch.Write(file, script);
    return scratch.Path(file);
  }
  e2e::RunResult shell(const std::vector<std::string>& args) {
    e2e::RunOptions options;
    options.env["HOME"] = scratch.home();
    options.env["XDG_CONFIG_HOME"] = scratch.home() + "/.config";
    options.env["XDG_DATA_HOME"] = scratch.home() + "/.local/share";
    return e2e::Run("/usr/bin/env", args, options);
  }
};

TEST_F(CompletionTest, BashOffersCommandsAndFlags) {
  std::string script = write("kr.bash", BashCompletion(tree.root));
  for (const Case& c : kCases) {
    std::vector<std::string> args{"bash", "--norc", "-c",
                                  "source \"$1\" && COMP_WORDS=(\"${@:2}\") && "
                                  "COMP_CWORD=$(($# - 2)) && _kr && "
                                  "printf '%s\\n' \"${COMPREPLY[@]}\" && complete -p kr",
                                  "bash", script};
    args.insert(args.end(), c.words.begin(), c.words.end());
    e2e::RunResult r = shell(args);
    std::string line = ::testing::PrintToString(c.words);
    ASSERT_EQ(r.status, 0) << line << r.err;
    EXPECT_EQ(r.err, "") << line;
    // The last line is the registration `complete -p` reports.
    std::string out = r.out;
    const std::string reg = "complete -o default -F _kr kr\n";
    ASSERT_GE(out.size(), reg.size()) << line;
    EXPECT_EQ(out.substr(out.size() - reg.size()), reg) << line;
    EXPECT_EQ(joinLines(out.substr(0, out.size() - reg.size())), c.want) << line;
  }
}

TEST_F(CompletionTest, ZshOffersCommandsAndFlags) {
  // Without an interactive shell compsys cannot run; stand-ins for the two
  // helpers the script calls print what they would offer.
  std::string script = write("kr.zsh", ZshCompletion(tree.root));
  std::string probe =
      "compdef() { print -r -- \"compdef $*\" }\n"
      "_describe() { local -a e; e=(\"${(@P)${@[-1]}}\"); print -rl -- \"${e[@]%%:*}\" }\n"
      "_files() { }\n"
      "source \"$1\" || exit 1\n"
      "shift\n"
      "words=(\"$@\"); CURRENT=$#\n"
      "_kr\n";
  for (const Case& c : kCases) {
    std::vector<std::string> args{"zsh", "-f", "-c", probe, "zsh", script};
    args.insert(args.end(), c.words.begin(), c.words.end());
    e2e::RunResult r = shell(args);
    std::string line = ::testing::PrintToString(c.words);
    ASSERT_EQ(r.status, 0) << line << r.err;
    EXPECT_EQ(r.err, "") << line;
    ASSERT_EQ(r.out.rfind("compdef _kr kr\n", 0), 0u) << line << r.out;
    // zsh filters by the typed prefix itself: compare what matches it.
    std::string offered = joinLines(r.out.substr(std::string("compdef _kr kr\n").size()));
    std::string matching;
    std::istringstream in(offered);
    for (std::string w; in >> w;) {
      if (w.rfind(c.words.back(), 0) == 0) matching += (matching.empty() ? "" : " ") + w;
    }
    EXPECT_EQ(matching, c.want) << line;
  }
}

TEST_F(CompletionTest, FishOffersCommandsAndFlags) {
  std::string script = write("kr.fish", FishCompletion(tree.root));
  // An empty directory, so that fish's own filename completion offers nothing.
  std::string empty = scratch.Path("empty");
  scratch.Write("empty/.keep", "");
  for (const Case& c : kCases) {
    std::string commandLine;
    for (const auto& w : c.words) commandLine += (commandLine.empty() ? "" : " ") + w;
    e2e::RunResult r = shell({"fish", "--no-config", "-c",
                              "cd $argv[1]; and source $argv[2]; and complete -C $argv[3]", empty,
                              script, commandLine});
    std::string line = ::testing::PrintToString(c.words);
    ASSERT_EQ(r.status, 0) << line << r.err;
    EXPECT_EQ(r.err, "") << line;
    // fish lists one-letter flags before long ones.
    EXPECT_EQ(sortedWords(joinLines(r.out)), sortedWords(c.want)) << line;
  }
}

}  // namespace
}  // namespace cli
