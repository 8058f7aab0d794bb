// How every command ends when something is wrong: the reason on standard
// error, a non-zero status, and nothing but the product on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e.h"

namespace {

// text with every "~" replaced by home.
std::string withHome(std::string text, const std::string& home) {
  for (size_t at = text.find('~'); at != std::string::npos; at = text.find('~', at + home.size())) {
    text.replace(at, 1, home);
  }
  return text;
}

// The output of `kr todo` with the elapsed time, which varies, as "N".
std::string withoutTime(std::string out) {
  const std::string label = "cost-time: ";
  size_t at = out.rfind(label);
  if (at == std::string::npos) return out;
  size_t digits = at + label.size();
  size_t end = out.find_first_not_of("0123456789", digits);
  return end == digits ? out : out.replace(digits, end - digits, "N");
}

const char kEmptyTodo[] =
    "+++  TODO  +++\n\n+++  FIXME  +++\n\n+++  ISSUE  +++\n\ncost-time: Nms [search 0 files].👏\n";

std::string unknownCommand(const std::string& word, const std::string& path, const std::string& meant) {
  return "Error: unknown command \"" + word + "\" for \"" + path + "\"\n" +
         (meant.empty() ? "" : "\nDid you mean this?\n\t" + meant + "\n\n") + "Run '" + path +
         " --help' for usage.\n";
}

TEST(FailureTest, ReasonOnStandardErrorProductOnStandardOutput) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // written before the run
    std::string stdin_data;
    int status;
    std::string out;  // "~" stands for the home folder
    std::string err;
    // When set, standard output is exactly what `kr HELP...` prints.
    std::vector<std::string> help;
  } cases[] = {
      // Mistyped commands, at every level.
      {"unknown command", {"tood"}, {}, "", 1, "", unknownCommand("tood", "kr", "todo")},
      {"far from any command", {"nosuch"}, {}, "", 1, "", unknownCommand("nosuch", "kr", "")},
      {"unknown json tool", {"json", "prety", "x"}, {}, "", 1, "", unknownCommand("prety", "kr json", "pretty")},
      {"unknown node tool", {"node", "nit", "x"}, {}, "", 1, "", unknownCommand("nit", "kr node", "init")},
      {"unknown shell", {"completion", "powershell"}, {}, "", 1, "",
       unknownCommand("powershell", "kr completion", "")},
      {"unknown flag", {"trim", "-x", "f"}, {}, "", 1, "",
       "Error: unknown shorthand flag: 'x' in -x\nRun 'kr trim --help' for usage.\n"},
      {"unknown help topic", {"help", "nosuch"}, {}, "", 0, "", "Unknown help topic \"nosuch\"\n", {"--help"}},
      // json pretty: every failure is status 1, its line on standard error.
      {"json text", {"json", "pretty", "-s", "{bad"}, {}, "", 1, "",
       "invalid character 'b' looking for beginning of object key string at offset 2\n"},
      {"piped json text", {"json", "pretty", "-s"}, {}, "[1,2", 1, "", "unexpected end of JSON input\n"},
      {"json file", {"json", "pretty", "bad.json"}, {{"bad.json", "[1,2"}}, "", 1, "",
       "unexpected end of JSON input\n"},
      {"missing json file", {"json", "pretty", "nosuch.json"}, {}, "", 1, "",
       "open nosuch.json: No such file or directory\n"},
      {"no json input", {"json", "pretty"}, {}, "", 1, "", "please specify filename or json string\n"},
      {"no piped json", {"json", "pretty", "-s"}, {}, "", 1, "", "please specify filename or json string\n"},
      // trim: a type it does not know is no failure, but says so.
      {"trim type", {"trim", "-t", "Inline", "a.js"}, {{"a.js", "x // y\n"}}, "", 0, "",
       "unknown type \"Inline\": use inline or block\n", {"trim", "--help"}},
      {"trim without type", {"trim", "a.js"}, {{"a.js", "x // y\n"}}, "", 0, "",
       "missing --type: use inline or block\n", {"trim", "--help"}},
      {"trim missing file", {"trim", "-t", "inline", "nosuch.js"}, {}, "", 1, "",
       "open nosuch.js: No such file or directory\n"},
      // rust and vue.
      {"rust registry", {"rust", "-r", "UTSC"}, {}, "", 0, "", "unknown registry, only support utsc\n"},
      {"rust without ~/.cargo", {"rust", "-r", "utsc"}, {}, "", 1, "write to ~/.cargo/config.toml\n",
       "open ~/.cargo/config.toml: No such file or directory\n"},
      {"vue", {"vue", "-w"}, {{"webpack.config.js", "keep"}}, "", 1, "", "webpack.config.js is already exist\n"},
      // todo: the findings stand; a file it could not search fails the run.
      {"todo filter", {"todo", "-f", "nosuch"}, {}, "", 0, kEmptyTodo,
       "unknown filter \"nosuch\": use todo, fixme or issue\n"},
      // node init.
      {"node init twice", {"node", "init", "demo"}, {{"demo/keep", ""}}, "", 1, "",
       "error with: dir demo already exists\n"},
      // mindmap.
      {"mindmap file", {"mindmap", "nosuch.md"}, {}, "", 1, "", "open nosuch.md: No such file or directory\n"},
      // bundle: refused before anything is written.
      {"bundle folder", {"bundle", "nosuch", "-p", "linux"}, {}, "", 1,
       "___> linux\nbundle app:\n=> from: nosuch\n=> name: bee\n=> platform: linux\n",
       "bundle error: nosuch: no such folder\n"},
      // gh: the command's status, its output, then why.
      {"gh failing command", {"gh", "echo fatal: repository not found >&2; exit 128; echo x"}, {}, "", 128,
       "run =>  echo fatal: repository not found >&2; exit 128; echo https://ghproxy.com/x\n"
       "fatal: repository not found\n\n",
       "exit status 128\n"},
      {"gh killed command", {"gh", "echo partial; kill -9 $$; echo x"}, {}, "", 128 + 9,
       "run =>  echo partial; kill -9 $$; echo https://ghproxy.com/x\npartial\n\n", "signal: killed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Scratch s;
    for (const auto& [path, content] : c.files) s.Write(path, content);
    auto r = s.Kr(c.args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, withHome(c.err, s.home()));
    if (!c.help.empty()) {
      auto help = s.Kr(c.help);
      ASSERT_EQ(help.status, 0);
      EXPECT_EQ(r.out, help.out);
    } else {
      EXPECT_EQ(withoutTime(r.out), withHome(c.out, s.home()));
    }
    // The run changed none of the files it was given.
    for (const auto& [path, content] : c.files) EXPECT_EQ(s.Read(path), content) << path;
  }
}

// A failure that has to do with where output goes: the reason still
// reaches standard error, whatever standard output is.
TEST(FailureTest, ReasonReachesAStandardErrorOfItsOwn) {
  e2e::Scratch s;
  s.Write("a.js", "x // y\n");
  auto r = s.Kr({"trim", "-t", "inline", "nosuch.js"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "open nosuch.js: No such file or directory\n");
  r = s.Kr({"json", "pretty", "-s", "[1,"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unexpected end of JSON input\n");
}

}  // namespace
