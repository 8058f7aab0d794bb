#include "pkg/net/image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "pkg/kr/kr.h"

namespace net {

kr::Error WriteImage(int fd, std::string_view bytes, const std::string& path) {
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

kr::Result<void*> DlopenImage(const std::string& path, const std::string& name) {
  // RTLD_LOCAL: the module's copies of kr's own code stay its own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return kr::Error("dlopen " + name + ": " + (why != nullptr ? why : path + ": failed"));
  }
  return handle;
}

kr::Result<void*> OpenImageIn(const std::string& place, std::string_view image, const std::string& name) {
  std::string pattern = place;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "kr-net.XXXXXX";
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
    kr::Error err = WriteImage(fd, image, path);
    if (::close(fd) != 0 && !err) err = kr::Error::FromErrno("close", path, errno);
    handle = err ? kr::Result<void*>(err) : DlopenImage(path, name);
    ::unlink(path.c_str());
  }
  ::rmdir(folder.c_str());
  return handle;
}

std::vector<std::string> TemporaryPlaces() {
  std::vector<std::string> places;
  auto add = [&places](std::string place) {
    while (place.size() > 1 && place.back() == '/') place.pop_back();
    if (!place.empty() && std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  if (const char* tmp = std::getenv("TMPDIR")) add(tmp);
  add("/tmp");
  if (auto state = kr::StateDir(); state.ok()) add(*state);
  return places;
}

kr::Result<void*> OpenImageInOneOf(const std::vector<std::string>& places, std::string_view image,
                                   const std::string& name) {
  if (places.empty()) return kr::Error("no folder for a temporary file");
  std::string tried;
  kr::Error last;
  for (const std::string& place : places) {
    kr::Result<void*> handle = OpenImageIn(place, image, name);
    if (handle.ok()) return handle;
    last = handle.error();
    tried += (tried.empty() ? "" : "; ") + last.message();
  }
  return kr::Error(tried, last.code());
}

kr::Result<void*> OpenImage(std::string_view image, const std::string& name, const std::vector<std::string>& places) {
  kr::Result<void*> handle = OpenImageInMemory(image, name);
  if (handle.ok()) return handle;
  const kr::Error memory = handle.error();
  handle = OpenImageInOneOf(places, image, name);
  if (handle.ok() || memory.code() == ENOSYS) return handle;
  return kr::Error(memory.message() + "; " + handle.error().message(), handle.error().code());
}

}  // namespace net
