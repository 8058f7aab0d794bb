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

constexpr char kNoInput[] = "please specify filename or json string";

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
    // A failed write to standard output is reported once, as such.
    stopOnWriteError();
    if (err) exitWithError(err);
    if (!wrote) exitWithError(kr::Error(kNoInput));
    println("");
    return;
  }
  std::string input;
  if (!args.empty()) {
    input = args[0];
  } else if (piped) {
    auto data = kr::ReadAll(STDIN_FILENO, "standard input", kMaxPipedName);
    if (!data.ok()) exitWithError(data.error());
    input = dropLineBreak(std::move(*data));
  }
  if (input.empty()) exitWithError(kr::Error(kNoInput));
  if (prettyStrFlag) {
    auto pretty = kr_json::PrettyJSON(input);
    if (!pretty.ok()) exitWithError(pretty.error());
    println(*pretty);
    return;
  }
  if (kr::Error err = kr_json::PrettyJSONFile(input)) exitWithError(err);
}

}  // namespace

cli::Command jsonCmd{
    .use = "json",
    .short_desc = "a set of json tools",
    .long_desc = "A set of json tools.\n"
                 "\n"
                 "pretty re-indents a JSON text, or a JSON file in place.",
    .example = "kr json pretty data.json\n"
               "kr json pretty -s '{\"a\":[1,2]}'",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(Out()); },
};

cli::Command prettyCmd{
    .use = "pretty",
    .short_desc = "pretty json string or json file",
    .long_desc =
        "Re-indent JSON with two spaces per level. Only the white space between\n"
        "tokens changes: key order, the text of numbers and string escapes stay\n"
        "exactly as written.\n"
        "\n"
        "Without -s the argument, or the one line piped in, names a file, which is\n"
        "rewritten in place (its mode, owner and links kept) and nothing is\n"
        "printed. With -s the argument, or everything piped in, is the JSON text,\n"
        "and the result is printed on standard output.\n"
        "\n"
        "Invalid JSON is reported on standard error with its byte offset, the file\n"
        "is left untouched, and the exit status is 1; so is a missing input.",
    .example = "kr json pretty data.json                 # rewrites data.json\n"
               "echo data.json | kr json pretty          # the same, name piped\n"
               "kr json pretty -s '{\"a\":[1,2]}'          # prints the result\n"
               "curl -s \"$API_URL\" | kr json pretty -s   # the whole response",
    .args = cli::MaximumNArgs(1),
    .flags = {cli::BoolFlag(&prettyStrFlag, "str", 's', false, "pretty json string")},
    .run = runPretty,
};

}  // namespace cmd
