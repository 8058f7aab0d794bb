#include <cstdlib>

#include "cmd/cmd.h"
#include "pkg/kr_github/github_proxy.h"

namespace cmd {

namespace {

// The whole command line arrives as one argument. kr ends as the command
// did: a script that runs `kr gh` sees the command's failure.
void runGh(cli::Command&, const std::vector<std::string>& args) {
  int status = 0;
  // A terminal shows the command's output as it comes (a clone's progress);
  // anything else gets it collected, as one piece.
  kr::Error err = kr_github::ParseCommandLine(args[0]).proxyCmd(Out(), Out().terminal(), &status);
  if (!err) return;
  printlnErr(err.message());
  std::exit(status);
}

}  // namespace

cli::Command ghCmd{
    .use = "gh [cmd]",
    .short_desc = "gh",
    .long_desc = "Run a shell command line whose last word is a GitHub address, with that\n"
                 "address routed through the download proxy " +
                 std::string(kr_github::kProxyPrefix) +
                 ".\n\n"
                 "The whole line is one argument: quote it. It is split at its last space,\n"
                 "the proxy address is put in front of the last word, and the line is run\n"
                 "with sh -c in the working folder after a \"run =>\" line shows it.\n"
                 "The command's output is printed when it ends, or as it comes when\n"
                 "standard output is a terminal. kr exits with the command's status\n"
                 "(128+N when signal N ended it); a failure also prints \"exit status N\"\n"
                 "on standard error.",
    .example = "kr gh 'git clone https://github.com/user/repo'\n"
               "# run =>  git clone https://ghproxy.com/https://github.com/user/repo",
    .args = cli::ExactArgs(1),
    .run = runGh,
};

}  // namespace cmd
