#include "cmd/cmd.h"
#include "pkg/kr_scaffold/scaffold_nodejs.h"

namespace cmd {

cli::Command nodeCmd{
    .use = "node",
    .short_desc = "node",
    .run = [](cli::Command& c, const std::vector<std::string>&) { c.Help(Out()); },
};

namespace {

void runInit(cli::Command&, const std::vector<std::string>& args) {
  kr_scaffold::ScaffoldError failed = kr_scaffold::CreateNodeScaffold(args[0], Out());
  if (failed.step == kr_scaffold::ScaffoldError::kFiles) {
    // A refused or half-written workspace is reported without ending the
    // line, and the run still counts as done.
    Out().Print("error with: " + failed.err.message());
    return;
  }
  if (failed) exitWithError(failed.err);
}

}  // namespace

cli::Command initCmd{
    .use = "init [proj]",
    .short_desc = "init node project",
    .args = cli::ExactArgs(1),
    .run = runInit,
};

}  // namespace cmd
