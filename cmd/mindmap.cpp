/*
 * Turns one Markdown file into a mindmap page, which is either written to the working folder or
 * served over HTTP. The flags fill three globals, and runMindmap reads them to pick the path: an
 * empty port means write, any other value means serve. Both paths share the same early steps, so a
 * bad flag combination, a failed offline template or an unreadable file ends the run before
 * anything is written or served.
 */
#include <cstdio>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_mindmap/mindmap.h"

namespace cmd {

// A string rather than a number, so that "not given" (empty) differs from "0", which asks for any
// free port.
std::string port;
bool watch = false;
bool offline = false;

namespace {

void runMindmap(cli::Command& c, const std::vector<std::string>& args) {
  if (args.empty()) {
    c.Help(Out());
    return;
  }
  if (watch && port.empty()) {
    exitWithError(kr::Error("--watch needs --port: only a served page can reload itself"));
  }
  // Stays empty without --offline, and Serve is handed it in that state too.
  std::string offline_template;
  if (offline) {
    auto made = kr_mindmap::OfflineTemplate();
    if (!made.ok()) exitWithError(made.error());
    offline_template = std::move(*made);
  }
  auto markdown = kr::ReadFile(args[0]);
  if (!markdown.ok()) exitWithError(markdown.error());
  if (!port.empty()) {
    // The text is moved, not copied, so markdown must not be used after this; the branch returns
    // before the code below that reads it.
    kr_mindmap::ServeOptions options{.port = port,
                                     .markdown_path = args[0],
                                     .markdown = std::move(*markdown),
                                     .watch = watch,
                                     .offline_template = std::move(offline_template)};
    // Printed once the port is bound, so the address shown is served, and
    // is the kernel's choice for port 0.
    kr::Error err = kr_mindmap::Serve(options, [](int bound) {
      println("open => http://localhost:" + std::to_string(bound));
      // Serve keeps running after this callback, so without the flush the address could sit in the
      // buffer while the page is already being served.
      Out().Flush();
    });
    if (err) kr::Fatal(err.message());
    return;
  }
  std::string page =
      offline ? kr_mindmap::OfflineMindmap(*markdown, offline_template) : kr_mindmap::Mindmap(*markdown);
  // Only the last part of the path is kept, so a/plan.md and b/plan.md both give plan.md.html in
  // the working folder.
  if (kr::Error err = kr::WriteFileAtomic(kr::BaseName(args[0]) + ".html", page, 0644)) {
    exitWithError(err);
  }
}

}  // namespace

// Sets no argument rule of its own; runMindmap handles the empty list by showing the help.
cli::Command mindmapCmd{
    .use = "mindmap [md-file]",
    .short_desc = "Generate a mindmap from markdown",
    .long_desc =
        "Generate a mindmap from markdown\n"
        "\n"
        "Headings and list items of the Markdown file become the branches of a\n"
        "Markmap page. Without -p the page is written into the working folder as\n"
        "the file's name plus .html (docs/plan.md gives plan.md.html), and\n"
        "nothing is printed. With -p PORT nothing is written: the page is served\n"
        "at that port on every network interface (0: any free port) until Ctrl-C,\n"
        "and -w makes open pages reload when the file changes. The page loads its\n"
        "scripts from cdn.jsdelivr.net and shows the outline as plain lists when\n"
        "they cannot be loaded; with -o (--offline) it carries every script, style\n"
        "sheet and font itself and needs no network at all.\n"
        "\n"
        "A file that cannot be read or written is reported on standard error\n"
        "with exit status 1. Without a file this help is shown.",
    .example = "kr mindmap docs/plan.md        # writes plan.md.html\n"
               "kr mindmap -p 8000 plan.md     # open => http://localhost:8000\n"
               "kr mindmap -p 0 -w plan.md     # any free port; pages follow each save\n"
               "kr mindmap --offline plan.md   # a page that draws with no network",
    .flags = {cli::WithoutFiles(cli::StringFlag(&port, "port", 'p', "", "port to serve on")),
              cli::BoolFlag(&watch, "watch", 'w', false, "reload open pages when the file changes (with --port)"),
              cli::BoolFlag(&offline, "offline", 'o', false, "put the libraries into the page: it needs no network")},
    .run = runMindmap,
};

}  // namespace cmd
