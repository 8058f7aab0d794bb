#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"
#include "pkg/kr_todo/read.h"
#include "pkg/kr_todo/scan.h"

namespace re2 {
class RE2;
}

namespace kr_todo {

// One finding.
struct Item {
  std::string F;  // "/abs/path/file.go:12"; the path is empty when it cannot be made absolute
  std::string T;  // the highlighted marker name, a space, the title
};

// One marker kind.
struct Tag {
  // Matched against one line at a time (without its "\n"); the group named
  // "Title" is the finding's text.
  std::shared_ptr<const re2::RE2> Tag;
  std::vector<int> Color;      // SGR codes of the marker name: {37, 102} is white on bright green
  std::vector<Item> Contains;  // findings, guarded by Todo::mu
};

// How a search runs; what it finds is the same whatever these say.
struct Tuning {
  ReadImpl read = DefaultRead();
  ScanImpl scan = DefaultScan();
  unsigned workers = 0;       // threads that read and search; 0: one per hardware thread
  size_t batch = FileReader::kBatch;  // files a worker takes at a time (at most kBatch)
  size_t walk_ahead = 1024;   // files found but not yet searched, at most
  size_t buffer = FileReader::kBuffer;  // a longer file is searched in pieces
  // Directories are listed in batches (getdents64, on Linux) instead of
  // with readdir, which stats each directory first; where the build has no
  // batch read (macOS, the portable build) readdir all the same.
  bool getdents = true;
};

struct Todo {
  std::vector<std::string> IncludeFiles;  // extensions with their leading "."
  std::vector<std::string> ExcludeDirs;   // directory base names skipped at any depth
  std::map<std::string, Tag> Tags;        // by marker name
  std::mutex mu;                          // guards every Tag's Contains
  Tuning Tune;
  // Receives everything this package prints. On a terminal, control
  // characters in what comes from the files (titles, paths, error messages)
  // are shown as "\x1b" and the like instead of sent as they are; marker
  // names are coloured where it takes colour.
  kr::Printer* Out = nullptr;
  // Receives the error lines ("error: ...", "search file#..."), with
  // control characters shown as text where it is a terminal; Out when null.
  kr::Printer* Err = nullptr;
  // The files SearchDir could not search, and reported.
  int Unsearched = 0;

  // The files below dir to search, in walk order: each directory's entries
  // sorted bytewise, depth first. Symbolic links are never followed into
  // directories. The paths start with dir ("." gives "a/b.go"). Each
  // directory is opened from its parent, so that no depth is too deep. A
  // directory that cannot be read prints "error: ..." and ends the walk
  // with that error.
  kr::Result<std::vector<std::string>> glob(const std::string& dir);

  // Appends file's findings to Tags, in line order. filter, when not empty,
  // limits the search to the marker whose name is its upper-case form.
  // Fails only when the file cannot be read, or is not a regular file.
  kr::Error SearchFile(const std::string& file, const std::string& filter);

  // Searches every file of glob(dir) while the walk goes on, on a pool of
  // Tune.workers threads; each marker's findings come out in walk order. A
  // file that cannot be read, or is not a regular file, prints
  // "search file#FILE error: ..." and still counts. Returns the number of
  // files searched. A failed walk commits no finding.
  kr::Result<int> SearchDir(const std::string& dir, const std::string& filter);

  // Prints, for each named marker that has a Tag (all markers when names is
  // empty: TODO, FIXME, ISSUE first, then the others by name), a header line,
  // one "T: F" line per finding and an empty line. Stops early once Out
  // has failed to write.
  void Print(const std::vector<std::string>& names = {});

 private:
  void report(const std::string& line);
};

// A Todo searching .go, .js and .ts files outside node_modules and venv,
// printing findings to out and errors to err (out when null).
Todo New(std::map<std::string, Tag> tags, kr::Printer& out, kr::Printer* err = nullptr);

// The pattern of a line comment that starts with marker and a colon:
// "(?m)^\s*\/\/\s*TODO\s*:\s*(?P<Title>.*)$" for "TODO".
std::string MarkerPattern(const std::string& marker);

// Compiles pattern so that "." matches any byte but "\n": a title need not
// be valid UTF-8. Fails with RE2's message on a bad pattern.
kr::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& pattern);

// name wrapped in the SGR sequence of codes and a reset when color is
// set, or name alone.
std::string Highlight(const std::string& name, const std::vector<int>& codes, bool color);

// text with its control characters shown, for a terminal: C0 controls but
// tab, DEL, and C1 controls (as UTF-8, or as stray bytes 0x80-0x9f) become
// "\x1b" and the like; everything else, including bytes that are not
// UTF-8, is kept.
std::string Visible(std::string_view text);

// text as it goes to a reader: Visible(text) for a terminal, else as it is.
std::string Shown(std::string_view text, bool terminal);

}  // namespace kr_todo
