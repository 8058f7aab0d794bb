// What macOS's file systems hold beyond content, as the file layer asks.
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "pkg/kr/file_platform.h"

namespace kr::platform {

// devfs has only devices, which are refused anyway.
bool IsPseudoFile(int) { return false; }

ssize_t ListAttrs(int fd, char* buf, size_t n) { return ::flistxattr(fd, buf, n, 0); }
ssize_t GetAttr(int fd, const char* name, void* buf, size_t n) { return ::fgetxattr(fd, name, buf, n, 0, 0); }
int SetAttr(int fd, const char* name, const void* value, size_t n) {
  return ::fsetxattr(fd, name, value, n, 0, 0);
}
int RemoveAttr(int fd, const char* name) { return ::fremovexattr(fd, name, 0); }

// File flags (uchg, hidden, ...) and ACLs are not extended attributes here.
bool HasMetadataBeyondAttrs(int fd, const struct stat& st) {
  if (st.st_flags != 0) return true;
  if (acl_t acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED)) {
    ::acl_free(acl);
    return true;
  }
  return false;
}

}  // namespace kr::platform
