// The file layer's system calls on systems without a file of their own:
// plain POSIX, with every speed-up answered EOPNOTSUPP.
#if !defined(__linux__) && !defined(__APPLE__)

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
bool IsPseudoFile(int) { return false; }
ssize_t ListAttrs(int, char*, size_t) { return unsupported(); }
ssize_t GetAttr(int, const char*, void*, size_t) { return unsupported(); }
int SetAttr(int, const char*, const void*, size_t) { return unsupported(); }
int RemoveAttr(int, const char*) { return unsupported(); }
bool HasMetadataBeyondAttrs(int, const struct stat&) { return false; }
std::string StoredName(int, const std::string& name, int) { return name; }

}  // namespace kr::platform

#endif
