#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"

namespace kr {

// Data for a template: the value each "{{ .key }}" action inserts.
using S = std::map<std::string, std::string>;

// Expands a double-brace template. Text outside actions is copied unchanged;
// the only action is "{{ .key }}" (the spaces inside the braces optional),
// replaced by data's value under key. The whole text is checked before
// anything is expanded, so a broken template yields no output at all.
// Errors name the template and the 1-based line and byte column:
//   "template: NAME:L:C: unclosed action"
//   "template: NAME:L:C: unsupported action "...", want {{ .key }}"
//   "template: NAME:L:C: no value for key "key""
// An empty name is left out ("template: L:C: ...").
Result<std::string> ExpandTemplate(const std::string& name, std::string_view text, const S& data);

// One file of a set: its template text and the data the text refers to.
struct React {
  S State;
  std::string Render;

  // Expands Render with State and strips leading and trailing white space,
  // so the file starts with its first visible character and ends without a
  // newline. name only labels errors.
  Result<std::string> RenderToString(const std::string& name = "") const;
};

// A file set: relative path (may hold "/" for subdirectories) to its file.
using R = std::map<std::string, React>;

// Writes a file set into a directory that must not exist yet.
struct ReactWriter {
  std::string dir;
  R r;
  Printer* out = nullptr;  // receives one "=> path" line per file, when given

  // Refuses with "dir DIR already exists" when the folder the files would
  // go to (dir cleaned: "x/..", "./x/" and "x" are the same) is present in
  // any form, a dangling link included, or cannot be checked; then nothing
  // is written. Otherwise creates dir and each file's
  // parent directories (mode 0700) and writes the files (mode 0644) in path
  // order, announcing each before it is written. The first render or write
  // failure is returned; the files written before it stay.
  Error Write() const;
};

// ReactWriter{dir, r, &out}.Write().
Error Render(const std::string& dir, const R& r, Printer& out);

}  // namespace kr
