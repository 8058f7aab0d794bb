#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_trim/kr_trim.h"

namespace cmd {

std::string t;

namespace {

void runTrim(cli::Command& c, const std::vector<std::string>& args) {
  if (t.empty()) {
    c.Help(Out());
    return;
  }
  bool unknown_type = false;
  kr::Error err = kr::EditFile(args[0], [&](std::string content) -> kr::Result<std::string> {
    if (t == "block") return kr_trim::TrimBlockComment(content);
    if (t == "inline") return kr_trim::TrimInlineComment(content);
    // The type words are case-sensitive; anything else is a request for
    // help, and the file is left alone.
    unknown_type = true;
    return kr::Error("unknown type");
  });
  if (unknown_type) {
    c.Help(Out());
    return;
  }
  if (err) exitWithError(err);
}

}  // namespace

cli::Command trimCmd{
    .use = "trim [file]",
    .short_desc = "Trim file inline comment or block comment",
    .args = cli::ExactArgs(1),
    .flags = {cli::StringFlag(&t, "type", 't', "", "inline or block", {"inline", "block"})},
    .run = runTrim,
};

}  // namespace cmd
