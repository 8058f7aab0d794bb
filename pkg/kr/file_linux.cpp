// The file layer's system calls on Linux.
#if defined(__linux__)

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/kr/file_platform.h"

namespace kr::platform {

namespace {

// What the portable build answers for the Linux-only speed-ups.
int unsupported() {
  errno = EOPNOTSUPP;
  return -1;
}

}  // namespace

int OpenFolder(const char* path) { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

int OpenUnnamed([[maybe_unused]] int dirfd) {
#if defined(O_TMPFILE) && !defined(KR_PORTABLE)
  // linkat() later reaches the file through /proc/self/fd.
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  if (linkable) return ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  return unsupported();
}

int LinkUnnamed(int fd, int dirfd, const char* name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dirfd, name, AT_SYMLINK_FOLLOW);
}

int ExchangeNames([[maybe_unused]] int dirfd, [[maybe_unused]] const char* a, [[maybe_unused]] const char* b) {
#if defined(RENAME_EXCHANGE) && !defined(KR_PORTABLE)
  return ::renameat2(dirfd, a, dirfd, b, RENAME_EXCHANGE);
#else
  return unsupported();
#endif
}

int SyncFile(int fd) { return ::fsync(fd); }

int ReserveSpace([[maybe_unused]] int fd, [[maybe_unused]] off_t size) {
#if !defined(KR_PORTABLE)
  // Blocks for holes and for the part past the end alike; the length stays.
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
#else
  return unsupported();
#endif
}

bool IsPseudoFile(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

ssize_t ListAttrs(int fd, char* buf, size_t n) { return ::flistxattr(fd, buf, n); }
ssize_t GetAttr(int fd, const char* name, void* buf, size_t n) { return ::fgetxattr(fd, name, buf, n); }
int SetAttr(int fd, const char* name, const void* value, size_t n) { return ::fsetxattr(fd, name, value, n, 0); }
int RemoveAttr(int fd, const char* name) { return ::fremovexattr(fd, name); }

// POSIX ACLs are extended attributes here, and there are no file flags a
// new file could miss.
bool HasMetadataBeyondAttrs(int, const struct stat&) { return false; }

std::string StoredName(int, const std::string& name, int) { return name; }

}  // namespace kr::platform

#endif  // __linux__
