// The module's entry point: the program finds it by name with dlsym.
#include "pkg/net/net.h"

extern "C" __attribute__((visibility("default"))) const net::Functions* kr_net_functions() {
  static const net::Functions functions{
      .http_do = &net::HttpDo,
      .listen_page = &net::ListenPage,
      .listen_for_code = &net::ListenForCode,
  };
  return &functions;
}
