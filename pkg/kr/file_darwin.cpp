// The file layer's system calls on macOS.
#include <fcntl.h>
#include <stdio.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/kr/file_platform.h"

namespace kr::platform {

int OpenFolder(const char* path) {
#if defined(O_SEARCH)
  int fd = ::open(path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EINVAL) return fd;
#endif
  return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// There are no unnamed files: a named one is made instead.
int OpenUnnamed(int) {
  errno = EOPNOTSUPP;
  return -1;
}

int LinkUnnamed(int, int, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

int ExchangeNames(int dirfd, const char* a, const char* b) {
  int rc = ::renameatx_np(dirfd, a, dirfd, b, RENAME_SWAP);
  // File systems that cannot swap say so in more than one way.
  if (rc != 0 && (errno == ENOTSUP || errno == EINVAL)) errno = EOPNOTSUPP;
  return rc;
}

// fsync() leaves the data in the drive's cache here; F_FULLFSYNC flushes
// it, where the file system can.
int SyncFile(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd);
}

int ReserveSpace(int fd, off_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (size <= st.st_size) return 0;
  fstore_t store = {F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, size - st.st_size, 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
  store.fst_flags = F_ALLOCATEALL;
  if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
  if (errno == ENOTSUP || errno == EINVAL) errno = EOPNOTSUPP;
  return -1;
}

// The kernel knows the name as stored: a volume that ignores case or
// normalises names finds "Todo.go" for "todo.go", and the rewrite keeps
// "Todo.go". Used for a file of one name only, so a stored name in the same
// folder that leads to the same file is that name.
std::string StoredName(int dirfd, const std::string& name, int fd) {
  char path[MAXPATHLEN];
  if (::fcntl(fd, F_GETPATH, path) != 0) return name;
  std::string stored(path);
  size_t slash = stored.rfind('/');
  if (slash != std::string::npos) stored.erase(0, slash + 1);
  if (stored.empty() || stored == name) return name;
  struct stat by_name, by_fd;
  if (::fstatat(dirfd, stored.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &by_fd) != 0 ||
      by_name.st_dev != by_fd.st_dev || by_name.st_ino != by_fd.st_ino) {
    return name;
  }
  return stored;
}

}  // namespace kr::platform
