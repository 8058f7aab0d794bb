#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace kr {

// The user's home directory, from $HOME. Fails with "$HOME is not defined"
// when it is unset or empty.
Result<std::string> HomeDir();

// kr's state directory, ~/.korvo; fails as HomeDir does.
Result<std::string> StateDir();

// Replaces the first "~" of path, wherever it stands, with the home
// directory. A path without "~" comes back unchanged (and needs no home).
Result<std::string> HomeExpand(const std::string& path);

// Creates dir and its missing parents with mode 0700 when a lookup says it
// does not exist. Anything else (it exists, whatever its kind, or the lookup
// failed for another reason) is left alone and counts as success.
Error EnsureDir(const std::string& dir);

// False only when a lookup of path reports that it does not exist.
bool IsExist(const std::string& path);

// The whole content of a file. Errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

// Everything left to read from fd, up to its end. A failure reads
// "read NAME: reason".
Result<std::string> ReadAll(int fd, const std::string& name);

// A file written in pieces that replaces path in one step: the pieces go to
// a temporary file beside the target, and Commit() renames it over the
// target, so a reader, or a crash, sees the old content or the new, never
// a mix. A symbolic link is followed and its final target is replaced. An
// existing file keeps its permission bits; a new one gets new_mode less the
// umask. Destroying an uncommitted file removes the temporary file and
// leaves the target as it was. Errors name path as given.
class AtomicFile {
 public:
  // Creates the temporary file. Fails with "open PATH: reason" when path
  // is a directory or its directory takes no new file.
  static Result<AtomicFile> Open(const std::string& path, mode_t new_mode = 0644);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends data to the temporary file ("write PATH: reason"). After a
  // failure the file takes nothing more and Commit() returns that failure.
  Error Write(std::string_view data);

  // Sets the mode, syncs the data to disk and renames the temporary file
  // over the target. On failure the temporary file is removed and the
  // target left as it was. Either way the file takes no more writes.
  Error Commit();

 private:
  AtomicFile(std::string path, std::string target, std::string tmp, int fd, mode_t mode);
  // Closes and removes the temporary file, if there still is one.
  void discard();

  std::string path_;
  std::string target_;
  std::string tmp_;
  int fd_ = -1;
  mode_t mode_ = 0;
  Error failure_;
};

// Replaces path's content with data, as an AtomicFile written in one piece.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode = 0644);

// Joins two slash-separated paths and cleans the result like the usual
// lexical path join: "a" + "b/../c" is "a/c"; an empty part is skipped.
std::string JoinPath(const std::string& a, const std::string& b);

// Lexically cleans a path: no "." elements, no "x/.." pairs, no doubled or
// trailing slashes; the empty path becomes ".".
std::string CleanPath(const std::string& path);

// The last element of the cleaned path: "docs/plan.md" is "plan.md", "/" is
// "/", the empty path ".".
std::string BaseName(const std::string& path);

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) and a newline, unless
// the message already ends in one, to standard error and exits with status 1.
// For the command layer only: packages return errors instead.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace kr
