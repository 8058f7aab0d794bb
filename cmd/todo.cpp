#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_todo/kr_todo.h"

namespace cmd {

std::string filter;

namespace {

// Ends the run when standard output could not be written (a full disk, a
// closed descriptor): one line on standard error and status 1. A reader
// that went away (a broken pipe, as `kr todo | head -1` makes) is no
// failure worth a word.
void checkOutput(kr::Error err) {
  int flush_errno = std::fflush(stdout) != 0 ? errno : 0;
  if (!err && flush_errno != 0) err = kr::Error(std::string("write error: ") + std::strerror(flush_errno));
  if (!err && std::ferror(stdout)) err = kr::Error(std::string("write error: ") + std::strerror(EIO));
  if (!err) return;
  if (flush_errno != EPIPE && err.message() != std::string("write error: ") + std::strerror(EPIPE)) {
    std::fprintf(stderr, "kr: %s\n", err.message().c_str());
  }
  std::_Exit(1);
}

void runTodo(cli::Command&, const std::vector<std::string>&) {
  const auto start = std::chrono::steady_clock::now();
  struct Marker {
    const char* name;
    std::vector<int> color;
  };
  const Marker markers[] = {
      {"TODO", {37, 102}},   // white on bright green
      {"FIXME", {37, 101}},  // white on bright red
      {"ISSUE", {37, 103}},  // white on bright yellow
  };
  std::map<std::string, kr_todo::Tag> tags;
  for (const Marker& m : markers) {
    auto re = kr_todo::Compile(kr_todo::MarkerPattern(m.name));
    if (!re.ok()) kr::Fatal(re.error().message());
    tags[m.name] = kr_todo::Tag{.Tag = *re, .Color = m.color};
  }
  kr_todo::Todo todo = kr_todo::New(std::move(tags));
  // What is found in the files goes to a terminal as text, never as
  // commands to it.
  todo.ShowControls = ::isatty(STDOUT_FILENO) != 0;

  auto count = todo.SearchDir(".", filter);
  if (!count.ok()) {
    const std::string message = count.error().message();
    todo.Emit("search error: " + (todo.ShowControls ? kr_todo::Visible(message) : message) + "\n");
  }
  if (todo.Print()) checkOutput(todo.WriteError);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  todo.Emit("cost-time: " + std::to_string(elapsed.count()) + "ms [search " + std::to_string(count.ok() ? *count : 0) +
            " files].👏\n");
  checkOutput(todo.WriteError);
}

}  // namespace

cli::Command todoCmd{
    .use = "todo",
    .short_desc = "todo",
    .flags = {cli::StringFlag(&filter, "filter", 'f', "", "filter [todo|issue|fixme]",
                              {"todo", "fixme", "issue"})},
    .run = runTodo,
};

}  // namespace cmd
