#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/kr/error.h"
#include "pkg/kr/http.h"

// The parts of kr that talk on the network: an HTTP client (libcurl) and
// two small local servers (libmicrohttpd, see server.h). Those libraries bring about forty
// shared libraries with them, whose loading would cost every run of kr,
// network or not, some twenty milliseconds. So the kr program does not link
// this package: it carries it inside itself as a loadable module and loads
// it the first time one of these functions is called (see loader.cpp). A
// module that cannot be loaded is an ordinary error of the call.
namespace net {

// Sends one request over HTTP or HTTPS and returns whatever status the
// server answered with; only a failure to get a whole answer is an error,
// worded "METHOD URL: reason" with the URL shown without user information.
// Certificates are verified against the system store. The usual proxy
// variables (https_proxy, http_proxy, all_proxy, no_proxy, in either case)
// are honoured, except that a loopback host never goes through a proxy.
// Redirects are not followed. The request's limits hold: a connection not
// made in time, or an exchange where nothing moves for too long, fails with
// "METHOD URL: timed out after N s"; an answer beyond its size limit with
// "METHOD URL: the answer is larger than 64 MiB".
kr::Result<kr::HttpResponse> HttpDo(const kr::HttpRequest& request);

// A page served over HTTP: every request, whatever its method or path,
// gets the page with status 200 and type text/html; request bodies are
// read and dropped.
class PageServer {
 public:
  virtual ~PageServer() = default;

  // The port it listens on: the kernel's choice when asked for port 0.
  virtual int Port() const = 0;

  // Serves page from now on. version names its content for the reload
  // channel (see ListenPage).
  virtual void SetPage(std::string page, std::string version) = 0;

  // Serves until SIGINT or SIGTERM, which count as success; then lets the
  // answers in progress finish and stops.
  virtual kr::Error Serve() = 0;
};

// Listens on every address at port (a decimal number, 0..65535; 0 lets
// the kernel pick) and serves an empty page until SetPage. From this call
// until the server is gone, SIGINT and SIGTERM are blocked in the calling
// thread and so in every thread it starts; Serve takes them.
//
// With a reload_path, that one path is the reload channel instead of the
// page: a request for it carrying the query "v=VERSION" is answered
// "reload" as soon as the page's version differs from VERSION, and is
// otherwise held, costing no thread, for up to half a minute and then
// answered with an empty body (ask again).
//
// Fails when port is not such a number or cannot be bound:
// "listen tcp :8000: bind: Address already in use".
kr::Result<std::unique_ptr<PageServer>> ListenPage(const std::string& port, const std::string& reload_path);

// The receiving end of an OAuth consent in the browser: listeners on this
// machine's loopback addresses waiting for the browser's redirect.
class CodeReceiver {
 public:
  virtual ~CodeReceiver() = default;

  // What the browser's redirect brought: a code on consent, or the
  // "error" parameter (printable ASCII, at most 100 bytes, never empty)
  // when the user refused, and then no code.
  struct Redirect {
    std::string code;
    std::string error;
  };

  // Blocks until a redirect with the right state arrives, for at most
  // limit; then fails with "no redirect within N s" and code() ETIMEDOUT.
  // Only the first such redirect counts. It is left unanswered (for up to
  // ten minutes) so that the browser can be told how the sign-in ended:
  // call Finish. Call at most once.
  virtual kr::Result<Redirect> Wait(std::chrono::seconds limit) = 0;

  // Answers the redirect Wait returned with status and text, a plain-text
  // page for the person at the browser, then shuts the listeners down.
  virtual void Finish(int status, const std::string& text) = 0;
};

// Listens on 127.0.0.1:port, and on [::1]:port where this machine has IPv6
// loopback, for GET requests of path. A request whose "state" parameter is
// not state is answered 400, another path 404. Idle and slow connections
// hold up nobody and are closed after a while. Fails when a port cannot be
// bound: "listen tcp 127.0.0.1:3000: bind: Address already in use".
kr::Result<std::unique_ptr<CodeReceiver>> ListenForCode(int port, const std::string& path,
                                                       const std::string& state);

// What the module hands the program: the functions above. The program only
// ever loads the module built with it, from its own bytes, so the two always
// agree on these signatures.
struct Functions {
  kr::Result<kr::HttpResponse> (*http_do)(const kr::HttpRequest&);
  kr::Result<std::unique_ptr<PageServer>> (*listen_page)(const std::string&, const std::string&);
  kr::Result<std::unique_ptr<CodeReceiver>> (*listen_for_code)(int, const std::string&, const std::string&);
};

// The C name of the module's one entry point, which returns a pointer to its
// Functions.
inline constexpr const char* kEntryPoint = "kr_net_functions";

}  // namespace net
