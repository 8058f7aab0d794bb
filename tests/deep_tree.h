#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Trees deeper than a path may be long: made one name at a time, each
// relative to its parent, and removed by moving each directory's
// subdirectories up beside it first, which takes time in proportion to the
// size of the tree whatever its depth (rm -rf takes the square of it).
namespace deep_tree {

// Writes content to dir/rel, making rel's directories as needed.
inline void Write(const std::string& dir, const std::string& rel, const std::string& content) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  for (;;) {
    if (fd < 0) throw std::runtime_error("deep_tree: open below " + dir);
    size_t slash = rel.find('/', start);
    const std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::close(fd);
      if (file < 0 || ::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("deep_tree: write " + name);
      }
      ::close(file);
      return;
    }
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    start = slash + 1;
  }
}

// A new empty directory for a deep tree: in memory (/dev/shm) where there
// is such a file system, since removing many directories from a disk that
// discards freed blocks takes milliseconds each; else in the temporary
// directory.
inline std::string MakeRoot() {
  struct stat st;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0
                         ? "/dev/shm"
                         : tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string path = base + "/kr-deep-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("deep_tree: mkdtemp in " + base);
  return path;
}

// n copies of name joined by "/".
inline std::string Repeat(const std::string& name, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += (i ? "/" : "") + name;
  return out;
}

// Removes the directory path and everything below it.
inline void Remove(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  int top = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  std::vector<std::string> left = {path.substr(slash + 1)};
  for (int moved = 0; !left.empty();) {
    const std::string name = left.back();
    left.pop_back();
    int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    std::vector<std::pair<std::string, bool>> entries;  // name, whether a directory
    while (d != nullptr) {
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string entry = e->d_name;
      if (entry != "." && entry != "..") entries.emplace_back(entry, e->d_type == DT_DIR);
    }
    for (const auto& [entry, dir] : entries) {
      if (!dir) {
        ::unlinkat(fd, entry.c_str(), 0);
        continue;
      }
      const std::string up = ".deep-tree-" + std::to_string(moved++);
      if (::renameat(fd, entry.c_str(), top, up.c_str()) == 0) left.push_back(up);
    }
    if (d != nullptr) ::closedir(d);
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
  }
  ::close(top);
}

}  // namespace deep_tree
