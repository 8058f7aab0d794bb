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
  kr::Printer& err = Err();
  kr::Error failed = b.Run(Out(), err.terminal() ? &err : nullptr, &err);
  if (int sig = kr::StopSignal()) {
    // Stopped by a signal: end the way the signal would have ended kr, now
    // that go build has stopped too.
    Out().Flush();
    kr::EndBySignal(sig);
  }
  if (failed) exitWithError(failed.Wrap("bundle error: "));
}

}  // namespace

cli::Command bundleCmd{
    .use = "bundle [dir]",
    .short_desc = "bundle a single executable app",
    .long_desc =
        "Bundle a single executable app: turn a folder of static web files (a\n"
        "front-end build, say) into one web-server executable. kr writes a small\n"
        "Go program NAME.go that embeds the folder, compiles it with go build for\n"
        "PLATFORM (darwin unless -p says otherwise) and the machine's processor,\n"
        "and deletes the source. The executable NAME (NAME.exe for windows)\n"
        "lands in the working folder; run it with -port to choose its port\n"
        "(8080 by default).\n"
        "\n"
        "The folder must lie inside the working folder (dist, ./dist and dist/\n"
        "are the same). It needs Go as go on the PATH. A failure is reported on\n"
        "standard error as \"bundle error: ...\" with exit status 1: a folder that\n"
        "is missing, outside or a file, an existing NAME.go, or a NAME that is\n"
        "not an earlier executable are refused before anything is written; when\n"
        "go build fails, its own messages come first and NAME.go is kept.",
    .example = "kr bundle dist                       # ./bee for macOS\n"
               "kr bundle web/out -n site -p linux   # ./site for Linux\n"
               "./site -port 9000",
    .args = cli::ExactArgs(1),
    .flags = {cli::StringFlag(&bName, "name", 'n', "bee", "app name"),
              cli::StringFlag(&bPlatform, "platform", 'p', "darwin", "platform / linux, darwin, windows",
                              {"linux", "darwin", "windows"})},
    .run = runBundle,
};

}  // namespace cmd
