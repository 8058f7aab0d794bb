// The file layer's system calls on Linux.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/kr/file_platform.h"

namespace kr::platform {

int OpenFolder(const char* path) { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

int OpenUnnamed(int dirfd) {
  // LinkUnnamed reaches the file through /proc/self/fd.
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  if (!linkable) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int LinkUnnamed(int fd, int dirfd, const char* name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dirfd, name, AT_SYMLINK_FOLLOW);
}

int ExchangeNames(int dirfd, const char* a, const char* b) {
  return ::renameat2(dirfd, a, dirfd, b, RENAME_EXCHANGE);
}

int SyncFile(int fd) { return ::fsync(fd); }

// Blocks for holes and for the part past the end alike; the length stays.
int ReserveSpace(int fd, off_t size) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); }

std::string StoredName(int, const std::string& name, int) { return name; }

}  // namespace kr::platform
