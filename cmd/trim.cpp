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
  auto content = kr::ReadFile(args[0]);
  if (!content.ok()) exitWithError(content.error());
  std::string result;
  if (t == "block") {
    result = kr_trim::TrimBlockComment(*content);
  } else if (t == "inline") {
    result = kr_trim::TrimInlineComment(*content);
  } else {
    // The type words are case-sensitive; anything else is a request for help.
    c.Help(Out());
    return;
  }
  if (kr::Error err = kr::WriteFileAtomic(args[0], result)) exitWithError(err);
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
