// The program's side of the network package: kr carries the module's bytes
// (assembled in from the build's stripped module) and each function loads
// them, once, on first use, and calls the implementation there.
#include <dlfcn.h>

#include <string>
#include <string_view>

#include "pkg/net/image.h"
#include "pkg/net/net.h"

// The module image, read-only data of the program, put there by
// embed_posix.cpp (ELF) or embed_darwin.cpp (Mach-O): [net_image,
// net_image_end).
extern "C" const char net_image[];
extern "C" const char net_image_end[];

namespace net {

namespace {

kr::Result<const Functions*> load() {
  const std::string_view image(net_image, static_cast<size_t>(net_image_end - net_image));
  kr::Result<void*> handle = OpenImage(image, "kr-net.so", TemporaryPlaces());
  if (!handle.ok()) return handle.error().Wrap("cannot load the network module: ");
  using Entry = const Functions* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(*handle, kEntryPoint));
  if (entry == nullptr) return kr::Error("cannot load the network module: it has no entry point");
  return entry();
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

}  // namespace net
