/*
 * Checks the command-line parser by running whole command lines through Execute on a small command
 * tree. The handlers in that tree record which command ran and with what arguments, and the flags
 * write into fields of the same object, so a test can compare everything a run left behind.
 * Printed output is collected in a string, while error reports are caught by capturing standard
 * error. Flag values outlive a run, which is why the table tests build a fresh tree for each row.
 */
#include "pkg/cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

// Runs root with args; what it prints lands in *out.
kr::Error run(Command& root, const std::vector<std::string>& args, std::string* out) {
  kr::Printer printer(out);
  return Execute(root, args, printer);
}

// A small tree shaped like kr's: a root, a leaf with string flags, a group
// with a child that has booleans and an at-most rule.
struct Tree {
  // These fields come before the commands because StringFlag and BoolFlag write the defaults into
  // them while the commands are being constructed; a string declared further down would not exist
  // yet.
  std::string name, platform, host, ran;
  bool str = false, all = false, verbose = false;
  std::vector<std::string> positional;

  // The flags and handlers hold pointers into this Tree, so it must not be copied or moved once
  // built.
  Command root{.use = "kr", .short_desc = "root", .run = record("kr")};
  Command bundle{.use = "bundle [dir]",
                 .short_desc = "bundle it",
                 .args = ExactArgs(1),
                 .flags = {StringFlag(&name, "name", 'n', "bee", "app name"),
                           StringFlag(&platform, "platform", 'p', "", "platform")},
                 .run = record("bundle")};
  // Its own -h leaves the help flag only its long form.
  Command json{.use = "json",
               .short_desc = "json tools",
               .flags = {StringFlag(&host, "host", 'h', "", "host")},
               .run = record("json")};
  // -v can mean verbose here because pretty has no version. With one, --version would be added
  // without its letter.
  Command pretty{.use = "pretty",
                 .short_desc = "pretty it",
                 .args = MaximumNArgs(1),
                 .flags = {BoolFlag(&str, "str", 's', false, "pretty json string"),
                           BoolFlag(&all, "all", 'a', false, "all"),
                           BoolFlag(&verbose, "verbose", 'v', false, "verbose")},
                 .run = record("pretty")};

  Tree() {
    // json has both a handler and a child, so tests can run it alone and can also see an unknown
    // word below it refused.
    root.AddCommand(&bundle);
    root.AddCommand(&json);
    json.AddCommand(&pretty);
  }
  Handler record(const std::string& which) {
    // ran stays empty until a handler is called, which is how the tests tell that none was. which
    // is captured by value, since the string passed to record is a temporary.
    return [this, which](Command&, const std::vector<std::string>& args) {
      ran = which;
      positional = args;
    };
  }
};

// Users and scripts write flags in every usual form, before or after the
// arguments; every fault is reported by the word that caused it.
TEST(CliTest, AcceptsEveryFlagFormAnywhereOnTheLine) {
  // Fields a row leaves out keep the initializers below, which equal the flag defaults in Tree. In
  // the row with "-n", "-p", "d", the string flag takes "-p" as its value and d is the argument.
  // In the row "json -h x", -h sets the host, and so the error for json's "--help=maybe" names the
  // flag without a letter.
  static const struct {
    std::vector<std::string> args;
    std::string error;  // empty: success
    std::string ran;
    std::vector<std::string> positional;
    std::string name = "bee";
    std::string platform = "";
    bool str = false, all = false, verbose = false;
    std::string host = "";
  } cases[] = {
      {{}, "", "kr", {}},
      {{"bundle", "--name", "x", "-p", "linux", "dist"}, "", "bundle", {"dist"}, "x", "linux"},
      {{"bundle", "dist", "--name=x", "-plinux"}, "", "bundle", {"dist"}, "x", "linux"},
      {{"bundle", "-n=x", "dist", "-p", "darwin"}, "", "bundle", {"dist"}, "x", "darwin"},
      {{"bundle", "-n", "a", "-n", "b", "dist"}, "", "bundle", {"dist"}, "b"},
      {{"bundle", "--", "-n"}, "", "bundle", {"-n"}},
      {{"bundle", "-n", "-p", "d"}, "", "bundle", {"d"}, "-p"},
      {{"bundle", "-"}, "", "bundle", {"-"}},
      {{"json", "pretty", "-s", "{}"}, "", "pretty", {"{}"}, "bee", "", true},
      {{"json", "pretty", "--str", "{}"}, "", "pretty", {"{}"}, "bee", "", true},
      {{"json", "pretty", "--str=false"}, "", "pretty", {}, "bee", "", false},
      {{"json", "pretty", "-sav"}, "", "pretty", {}, "bee", "", true, true, true},
      {{"json", "pretty", "-s=false", "-a"}, "", "pretty", {}, "bee", "", false, true},
      {{"json", "unknown"}, "unknown command \"unknown\" for \"kr json\"", "", {}},
      {{"json"}, "", "json", {}},
      {{"json", "-h", "x"}, "", "json", {}, "bee", "", false, false, false, "x"},
      {{"--help=false"}, "", "kr", {}},
      {{"json", "pretty", "-s", "--help=0"}, "", "pretty", {}, "bee", "", true},
      {{"nosuch"}, "unknown command \"nosuch\" for \"kr\"", "", {}},
      {{"bundle"}, "accepts 1 arg(s), received 0", "", {}},
      {{"bundle", "a", "b"}, "accepts 1 arg(s), received 2", "", {}},
      {{"json", "pretty", "a", "b"}, "accepts at most 1 arg(s), received 2", "", {}},
      {{"bundle", "--x", "d"}, "unknown flag: --x", "", {}},
      {{"bundle", "-x", "d"}, "unknown shorthand flag: 'x' in -x", "", {}},
      {{"json", "pretty", "-sx"}, "unknown shorthand flag: 'x' in -x", "", {}},
      {{"bundle", "d", "--name"}, "flag needs an argument: --name", "", {}},
      {{"bundle", "d", "-n"}, "flag needs an argument: 'n' in -n", "", {}},
      {{"json", "pretty", "--str=maybe"},
       "invalid argument \"maybe\" for \"-s, --str\" flag: parsing \"maybe\": invalid syntax",
       "",
       {}},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", "", {}},
      {{"bundle", "-h=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax",
       "",
       {}},
      {{"json", "--help=maybe"},
       "invalid argument \"maybe\" for \"--help\" flag: parsing \"maybe\": invalid syntax",
       "",
       {}},
      {{"--version"}, "unknown flag: --version", "", {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += " " + a;
    SCOPED_TRACE("kr" + label);
    // A new tree per row, because neither the flag variables nor ran and positional are reset by
    // Execute.
    Tree tree;
    // Capturing has to start before the run and end after it; the text is fetched even for rows
    // that expect success, where it must be empty.
    testing::internal::CaptureStderr();
    std::string out;
    kr::Error err = run(tree.root, c.args, &out);
    std::string stderrText = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      // An Error converts to true when it holds a failure, so EXPECT_FALSE asks for success.
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(stderrText, "");
      EXPECT_EQ(tree.ran, c.ran);
      EXPECT_EQ(tree.positional, c.positional);
      EXPECT_EQ(tree.name, c.name);
      EXPECT_EQ(tree.platform, c.platform);
      EXPECT_EQ(tree.str, c.str);
      EXPECT_EQ(tree.all, c.all);
      EXPECT_EQ(tree.verbose, c.verbose);
      EXPECT_EQ(tree.host, c.host);
    } else {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(tree.ran, "") << "a handler ran despite the error";
      // rfind with position 0 matches at the start of the text or not at all. The "Run '" right
      // after the message also requires that no names are suggested: "nosuch" and "unknown" are
      // more than two edits away from the commands beside them.
      EXPECT_EQ(stderrText.rfind("Error: " + c.error + "\nRun '", 0), 0u) << stderrText;
    }
  }
}

TEST(CliTest, HelpFlagPrintsHelpInsteadOfRunning) {
  // The last line gives bundle two arguments where it takes one, so it passes just when help is
  // tested before the argument rule.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"bundle", "-h"}, {"bundle", "--help"}, {"bundle", "a", "b", "--help"}}) {
    Tree tree;
    std::string out;
    kr::Error err = run(tree.root, args, &out);
    EXPECT_FALSE(err);
    EXPECT_EQ(tree.ran, "");
    // platform has an empty default, so no "(default ...)" follows its usage, unlike that of name.
    // The order is by long name, not by the order in which Tree lists the flags.
    EXPECT_EQ(out,
              "bundle it\n"
              "\n"
              "Usage:\n"
              "  kr bundle [dir] [flags]\n"
              "\n"
              "Flags:\n"
              "  -h, --help              help for bundle\n"
              "  -n, --name string       app name (default \"bee\")\n"
              "  -p, --platform string   platform\n");
  }
}

TEST(CliTest, HelpListsSubcommandsSortedByName) {
  Tree tree;
  std::string out;
  EXPECT_FALSE(run(tree.root, {"--help"}, &out));
  // The root has a handler and subcommands, so both usage forms appear. help is listed although
  // Tree does not define it, because Execute attaches it before the text is made.
  EXPECT_EQ(out,
            "root\n"
            "\n"
            "Usage:\n"
            "  kr [flags]\n"
            "  kr [command]\n"
            "\n"
            "Available Commands:\n"
            "  bundle      bundle it\n"
            "  help        Help about any command\n"
            "  json        json tools\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for kr\n"
            "\n"
            "Use \"kr [command] --help\" for more information about a command.\n");

  // The root's help field is still true from the run above. That does no harm here, since both
  // runs below end at the help command, which is built anew with its own field.
  std::string help;
  EXPECT_FALSE(run(tree.root, {"help", "json", "pretty"}, &help));
  EXPECT_EQ(help.rfind("pretty it\n\nUsage:\n  kr json pretty [flags]\n", 0), 0u) << help;
  EXPECT_NE(help.find("  -s, --str       pretty json string\n"), std::string::npos) << help;
  std::string unknown;
  testing::internal::CaptureStderr();
  // An unknown topic is no failure for Execute: the error is empty, the note goes to standard
  // error, and the output is the same text as that of "--help".
  EXPECT_FALSE(run(tree.root, {"help", "nope"}, &unknown));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown help topic \"nope\"\n");
  EXPECT_EQ(unknown, out);
  // The help command lives for one Execute only.
  EXPECT_EQ(tree.root.children.size(), 2u);
}

TEST(CliTest, HelpShowsTheLongDescriptionAndExamples) {
  Tree tree;
  // The final line break is there to be trimmed; the blank line inside must survive. The short
  // description "bundle it" must not show up once a long one is set.
  tree.bundle.long_desc = "Bundles a folder.\n\nIt compiles.\n";
  // The comment line is indented like the commands, while the empty line stays without blanks.
  tree.bundle.example = "kr bundle dist\n\n# for Linux\nkr bundle -p linux dist\n";
  std::string out;
  EXPECT_FALSE(run(tree.root, {"bundle", "--help"}, &out));
  EXPECT_EQ(out,
            "Bundles a folder.\n"
            "\n"
            "It compiles.\n"
            "\n"
            "Usage:\n"
            "  kr bundle [dir] [flags]\n"
            "\n"
            "Examples:\n"
            "  kr bundle dist\n"
            "\n"
            "  # for Linux\n"
            "  kr bundle -p linux dist\n"
            "\n"
            "Flags:\n"
            "  -h, --help              help for bundle\n"
            "  -n, --name string       app name (default \"bee\")\n"
            "  -p, --platform string   platform\n");
}

// A mistyped command gets the names it may have meant, as a user would
// guess them: a letter or two off, in another case, or cut short.
TEST(CliTest, UnknownCommandSuggestsNearNames) {
  // "bundel" and "pertty" are two substitutions away from their commands, and "prety" is one
  // insertion away. "bu" and "j" are too far by edits and match as beginnings. The empty word
  // counts as a command name, not as a missing one. In the last row h is the value of --host, so
  // the lookup fails on "pertty" and not on h.
  static const struct {
    std::vector<std::string> args;
    std::string word, path;  // the word and the command it was looked up under
    std::vector<std::string> suggested;
  } cases[] = {
      {{"bundel"}, "bundel", "kr", {"bundle"}},
      {{"jsno"}, "jsno", "kr", {"json"}},
      {{"JSON"}, "JSON", "kr", {"json"}},
      {{"bu"}, "bu", "kr", {"bundle"}},
      {{"j"}, "j", "kr", {"json"}},
      {{"x"}, "x", "kr", {}},
      {{"hlep"}, "hlep", "kr", {}},  // the help command is not suggested
      {{""}, "", "kr", {}},
      {{"json", "prety", "x"}, "prety", "kr json", {"pretty"}},
      {{"json", "--host", "h", "pertty"}, "pertty", "kr json", {"pretty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Tree tree;
    testing::internal::CaptureStderr();
    std::string out;
    kr::Error err = run(tree.root, c.args, &out);
    std::string report = testing::internal::GetCapturedStderr();
    // path is the command where the lookup stopped: "prety" is reported for "kr json", and the x
    // after it is not looked at.
    EXPECT_EQ(err.message(), "unknown command \"" + c.word + "\" for \"" + c.path + "\"");
    std::string want = "Error: " + err.message() + "\n";
    // Without suggestions the whole "Did you mean this?" block is absent, with the blank lines
    // around it.
    if (!c.suggested.empty()) {
      want += "\nDid you mean this?\n";
      for (const auto& name : c.suggested) want += "\t" + name + "\n";
      want += "\n";
    }
    // The full text is compared, so the order of the suggestions and the command in the closing
    // hint are checked too.
    EXPECT_EQ(report, want + "Run '" + c.path + " --help' for usage.\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(tree.ran, "");
  }
}

TEST(CliTest, VersionFlagOfTheRoot) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--version"}, {"-v"}}) {
    Tree tree;
    // The Tree constructor has already attached the children while version was empty, so the flag
    // can appear just because Execute adds the default flags to the root once more.
    tree.root.version = "1.2 (commit abc)";
    std::string out;
    EXPECT_FALSE(run(tree.root, args, &out));
    EXPECT_EQ(out, "kr version 1.2 (commit abc)\n");
    EXPECT_EQ(tree.ran, "");
  }
  // A fresh tree, since the ones above live inside the loop. Its help must list --version with the
  // letter v, which no flag of the root has taken.
  Tree tree;
  tree.root.version = "1.2";
  std::string help;
  EXPECT_FALSE(run(tree.root, {"--help"}, &help));
  EXPECT_NE(help.find("\n  -h, --help      help for kr\n  -v, --version   version for kr\n"), std::string::npos)
      << help;
}

}  // namespace
}  // namespace cli
