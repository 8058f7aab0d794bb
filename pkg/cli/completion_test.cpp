#include "pkg/cli/completion.h"

#include <gtest/gtest.h>

#include "tests/completion_probe.h"

namespace cli {
namespace {

// A small tree shaped like kr's own: a command with flags that take values,
// one of them with a fixed set, a command with a subcommand, a hidden
// command.
struct Tree {
  std::string name, platform, port;
  bool str = false;
  Command root{.use = "kr", .short_desc = "root"};
  Command bundle{.use = "bundle [dir]",
                 .short_desc = "bundle a single executable app",
                 .args = ExactArgs(1),
                 .flags = {StringFlag(&name, "name", 'n', "bee", "app name"),
                           StringFlag(&platform, "platform", 'p', "", "platform",
                                      {"linux", "darwin", "windows"}),
                           WithoutFiles(StringFlag(&port, "port", 'P', "", "port"))}};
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

  // The script generate makes from inside Execute, as `kr completion` does:
  // the tree then has its help command.
  std::string script(std::string (*generate)(const Command&)) {
    std::string out;
    secret.run = [&](Command&, const std::vector<std::string>&) { out = generate(root); };
    std::string printed;
    kr::Printer printer(&printed);
    EXPECT_FALSE(Execute(root, {"secret"}, printer));
    return out;
  }
};

TEST(CompletionTest, ShellsOfferCommandsFlagsAndValues) {
  const std::string files = e2e::kProbeFile;  // what filename completion offers
  const struct {
    std::vector<std::string> words;  // the last one is being completed
    std::string want;                // sorted
  } cases[] = {
      {{"kr", "j"}, "json"},
      {{"kr", ""}, "bundle help json"},  // not the hidden one
      {{"kr", "json", "p"}, "pretty"},
      {{"kr", "bundle", "--"}, "--help --name --platform --port"},
      {{"kr", "bundle", "-"}, "--help --name --platform --port -P -h -n -p"},
      {{"kr", "json", "pretty", "--s"}, "--str"},
      {{"kr", "bundle", "-n", ""}, files},  // a value without a fixed set
      {{"kr", "bundle", "-P", ""}, ""},     // a value that is no file
      {{"kr", "bundle", "--port", ""}, ""},
      {{"kr", "bundle", "-p", ""}, "darwin linux windows"},
      {{"kr", "bundle", "--platform", "d"}, "darwin"},
      {{"kr", "bundle", "--platform", "q"}, ""},  // no value fits, and files do not either
      {{"kr", "bundle", "--name=x", "-"}, "--help --name --platform --port -P -h -n -p"},
      {{"kr", "bundle", "-n", "json", "--p"}, "--platform --port"},  // "json" was a value
      {{"kr", "json", "x", ""}, files},  // after a positional argument
      {{"kr", "--", ""}, files},
      {{"kr", "help", ""}, "bundle help json"},
      {{"kr", "help", "b"}, "bundle"},
  };
  for (e2e::Shell shell : {e2e::Shell::kBash, e2e::Shell::kBash32, e2e::Shell::kZsh, e2e::Shell::kFish}) {
    Tree tree;
    e2e::Scratch scratch;
    const std::string script = tree.script(shell == e2e::Shell::kZsh    ? ZshCompletion
                                           : shell == e2e::Shell::kFish ? FishCompletion
                                                                        : BashCompletion);
    for (const auto& c : cases) {
      EXPECT_EQ(e2e::Offered(shell, script, c.words, scratch), c.want)
          << e2e::ShellLabel(shell) << " " << ::testing::PrintToString(c.words);
    }
  }
}

// bash makes "--flag=" three words, the "=" being the one completed; the
// value goes after it.
TEST(CompletionTest, BashOffersValuesAfterAnEqualsSign) {
  static const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"kr", "bundle", "--platform="}, "darwin linux windows"},
      {{"kr", "bundle", "--platform=w"}, "windows"},
      {{"kr", "bundle", "--port="}, ""},
      {{"kr", "bundle", "--name="}, e2e::kProbeFile},
      {{"kr", "bundle", "--platform=linux", "--n"}, "--name"},
  };
  for (e2e::Shell shell : {e2e::Shell::kBash, e2e::Shell::kBash32}) {
    Tree tree;
    e2e::Scratch scratch;
    const std::string script = tree.script(BashCompletion);
    for (const auto& c : cases) {
      EXPECT_EQ(e2e::Offered(shell, script, c.words, scratch), c.want)
          << e2e::ShellLabel(shell) << " " << ::testing::PrintToString(c.words);
    }
  }
}

// bash 3.2, macOS's own, has no compopt, and keeps "--flag=value" one word
// in COMP_WORDS while it completes only what follows "="; newer bash splits
// it into "--flag", "=" and "value". The script serves both: here bash runs
// as it is and as 3.2 would (no compopt, 3.2's compatibility level), given
// the words as either splits them.
TEST(CompletionTest, BashOfEitherGenerationCompletesFlagValues) {
  static const struct {
    std::vector<std::string> words;  // the last one is being completed
    std::string want;
  } cases[] = {
      {{"kr", "bundle", "--platform=d"}, "darwin"},
      {{"kr", "bundle", "--platform="}, "darwin linux windows"},
      {{"kr", "bundle", "--platform", "="}, "darwin linux windows"},
      {{"kr", "bundle", "--platform", "=", "l"}, "linux"},
      {{"kr", "bundle", "--name=x", "--pl"}, "--platform"},
      {{"kr", "bundle", "--name", "=", "x", "--pl"}, "--platform"},
      {{"kr", "bundle", "--port=8"}, ""},
      {{"kr", "json", "p"}, "pretty"},
  };
  Tree tree;
  e2e::Scratch scratch;
  const std::string script = tree.script(BashCompletion);
  for (const char* bash : {"", "enable -n compopt\nshopt -s compat32\n"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(e2e::Offered(e2e::Shell::kBash, bash + script, c.words, scratch), c.want)
          << (*bash ? "as bash 3.2: " : "") << ::testing::PrintToString(c.words);
    }
  }
}

}  // namespace
}  // namespace cli
