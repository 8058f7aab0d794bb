#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/kr/error.h"
#include "pkg/kr/file.h"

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

// As EnsureDir, but creates dir alone, never a missing parent: then it
// fails ("mkdir DIR: No such file or directory") and nothing is made.
Error EnsureDirOnly(const std::string& dir);

// False only when a lookup of path reports that it does not exist.
bool IsExist(const std::string& path);

// As IsExist, but a symbolic link counts by itself, dangling or not, so a
// check made before creating path never lets the write land where the link
// points.
bool IsExistNoFollow(const std::string& path);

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
// the message already ends in one, to standard error. For the command layer
// only: packages return errors instead.
void Log(const std::string& message);

// Log, then exit with status 1.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace kr
