#include "pkg/net/image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace net {

namespace {

kr::Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kr::Error::FromErrno("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return kr::Error();
}

kr::Result<void*> dlopenPath(const std::string& path, const std::string& name) {
  // RTLD_LOCAL: the module's copies of kr's own code stay its own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return kr::Error("dlopen " + name + ": " + (why != nullptr ? why : path + ": failed"));
  }
  return handle;
}

kr::Result<void*> openFromMemory(std::string_view image, const std::string& name) {
#if defined(__linux__)
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return kr::Error::FromErrno("memfd_create", name, errno);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  kr::Result<void*> handle = kr::Error();
  if (kr::Error err = writeAll(fd, image, name)) {
    handle = err;
  } else {
    handle = dlopenPath(path, name);
  }
  // The loader keeps its own mapping of the file.
  ::close(fd);
  return handle;
#else
  (void)image;
  return kr::Error("memfd_create " + name + ": not on this system");
#endif
}

kr::Result<void*> openFromTemporaryFile(std::string_view image, const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (base.back() != '/') base += '/';
  std::string pattern = base + "kr-net.XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  // A folder of our own (0700): nobody else can put another file in the
  // place of ours between writing and loading it.
  if (::mkdtemp(dir.data()) == nullptr) return kr::Error::FromErrno("mkdtemp", pattern, errno);
  const std::string folder = dir.data();
  const std::string path = folder + "/" + name;
  kr::Result<void*> handle = kr::Error();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) {
    handle = kr::Error::FromErrno("open", path, errno);
  } else {
    kr::Error err = writeAll(fd, image, path);
    if (::close(fd) != 0 && !err) err = kr::Error::FromErrno("close", path, errno);
    handle = err ? kr::Result<void*>(err) : dlopenPath(path, name);
    ::unlink(path.c_str());
  }
  ::rmdir(folder.c_str());
  return handle;
}

}  // namespace

kr::Result<void*> OpenImage(std::string_view image, const std::string& name, ImageFile where) {
  return where == ImageFile::kMemory ? openFromMemory(image, name) : openFromTemporaryFile(image, name);
}

}  // namespace net
