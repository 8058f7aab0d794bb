#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cmd/cmd.h"
#include "pkg/kr/process.h"
#include "pkg/kr_bundle/kr_bundle.h"

namespace cmd {

std::string bName;
std::string bPlatform;
std::string bFrom;

namespace {

void runBundle(cli::Command&, const std::vector<std::string>& args) {
  bFrom = args[0];
  kr_bundle::Bundle b = kr_bundle::New(bFrom, bName, bPlatform, Out());
  // The note that a build is running is for a person watching a terminal;
  // a log or a pipe gets only the lines on standard output.
  kr::Printer note(stderr);
  kr::Error err = b.Run(Out(), note.terminal() ? &note : nullptr);
  if (int sig = kr::StopSignal()) {
    // Stopped by a signal: end the way the signal would have ended kr, now
    // that go build has stopped too.
    Out().Flush();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
  }
  // A failed bundle is reported, but the run still counts as done.
  if (err) println("bundle error: " + err.message());
}

}  // namespace

cli::Command bundleCmd{
    .use = "bundle [dir]",
    .short_desc = "bundle a single executable app",
    .args = cli::ExactArgs(1),
    .flags = {cli::StringFlag(&bName, "name", 'n', "bee", "app name"),
              cli::StringFlag(&bPlatform, "platform", 'p', "", "platform / linux, darwin, windows",
                              {"linux", "darwin", "windows"})},
    .run = runBundle,
};

}  // namespace cmd
