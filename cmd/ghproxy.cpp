#include "cmd/cmd.h"
#include "pkg/kr_github/github_proxy.h"

namespace cmd {

namespace {

// The whole command line arrives as one argument. A failing command is
// reported by its exit status only, and is not a failure of kr itself.
void runGh(cli::Command&, const std::vector<std::string>& args) {
  if (kr::Error err = kr_github::ParseCommandLine(args[0]).proxyCmd(Out())) println(err.message());
}

}  // namespace

cli::Command ghCmd{
    .use = "gh [cmd]",
    .short_desc = "gh",
    .args = cli::ExactArgs(1),
    .run = runGh,
};

}  // namespace cmd
