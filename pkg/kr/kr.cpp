/*
 * Finds the home and state directories, creates directories, cleans path strings and writes log
 * lines. StateDir and HomeExpand both start from HomeDir and pass its error on, while JoinPath and
 * BaseName lean on CleanPath, which works on text and never consults the disk. Failing system
 * calls become an Error through FromErrno, which carries both the reason and the errno value.
 */
#include "pkg/kr/kr.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace kr {

Error Error::FromErrno(const std::string& op, const std::string& path, int err) {
  std::string msg = op;
  if (!path.empty()) msg += (msg.empty() ? "" : " ") + path;
  if (!msg.empty()) msg += ": ";
  return Error(msg + std::strerror(err), err);
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty value must fail too: JoinPath would skip it, and StateDir would give ".korvo"
  // relative to the working directory.
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

Result<std::string> StateDir() {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return JoinPath(*home, ".korvo");
}

Result<std::string> HomeExpand(const std::string& path) {
  size_t tilde = path.find('~');
  if (tilde == std::string::npos) return path;
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  // Only the one character is swapped and the result is not cleaned, so with home "/home/u" the
  // path "a/~/b~" becomes "a//home/u/b~".
  std::string out = path;
  out.replace(tilde, 1, *home);
  return out;
}

namespace {

// Creates dir and every missing parent, as `mkdir -p` does.
Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  // Trailing slashes are skipped so that the parent is a real one: for "/x/y//" end drops to 4,
  // the slash is found at 2, and the recursion gets "/x". A slash at 0 ends it, since the root
  // needs no creating.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') end--;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // A racing creator, or a trailing "/." style name, may have made it.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, err);
  }
  return Error();
}

}  // namespace

Error EnsureDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return mkdirAll(dir, 0700);
  return Error();
}

Error EnsureDirOnly(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return Error();
  // EEXIST means another creator got in between the lookup and this call, which counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("mkdir", dir, errno);
  return Error();
}

bool IsExist(const std::string& path) {
  struct stat st;
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

bool IsExistNoFollow(const std::string& path) {
  struct stat st;
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // Removes the element before it, if there is one to remove. Otherwise a relative path keeps
    // it, so "a/../../b" gives "../b", while a rooted path drops it, so "/../x" gives "/x".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(const std::string& path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return clean;
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole name is kept.
  return clean.substr(clean.rfind('/') + 1);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Two empty parts give an empty string, not the "." that CleanPath would return.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

void Log(const std::string& message) {
  // What went to standard output before stays before this line.
  std::fflush(stdout);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// std::exit flushes stdio and runs static destructors, but not those of objects still on the
// callers' stacks.
void Fatal(const std::string& message) {
  Log(message);
  std::exit(1);
}

}  // namespace kr
