#include "cmd/cmd.h"
#include "pkg/kr_bundle/kr_bundle.h"

namespace cmd {

std::string bName;
std::string bPlatform;
std::string bFrom;

namespace {

void runBundle(cli::Command&, const std::vector<std::string>& args) {
  bFrom = args[0];
  kr_bundle::Bundle b = kr_bundle::New(bFrom, bName, bPlatform);
  // A failed bundle is reported, but the run still counts as done.
  if (kr::Error err = b.Run()) println("bundle error: " + err.message());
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
