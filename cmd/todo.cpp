#include <chrono>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_todo/kr_todo.h"

namespace cmd {

std::string filter;

namespace {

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
  kr::Printer& out = Out();
  kr_todo::Todo todo = kr_todo::New(std::move(tags), out);

  auto count = todo.SearchDir(".", filter);
  if (!count.ok()) {
    // What is found in the files goes to a terminal as text, never as
    // commands to it.
    out.Print("search error: " + kr_todo::Shown(count.error().message(), out.terminal()) + "\n");
  }
  todo.Print();
  stopOnWriteError();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  out.Print("cost-time: " + std::to_string(elapsed.count()) + "ms [search " + std::to_string(count.ok() ? *count : 0) +
            " files].👏\n");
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
