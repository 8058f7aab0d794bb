#include <limits.h>
#include <unistd.h>

#include <string>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_json/kr_json.h"

namespace cmd {

bool prettyStrFlag = false;

namespace {

// The longest text a file name piped in can be: a path and its line break.
constexpr size_t kMaxPipedName = PATH_MAX;

// `echo data.json | kr json pretty` pipes the name with its line break.
std::string dropLineBreak(std::string name) {
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
    if (!name.empty() && name.back() == '\r') name.pop_back();
  }
  return name;
}

void runPretty(cli::Command&, const std::vector<std::string>& args) {
  // A terminal pipes nothing: reading it would wait for the user, who meant
  // to give an argument instead.
  const bool piped = args.empty() && !::isatty(STDIN_FILENO);
  if (piped && prettyStrFlag) {
    // Piped JSON can be huge: it goes through in pieces, never held twice.
    bool wrote = false;
    kr::Error err = kr_json::PrettyJSONStream(STDIN_FILENO, "standard input", [&](std::string_view piece) {
      wrote = true;
      return writeOut(piece);
    });
    if (err) {
      println(err.message());
    } else if (wrote) {
      println("");
    } else {
      println("please specify filename or json string");
    }
    return;
  }
  std::string input;
  if (!args.empty()) {
    input = args[0];
  } else if (piped) {
    auto data = kr::ReadAll(STDIN_FILENO, "standard input", kMaxPipedName);
    if (!data.ok()) {
      println(data.error().message());
      return;
    }
    input = dropLineBreak(std::move(*data));
  }
  if (input.empty()) {
    println("please specify filename or json string");
    return;
  }
  if (prettyStrFlag) {
    auto pretty = kr_json::PrettyJSON(input);
    println(pretty.ok() ? *pretty : pretty.error().message());
    return;
  }
  if (kr::Error err = kr_json::PrettyJSONFile(input)) println(err.message());
}

}  // namespace

cli::Command jsonCmd{
    .use = "json",
    .short_desc = "a set of json tools",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(Out()); },
};

cli::Command prettyCmd{
    .use = "pretty",
    .short_desc = "pretty json string or json file",
    .args = cli::MaximumNArgs(1),
    .flags = {cli::BoolFlag(&prettyStrFlag, "str", 's', false, "pretty json string")},
    .run = runPretty,
};

}  // namespace cmd
