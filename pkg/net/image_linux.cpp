// Linux's memory files: the module is loaded without touching a folder.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/net/image.h"

namespace net {

kr::Result<void*> OpenImageInMemory(std::string_view image, const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return kr::Error::FromErrno("memfd_create", name, errno);
  // The loader opens the file again by this name (so /proc must be there).
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  kr::Result<void*> handle = kr::Error();
  if (kr::Error err = WriteImage(fd, image, name)) {
    handle = err;
  } else {
    handle = DlopenImage(path, name);
  }
  // The loader keeps its own mapping of the file.
  ::close(fd);
  return handle;
}

}  // namespace net
