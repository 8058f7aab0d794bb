// Test helpers in Linux's own calls.
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "tests/support.h"

namespace support {

int SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  // Flags of 0 create the attribute or replace an existing value.
  return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

std::optional<std::string> GetXattr(const std::string& path, const std::string& name) {
  // A value over 4096 bytes fails with ERANGE and so reads as nullopt, like a missing attribute.
  char buf[4096];
  ssize_t n = getxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  // Built from the returned length, since a value has no terminating NUL and may contain some.
  return std::string(buf, static_cast<size_t>(n));
}

long MaxRssKb(const struct rusage& usage) { return usage.ru_maxrss; }

std::string MountNoSymFollow(const std::string& path) {
  if (mount("kr-test", path.c_str(), "tmpfs", MS_NOSYMFOLLOW, nullptr) == 0) return "";
  return std::string("cannot mount a nosymfollow tmpfs here: ") + std::strerror(errno);
}

// MNT_DETACH takes the mount out of the tree even while files in it are open.
void Unmount(const std::string& path) { umount2(path.c_str(), MNT_DETACH); }

}  // namespace support
