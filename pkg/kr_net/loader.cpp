// The program's side of the network package: each function loads the
// module kr-net.so, once, from the program's own folder, and calls its
// implementation there.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "pkg/kr/kr.h"
#include "pkg/kr_net/net.h"

namespace kr_net {

namespace {

// The folder of the running program, with links resolved, so that a link
// to kr on the PATH still finds the module beside the real file.
kr::Result<std::string> programDir() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1);
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return kr::Error("cannot find the kr program's path");
  char* real = ::realpath(raw.data(), nullptr);
  if (real == nullptr) return kr::Error::FromErrno("realpath", raw.data(), errno);
  path = real;
  ::free(real);
#else
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return kr::Error::FromErrno("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      path.assign(buf.data(), static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
#endif
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

kr::Result<const Functions*> load() {
  auto dir = programDir();
  if (!dir.ok()) return dir.error().Wrap("cannot load the network module: ");
  const std::string path = kr::JoinPath(*dir, kModuleName);
  // Never unloaded: the program may hold its objects to the end.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return kr::Error("cannot load the network module: " + std::string(why != nullptr ? why : path));
  }
  using Entry = const Functions* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntryPoint));
  const Functions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr || functions->abi != kAbi) {
    return kr::Error("cannot load the network module: " + path + " does not belong to this kr; rebuild it");
  }
  return functions;
}

const kr::Result<const Functions*>& module() {
  static const kr::Result<const Functions*> loaded = load();
  return loaded;
}

}  // namespace

kr::Result<kr::HttpResponse> HttpDo(const kr::HttpRequest& request) {
  const auto& m = module();
  if (!m.ok()) {
    return kr::Error(request.method + " " + kr::WithoutUserInfo(request.url) + ": " + m.error().message());
  }
  return (*m)->http_do(request);
}

kr::Result<std::unique_ptr<PageServer>> ListenPage(const std::string& port, const std::string& reload_path) {
  const auto& m = module();
  if (!m.ok()) return m.error();
  return (*m)->listen_page(port, reload_path);
}

kr::Result<std::unique_ptr<CodeReceiver>> ListenForCode(int port, const std::string& path,
                                                       const std::string& state) {
  const auto& m = module();
  if (!m.ok()) return m.error();
  return (*m)->listen_for_code(port, path, state);
}

}  // namespace kr_net
