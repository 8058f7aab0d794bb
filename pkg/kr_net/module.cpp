// The module's entry point: the program finds it by name with dlsym.
#include "pkg/kr_net/net.h"

extern "C" __attribute__((visibility("default"))) const kr_net::Functions* kr_net_functions() {
  static const kr_net::Functions functions{
      .http_do = &kr_net::HttpDo,
      .listen_page = &kr_net::ListenPage,
      .listen_for_code = &kr_net::ListenForCode,
  };
  return &functions;
}
