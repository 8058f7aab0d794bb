#include <cstdio>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_mindmap/mindmap.h"

namespace cmd {

std::string port;

namespace {

void runMindmap(cli::Command& c, const std::vector<std::string>& args) {
  if (args.empty()) {
    c.Help();
    return;
  }
  auto markdown = kr::ReadFile(args[0]);
  if (!markdown.ok()) exitWithError(markdown.error());
  std::string page = kr_mindmap::Mindmap(*markdown);
  if (!port.empty()) {
    println("open => http://localhost:" + port);
    Out().Flush();
    if (kr::Error err = kr_mindmap::Serve(page, port)) kr::Fatal(err.message());
    return;
  }
  if (kr::Error err = kr::WriteFileAtomic(kr::BaseName(args[0]) + ".html", page, 0644)) {
    exitWithError(err);
  }
}

}  // namespace

cli::Command mindmapCmd{
    .use = "mindmap [md-file]",
    .short_desc = "Generate a mindmap from markdown",
    .long_desc = "Generate a mindmap from markdown",
    .flags = {cli::StringFlag(&port, "port", 'p', "", "port to serve on")},
    .run = runMindmap,
};

}  // namespace cmd
