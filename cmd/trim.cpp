#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_trim/kr_trim.h"

namespace cmd {

std::string t;

namespace {

// Without a type, or with one it does not know, trim shows its help and
// touches nothing; the line on standard error says why the help came.
void runTrim(cli::Command& c, const std::vector<std::string>& args) {
  if (t.empty()) {
    c.Help(Out());
    printlnErr("missing --type: use inline or block");
    return;
  }
  bool unknown_type = false;
  kr::Error err = kr::EditFile(args[0], [&](std::string content) -> kr::Result<std::string> {
    if (t == "block") return kr_trim::TrimBlockComment(content);
    if (t == "inline") return kr_trim::TrimInlineComment(content);
    // The type words are case-sensitive; with another one the file is read
    // but left alone.
    unknown_type = true;
    return kr::Error("unknown type");
  });
  if (unknown_type) {
    c.Help(Out());
    printlnErr("unknown type " + kr::Quote(t) + ": use inline or block");
    return;
  }
  if (err) exitWithError(err);
}

}  // namespace

cli::Command trimCmd{
    .use = "trim [file]",
    .short_desc = "Trim file inline comment or block comment",
    .long_desc =
        "Trim file inline comment or block comment: strip comments from a source\n"
        "file, rewriting it in place.\n"
        "\n"
        "-t inline removes every // comment, from the // to the end of its line\n"
        "(the line break stays); -t block removes every /* ... */ comment, line\n"
        "breaks inside it included. Everything else is kept byte for byte, and\n"
        "the file keeps its mode, owner and links. The removal is textual: a //\n"
        "inside a string is removed too.\n"
        "\n"
        "Nothing is printed on success. Without -t, or with another type (case\n"
        "matters), this help is shown, the reason is printed on standard error\n"
        "and the file is left alone. A file that cannot be read or written is\n"
        "reported on standard error with exit status 1.",
    .example = "kr trim -t inline main.go\n"
               "kr trim -t block lib.js",
    .args = cli::ExactArgs(1),
    .flags = {cli::StringFlag(&t, "type", 't', "", "inline or block", {"inline", "block"})},
    .run = runTrim,
};

}  // namespace cmd
