// kr gh, kr rust, kr vue and kr completion, run as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "tests/e2e.h"

namespace {

using e2e::RunResult;
using e2e::Scratch;

TEST(GhTest, RunsTheLineWithTheAddressThroughTheProxy) {
  static const struct {
    std::string line, out;
    int status = 0;
    std::string err = "";
  } cases[] = {
      {"echo https://github.com/a/b",
       "run =>  echo https://ghproxy.com/https://github.com/a/b\n"
       "https://ghproxy.com/https://github.com/a/b\n\n"},
      // Standard error is collected with standard output, in order.
      {"echo out; echo err >&2; echo https://github.com/a/b",
       "run =>  echo out; echo err >&2; echo https://ghproxy.com/https://github.com/a/b\n"
       "out\nerr\nhttps://ghproxy.com/https://github.com/a/b\n\n"},
      // A trailing space leaves an empty address: the bare prefix.
      {"echo hi ", "run =>  echo hi https://ghproxy.com/\nhi https://ghproxy.com/\n\n"},
      // A failing command shows what it said, and kr ends with its status.
      {"sh -c 'echo noise; echo more >&2; exit 3' x",
       "run =>  sh -c 'echo noise; echo more >&2; exit 3' https://ghproxy.com/x\nnoise\nmore\n\n", 3,
       "exit status 3\n"},
      // A single word is the address; the line the shell runs starts with a
      // space and names the relative path https:/ghproxy.com/hello.
      {"hello", "run =>   https://ghproxy.com/hello\nproxied hello\n\n"},
      // Output without end is cut off at 64 MiB and the command stopped:
      // that is kr's failure, not the command's.
      {"yes https://github.com/a/b", "run =>  yes https://ghproxy.com/https://github.com/a/b\n", 1,
       "output of sh: longer than 67108864 bytes\n"},
  };
  Scratch s;
  s.Write("https:/ghproxy.com/hello", "#!/bin/sh\necho proxied hello\n");
  ASSERT_EQ(chmod(s.Path("https:/ghproxy.com/hello").c_str(), 0755), 0);
  for (const auto& c : cases) {
    RunResult r = s.Kr({"gh", c.line});
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
}

// On a terminal the command writes there itself, as it goes: a clone shows
// its progress. Anywhere else its output is collected.
TEST(GhTest, ATerminalSeesTheCommandDirectly) {
  Scratch s;
  const std::string line = "if [ -t 1 ]; then echo terminal; else echo collected; fi; exit 4; echo x";
  RunResult term = e2e::Run("/usr/bin/script", {"-qec", std::string("'") + KR_BINARY + "' gh '" + line + "'", "/dev/null"},
                            {.cwd = s.work(), .env = {{"HOME", s.home()}}});
  EXPECT_EQ(term.status, 4);
  EXPECT_EQ(term.out,
            "run =>  if [ -t 1 ]; then echo terminal; else echo collected; fi; exit 4; echo https://ghproxy.com/x\r\n"
            "terminal\r\nexit status 4\r\n");
  RunResult piped = s.Kr({"gh", line});
  EXPECT_EQ(piped.status, 4);
  EXPECT_EQ(piped.out,
            "run =>  if [ -t 1 ]; then echo terminal; else echo collected; fi; exit 4; echo https://ghproxy.com/x\n"
            "collected\n\n");
  EXPECT_EQ(piped.err, "exit status 4\n");
}

// A stop signal for kr is passed on to the command, and kr ends as the
// command did.
TEST(GhTest, StopSignalReachesTheCommand) {
  Scratch s;
  // The comment keeps the proxied address from reaching sleep.
  auto kr = s.StartKr({"gh", "touch started; exec sleep 30 # x"});
  for (int i = 0; i < 1000 && e2e::Mode(s.Path("started")) == -1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(e2e::Mode(s.Path("started")), -1) << kr->Err();
  kr->Signal(SIGTERM);
  EXPECT_EQ(kr->Wait(10000), 128 + SIGTERM);
  EXPECT_EQ(kr->Err(), "signal: terminated\n");
}

const char kCargoTables[] =
    "\n[source.crates-io]\nreplace-with = 'ustc'\n[source.ustc]\n"
    "registry = \"https://mirrors.ustc.edu.cn/crates.io-index\"";

TEST(RustTest, UnknownRegistry) {
  Scratch s;
  RunResult r = s.Kr({"rust", "-r", "UTSC"});  // the keyword is case-sensitive
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown registry, only support utsc\n");
  EXPECT_EQ(e2e::Mode(s.home() + "/.cargo"), -1);
}

TEST(RustTest, NoCargoFolderIsAWriteErrorAndStaysMissing) {
  Scratch s;
  std::string path = s.home() + "/.cargo/config.toml";
  RunResult r = s.Kr({"rust", "-r", "utsc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "write to " + path + "\n");
  EXPECT_EQ(r.err, "open " + path + ": No such file or directory\n");
  EXPECT_EQ(e2e::Mode(s.home() + "/.cargo"), -1);
}

TEST(RustTest, WritesOnceAndKeepsOtherSettings) {
  static const struct {
    std::string existing;  // "" for no file
    mode_t mode;
  } cases[] = {
      {"", 0644},
      {"[build]\njobs = 2\n\n[registries.corp]\nindex = \"https://corp/index\"  # keep\n", 0600},
  };
  for (const auto& c : cases) {
    Scratch s;
    // A new file is config.toml: Cargo warns about one named config.
    std::string path = s.home() + (c.existing.empty() ? "/.cargo/config.toml" : "/.cargo/config");
    s.Write(s.home() + "/.cargo/.keep", "");
    if (!c.existing.empty()) {
      s.Write(path, c.existing);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    RunResult r = s.Kr({"rust", "-r", "utsc"});
    EXPECT_EQ(r.status, 0) << c.existing;
    EXPECT_EQ(r.out, "write to " + path + "\n");
    EXPECT_EQ(s.Read(path), c.existing + kCargoTables);
    EXPECT_EQ(e2e::Mode(path), static_cast<int>(c.mode));

    // A second run must not add the tables again: Cargo rejects a file
    // that defines a table twice.
    r = s.Kr({"rust", "-r", "utsc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "write to " + path + "\n" + path +
                         " already uses the ustc mirror, left unchanged\n");
    EXPECT_EQ(s.Read(path), c.existing + kCargoTables);
  }
}

TEST(RustTest, RefusesConflictingOrBrokenConfigUntouched) {
  static const struct {
    std::string existing, message;
  } cases[] = {
      {"[source.crates-io]\nreplace-with = 'tuna'\n[source.tuna]\nregistry = \"https://t\"\n",
       " already has [source.crates-io] settings, left unchanged"},
      {"[build\njobs = 2\n",
       " is not valid TOML (line 1, column 7: Error while parsing table header: "
       "expected ']', saw '\\n'), left unchanged"},
  };
  for (const auto& c : cases) {
    Scratch s;
    std::string path = s.home() + "/.cargo/config";
    s.Write(path, c.existing);
    RunResult r = s.Kr({"rust", "-r", "utsc"});
    EXPECT_EQ(r.status, 1) << c.existing;
    EXPECT_EQ(r.out, "write to " + path + "\n");
    EXPECT_EQ(r.err, path + c.message + "\n");
    EXPECT_EQ(s.Read(path), c.existing);
  }
}

// Cargo reads config.toml only when there is no config: the tables go to
// the file Cargo reads, and the run says which one that is. A new file is
// config.toml, the name Cargo does not warn about.
TEST(RustTest, WritesTheFileCargoReads) {
  const std::string settings = "[build]\njobs = 2\n";
  static const struct {
    const char* label;
    bool config, configToml;  // which files exist before the run
    const char* written;      // the one that takes the tables
  } cases[] = {
      {"only config.toml", false, true, "config.toml"},
      {"only config", true, false, "config"},
      {"both", true, true, "config"},
      {"neither", false, false, "config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    const std::string dir = s.home() + "/.cargo/";
    s.Write(dir + ".keep", "");
    if (c.config) s.Write(dir + "config", settings);
    if (c.configToml) s.Write(dir + "config.toml", settings);
    RunResult r = s.Kr({"rust", "-r", "utsc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "write to " + dir + c.written + "\n");
    for (const std::string name : {"config", "config.toml"}) {
      bool existed = name == "config" ? c.config : c.configToml;
      if (name == c.written) {
        EXPECT_EQ(s.Read(dir + name), (existed ? settings : "") + kCargoTables);
      } else if (existed) {
        EXPECT_EQ(s.Read(dir + name), settings) << name;
      } else {
        EXPECT_EQ(e2e::Mode(dir + name), -1) << name;
      }
    }
  }
}

// The TOML parser nests one level per part of a dotted key: a huge key
// is refused before parsing, while dots in strings and comments, and keys
// of a sane length, are nobody's business.
TEST(RustTest, RefusesKeysOfHugeDepthBeforeParsing) {
  auto dotted = [](size_t parts) {
    std::string key = "a";
    for (size_t i = 1; i < parts; i++) key += ".a";
    return key;
  };
  const std::string chain = dotted(300);  // deep, were it read as a key
  const std::string tooDeep = " has a key or table header of more than 128 parts (line 2), "
                              "left unchanged";
  const struct {
    const char* label;
    std::string existing;
    std::string message;  // after the path; empty when the tables are added
  } cases[] = {
      {"dotted key", "# settings\n" + dotted(100000) + " = 1\n", tooDeep},
      {"table header", "\n[" + dotted(100000) + "]\n", tooDeep},
      {"array of tables header", "\n[[" + dotted(100000) + "]]\n", tooDeep},
      {"quoted parts", "\n'x'.\"y\"." + dotted(127) + " = 1\n", tooDeep},
      {"one part too many", "\n" + dotted(129) + " = 1\n", tooDeep},
      {"inside an inline table", "\nt = { " + dotted(129) + " = 1 }\n", tooDeep},
      {"the most parts", "\n" + dotted(128) + " = 1\n", ""},
      {"keys in strings and comments",
       "\nb = \"" + chain + "\"\nl = '" + chain + "'\nm = \"\"\"\n" + chain + "\\\"\"\"\n" +
           chain + "\"\"\"\nn = '''" + chain + "''''\n# " + chain + "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    std::string path = s.home() + "/.cargo/config";
    s.Write(path, c.existing);
    RunResult r = s.Kr({"rust", "-r", "utsc"});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "write to " + path + "\n");
      EXPECT_EQ(s.Read(path), c.existing + kCargoTables);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "write to " + path + "\n");
    EXPECT_EQ(r.err, path + c.message + "\n");
    EXPECT_EQ(s.Read(path), c.existing);
  }
}

// Stands in for the Vue CLI's service: records how it was made.
const char kFakeService[] = R"(module.exports = class Service {
  constructor(context) { this.context = context; }
  init(mode) { this.mode = mode; }
  resolveWebpackConfig() { return this.context + " " + this.mode; }
};
)";

TEST(VueTest, WritesAShimThatResolvesTheServiceConfig) {
  Scratch s;
  RunResult r = s.Kr({"vue", "-w"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "write => webpack.config.js\n");
  EXPECT_EQ(e2e::Mode(s.Path("webpack.config.js")), 0644);
  std::string shim = s.Read("webpack.config.js");
  EXPECT_EQ(shim.rfind("\n// this file is for cases where we need to access the\n"
                       "// webpack config as a file when using CLI commands.\n  \n",
                       0),
            0u)
      << shim;
  EXPECT_NE(shim.back(), '\n');

  RunResult check = e2e::Run("/usr/bin/env", {"node", "--check", s.Path("webpack.config.js")});
  EXPECT_EQ(check.status, 0) << check.err;

  s.Write("node_modules/@vue/cli-service/lib/Service.js", kFakeService);
  static const struct {
    std::string preset;  // JavaScript run before loading the shim
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  } cases[] = {
      {"", {{"VUE_CLI_CONTEXT", "/ctx"}, {"VUE_CLI_MODE", "production"}, {"NODE_ENV", "test"}},
       "/ctx production"},
      {"", {{"NODE_ENV", "development"}}, s.work() + " development"},
      {"process.VUE_CLI_SERVICE = { resolveWebpackConfig: () => 'running' };",
       {{"NODE_ENV", "development"}}, "running"},
      {"process.VUE_CLI_SERVICE = { resolveWebpackConfig: () => 'running' };",
       {{"VUE_CLI_API_MODE", "1"}, {"VUE_CLI_MODE", "serve"}}, s.work() + " serve"},
  };
  for (const auto& c : cases) {
    e2e::RunOptions options;
    options.cwd = s.work();
    options.env = {{"VUE_CLI_CONTEXT", std::nullopt}, {"VUE_CLI_MODE", std::nullopt},
                   {"VUE_CLI_API_MODE", std::nullopt}, {"NODE_ENV", std::nullopt}};
    for (const auto& [k, v] : c.env) options.env[k] = v;
    RunResult node = e2e::Run(
        "/usr/bin/env",
        {"node", "-e", c.preset + "console.log(require('./webpack.config.js'))"}, options);
    EXPECT_EQ(node.status, 0) << node.err;
    EXPECT_EQ(node.out, c.want + "\n") << c.preset;
  }
}

TEST(VueTest, RefusesAnExistingConfig) {
  Scratch s;
  s.Write("webpack.config.js", "module.exports = {};\n");
  RunResult r = s.Kr({"vue", "-w"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "webpack.config.js is already exist\n");
  EXPECT_EQ(s.Read("webpack.config.js"), "module.exports = {};\n");
}

// Whatever is there under the name counts, a link by itself: following a
// dangling one would create a file outside the working directory.
TEST(VueTest, RefusesAnyEntryNamedLikeTheConfig) {
  static const struct {
    const char* label;
    const char* link;  // target of a link named webpack.config.js; none when null
  } cases[] = {
      {"dangling link out of the folder", "../outside.js"},
      {"dangling link", "missing.js"},
      {"link to a file", "real.js"},
      {"folder", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    s.Write("real.js", "module.exports = {};\n");
    const std::string config = s.Path("webpack.config.js");
    if (c.link != nullptr) {
      ASSERT_EQ(symlink(c.link, config.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    }
    RunResult r = s.Kr({"vue", "-w"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "webpack.config.js is already exist\n");
    EXPECT_EQ(s.Read("real.js"), "module.exports = {};\n");
    EXPECT_EQ(e2e::Mode(s.root() + "/outside.js"), -1);
    EXPECT_EQ(e2e::Mode(s.Path("missing.js")), -1);
    if (c.link != nullptr) {
      char target[256];
      ssize_t n = readlink(config.c_str(), target, sizeof target);
      EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), c.link);
    }
  }
}

// A user's word in a message is quoted so that the message stays one line
// and sends nothing to the terminal.
TEST(ShellTest, QuotesTheUsersWordsInMessages) {
  static const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"kr\"\n"},
      {{"a\"b"}, "unknown command \"a\\\"b\" for \"kr\"\n"},
      {{"a\nb\\"}, "unknown command \"a\\nb\\\\\" for \"kr\"\n"},
      {{"\x1b]0;x\a\x1b[2J\t"}, "unknown command \"\\x1b]0;x\\a\\x1b[2J\\t\" for \"kr\"\n"},
      {{"\xff\xc3", "x"}, "unknown command \"\\xff\\xc3\" for \"kr\"\n"},
      {{"ü\u202e"}, "unknown command \"ü\\u202e\" for \"kr\"\n"},
      {{"vue", "--webpack=a\nb"},
       "invalid argument \"a\\nb\" for \"-w, --webpack\" flag: parsing \"a\\nb\": invalid syntax\n"},
      {{"vue", "--help=\x1b[2J"},
       "invalid argument \"\\x1b[2J\" for \"-h, --help\" flag: parsing \"\\x1b[2J\": "
       "invalid syntax\n"},
  };
  Scratch s;
  for (const auto& c : cases) {
    RunResult r = s.Kr(c.args);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Error: " + c.out);
  }
}

// The first word of each line of a help section ("Available Commands:"):
// the command names.
std::vector<std::string> helpCommands(const std::string& help) {
  std::vector<std::string> out;
  size_t at = help.find("\nAvailable Commands:\n");
  if (at == std::string::npos) return out;
  std::istringstream in(help.substr(at + 1));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    out.push_back(name);
  }
  return out;
}

// The "--name" forms of the "Flags:" section of a help text.
std::vector<std::string> helpLongFlags(const std::string& help) {
  std::vector<std::string> out;
  size_t at = help.find("\nFlags:\n");
  if (at == std::string::npos) return out;
  std::istringstream in(help.substr(at + 1));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) {
    size_t dash = line.find("--");
    if (dash == std::string::npos) continue;
    out.push_back(line.substr(dash, line.find(' ', dash) - dash));
  }
  return out;
}

// What bash offers for words (the last one being completed) with the script
// kr prints, or "<error: ...>" when the script failed.
std::vector<std::string> bashOffers(const Scratch& s, std::vector<std::string> words) {
  std::vector<std::string> args{
      "bash", "--norc", "-c",
      "eval \"$(\"$1\" completion bash)\" && COMP_WORDS=(\"${@:2}\") && "
      "COMP_CWORD=$(($# - 2)) && _kr && printf '%s\\n' \"${COMPREPLY[@]}\"",
      "bash", KR_BINARY};
  args.insert(args.end(), words.begin(), words.end());
  e2e::RunOptions options;
  options.env["HOME"] = s.home();
  RunResult r = e2e::Run("/usr/bin/env", args, options);
  if (r.status != 0 || !r.err.empty()) return {"<error: " + r.err + ">"};
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(KrCompletionTest, ListedInHelp) {
  Scratch s;
  RunResult r = s.Kr({"--help"});
  EXPECT_NE(
      r.out.find("\n  completion  Generate the autocompletion script for the specified shell\n"),
      std::string::npos)
      << r.out;
  r = s.Kr({"completion"});
  EXPECT_NE(r.out.find("Available Commands:\n"
                       "  bash        Generate the autocompletion script for bash\n"
                       "  fish        Generate the autocompletion script for fish\n"
                       "  zsh         Generate the autocompletion script for zsh\n"),
            std::string::npos)
      << r.out;
}

// The bash script follows whatever tree kr has: at every command, bash
// offers the subcommands and the long flags its help lists.
TEST(KrCompletionTest, BashOffersWhatTheHelpLists) {
  Scratch s;
  std::vector<std::vector<std::string>> paths{{}};
  for (size_t i = 0; i < paths.size(); i++) {
    std::vector<std::string> args = paths[i];
    args.push_back("--help");
    std::string help = s.Kr(args).out;
    std::vector<std::string> words = {"kr"};
    words.insert(words.end(), paths[i].begin(), paths[i].end());
    std::string where = ::testing::PrintToString(words);

    std::vector<std::string> children = helpCommands(help);
    words.push_back("");
    EXPECT_EQ(bashOffers(s, words), children) << where;
    words.back() = "--";
    EXPECT_EQ(bashOffers(s, words), helpLongFlags(help)) << where;

    for (const auto& child : children) {
      if (child == "help") continue;  // its arguments are topics, not subcommands
      paths.push_back(paths[i]);
      paths.back().push_back(child);
    }
  }
  EXPECT_GE(paths.size(), 8u);  // the walk did reach the commands

  static const struct {
    std::vector<std::string> words;
    std::vector<std::string> want;
  } cases[] = {
      {{"kr", "j"}, {"json"}},
      {{"kr", "completion", "z"}, {"zsh"}},
      {{"kr", "rust", "-r", ""}, {"utsc"}},  // the values the flag offers
      {{"kr", "rust", "-r", "utsc", "-"}, {"--help", "--registry", "-h", "-r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bashOffers(s, c.words), c.want) << ::testing::PrintToString(c.words);
  }
}

TEST(KrCompletionTest, ZshAndFishScriptsParse) {
  Scratch s;
  for (const std::string shell : {"zsh", "fish"}) {
    RunResult r = s.Kr({"completion", shell});
    ASSERT_EQ(r.status, 0) << shell;
    s.Write("script." + shell, r.out);
    RunResult check = e2e::Run("/usr/bin/env", {shell, "-n", s.Path("script." + shell)});
    EXPECT_EQ(check.status, 0) << shell << ": " << check.err;
  }
}

}  // namespace
