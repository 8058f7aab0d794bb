#pragma once

#include <memory>
#include <string>

#include "pkg/kr/error.h"
#include "pkg/kr/http.h"

// The parts of kr that talk on the network: an HTTP client (libcurl) and
// two small local servers (cpp-httplib). Those libraries bring about forty
// shared libraries with them, whose loading would cost every run of kr,
// network or not, some twenty milliseconds. So the kr program does not link
// this package: it carries it inside itself as a loadable module and loads
// it the first time one of these functions is called (see loader.cpp). A
// module that cannot be loaded is an ordinary error of the call.
namespace kr_net {

// Sends one request over HTTP or HTTPS and returns whatever status the
// server answered with; only a failure to get an answer at all is an error,
// worded "METHOD URL: reason". Certificates are verified against the system
// store. The usual proxy variables (https_proxy, http_proxy, all_proxy,
// no_proxy, in either case) are honoured, except that a loopback host never
// goes through a proxy. Redirects are not followed. There is no overall time
// limit: a server that accepts and never answers keeps the caller waiting.
kr::Result<kr::HttpResponse> HttpDo(const kr::HttpRequest& request);

// Answers every request on every address at port with page (text/html,
// status 200) until SIGINT or SIGTERM, which count as success. Fails when
// port is not a number in 0..65535, when the port cannot be bound (another
// listener holds it) or when the listener breaks down:
// "listen tcp :8000: bind: Address already in use".
kr::Error ServePage(const std::string& page, const std::string& port);

// The receiving end of an OAuth consent in the browser: listeners on this
// machine's loopback addresses waiting for the browser's redirect.
class CodeReceiver {
 public:
  virtual ~CodeReceiver() = default;

  // Blocks until a redirect with the right state brings its "code"
  // parameter, or a listener fails. Only the first such redirect counts;
  // it is answered once the code has been taken, and the listeners are shut
  // down before this returns. Call at most once.
  virtual kr::Result<std::string> Wait() = 0;
};

// Listens on 127.0.0.1:port, and on [::1]:port where this machine has IPv6
// loopback, for GET requests of path. A request whose "state" parameter is
// not state is answered 400. Fails when a port cannot be bound:
// "listen tcp 127.0.0.1:3000: Address already in use".
kr::Result<std::unique_ptr<CodeReceiver>> ListenForCode(int port, const std::string& path,
                                                       const std::string& state);

// What the module hands the program: the functions above. The program only
// ever loads the module built with it, from its own bytes, so the two always
// agree on these signatures.
struct Functions {
  kr::Result<kr::HttpResponse> (*http_do)(const kr::HttpRequest&);
  kr::Error (*serve_page)(const std::string&, const std::string&);
  kr::Result<std::unique_ptr<CodeReceiver>> (*listen_for_code)(int, const std::string&, const std::string&);
};

// The C name of the module's one entry point, which returns a pointer to its
// Functions.
inline constexpr const char* kEntryPoint = "kr_net_functions";

}  // namespace kr_net
