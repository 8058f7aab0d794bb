// What Linux's file systems hold beyond content, as the file layer asks.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include "pkg/kr/file_platform.h"

namespace kr::platform {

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

}  // namespace kr::platform
