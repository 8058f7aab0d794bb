#include <unistd.h>

#include <string>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_json/kr_json.h"

namespace cmd {

bool prettyStrFlag = false;

namespace {

// Everything piped into standard input. A terminal pipes nothing: reading
// it would wait for the user, who meant to give an argument instead.
kr::Result<std::string> readPipedInput() {
  if (::isatty(STDIN_FILENO)) return std::string();
  return kr::ReadAll(STDIN_FILENO, "/dev/stdin");
}

// `echo data.json | kr json pretty` pipes the name with its line break.
std::string dropLineBreak(std::string name) {
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
    if (!name.empty() && name.back() == '\r') name.pop_back();
  }
  return name;
}

void runPretty(cli::Command&, const std::vector<std::string>& args) {
  std::string input;
  bool piped = args.empty();
  if (!piped) {
    input = args[0];
  } else {
    auto data = readPipedInput();
    if (data.ok()) {
      input = std::move(*data);
    } else {
      println(data.error().message());
    }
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
  if (piped) input = dropLineBreak(std::move(input));
  if (kr::Error err = kr_json::PrettyJSONFile(input)) println(err.message());
}

}  // namespace

cli::Command jsonCmd{
    .use = "json",
    .short_desc = "a set of json tools",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(); },
};

cli::Command prettyCmd{
    .use = "pretty",
    .short_desc = "pretty json string or json file",
    .args = cli::MaximumNArgs(1),
    .flags = {cli::BoolFlag(&prettyStrFlag, "str", 's', false, "pretty json string")},
    .run = runPretty,
};

}  // namespace cmd
