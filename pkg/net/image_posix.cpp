// Without memory files the module always goes through a temporary file.
#include <cerrno>

#include "pkg/net/image.h"

namespace net {

kr::Result<void*> OpenImageInMemory(std::string_view, const std::string& name) {
  return kr::Error("memfd_create " + name + ": not on this system", ENOSYS);
}

}  // namespace net
