// The file layer's system calls where a system has no file of its own, and
// in the portable build: plain POSIX, every speed-up answered EOPNOTSUPP.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/kr/file_platform.h"

namespace kr::platform {

namespace {

int unsupported() {
  errno = EOPNOTSUPP;
  return -1;
}

}  // namespace

int OpenFolder(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int OpenUnnamed(int) { return unsupported(); }
int LinkUnnamed(int, int, const char*) { return unsupported(); }
int ExchangeNames(int, const char*, const char*) { return unsupported(); }
int SyncFile(int fd) { return ::fsync(fd); }
int ReserveSpace(int, off_t) { return unsupported(); }
std::string StoredName(int, const std::string& name, int) { return name; }

}  // namespace kr::platform
