// Test helpers in macOS's own terms: its xattr functions take a position
// and options besides Linux's arguments, and ru_maxrss counts bytes.
#include <sys/xattr.h>

#include <cerrno>

#include "tests/support.h"

namespace support {

int SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0, 0) == 0 ? 0 : errno;
}

std::optional<std::string> GetXattr(const std::string& path, const std::string& name) {
  char buf[4096];
  ssize_t n = getxattr(path.c_str(), name.c_str(), buf, sizeof buf, 0, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

long MaxRssKb(const struct rusage& usage) { return usage.ru_maxrss / 1024; }

std::string MountNoSymFollow(const std::string&) { return "macOS has no nosymfollow mounts"; }

void Unmount(const std::string&) {}

}  // namespace support
