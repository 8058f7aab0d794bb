#include <cctype>
#include <chrono>
#include <cstdlib>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_todo/kr_todo.h"

namespace cmd {

std::string filter;

namespace {

// The markers of todo that word names, in any letter case.
size_t tagsNamed(const kr_todo::Todo& todo, const std::string& word) {
  std::string upper = word;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return todo.Tags.count(upper);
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
  kr::Printer& out = Out();
  kr_todo::Todo todo = kr_todo::New(std::move(tags), out, &Err());
  // A filter that names no marker finds nothing, which is no failure; but
  // the user should know why the groups are empty.
  if (!filter.empty() && tagsNamed(todo, filter) == 0) {
    printlnErr("unknown filter " + kr::Quote(filter) + ": use todo, fixme or issue");
  }

  auto count = todo.SearchDir(".", filter);
  if (!count.ok()) {
    // What is found in the files goes to a terminal as text, never as
    // commands to it.
    printlnErr("search error: " + kr_todo::Shown(count.error().message(), Err().terminal()));
  }
  todo.Print();
  stopOnWriteError();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  out.Print("cost-time: " + std::to_string(elapsed.count()) + "ms [search " + std::to_string(count.ok() ? *count : 0) +
            " files].👏\n");
  // The findings and the count stand; the run still failed to look
  // everywhere.
  if (!count.ok() || todo.Unsearched > 0) std::exit(1);
}

}  // namespace

cli::Command todoCmd{
    .use = "todo",
    .short_desc = "todo",
    .long_desc =
        "List the TODO, FIXME and ISSUE line comments of the source tree under the\n"
        "working folder, grouped by marker, then the time taken and the number of\n"
        "files searched. A finding is a line that starts, after blanks, with //,\n"
        "the marker in capitals and a colon; the rest of the line is its title.\n"
        "\n"
        "Only .go, .js and .ts files are searched; folders named node_modules or\n"
        "venv are skipped. Files are only read. Marker names are coloured on a\n"
        "terminal unless NO_COLOR is set or TERM is dumb.\n"
        "\n"
        "-f keeps one marker (todo, fixme or issue, any letter case); another\n"
        "word finds nothing and says so on standard error. A file or folder that\n"
        "cannot be read is reported on standard error, and the exit status is\n"
        "then 1.",
    .example = "kr todo              # all three markers\n"
               "kr todo -f fixme     # only FIXME findings",
    .flags = {cli::StringFlag(&filter, "filter", 'f', "", "filter [todo|issue|fixme]",
                              {"todo", "fixme", "issue"})},
    .run = runTodo,
};

}  // namespace cmd
