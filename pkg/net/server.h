#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/kr/error.h"

// The one small HTTP server behind kr's local listeners (the mindmap page
// and the OAuth redirect). It is event-driven: each listening socket has
// one thread that waits on all of that socket's connections at once, so
// clients that send slowly, or not at all, cost a socket each and hold up
// nobody; one more thread wakes the requests held too long. Request bodies
// are read and thrown away as they arrive; no request can make the server
// keep more than a few kilobytes for it.
//
// Where a request's body ends is never guessed: a request with two
// different Content-Length values, or with both Transfer-Encoding and
// Content-Length, is answered 400 and a transfer coding other than chunked
// 501, each at once with a one-line plain-text body, and the connection is
// closed. A chunked body is not read at all: its request is answered at
// once (the handler may not Hold it) and the connection closed.
namespace net {

// One request, once its whole body has gone by.
struct Request {
  std::string method;  // as sent: "GET", "PROPFIND", "get"
  std::string path;    // the target without its query, percent-escapes undone
  // The query's parameters, decoded, in the order sent.
  std::vector<std::pair<std::string, std::string>> params;
  // Tells this request from every other one of the server's, also when it
  // is asked again after a Hold.
  uint64_t id = 0;
  // True when a Hold is no longer allowed: the request has been held for
  // hold_limit, or the server is stopping.
  bool must_answer = false;

  // The first value of the query parameter name, if present.
  std::optional<std::string> Param(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::shared_ptr<const std::string> body;  // null: empty
  std::vector<std::pair<std::string, std::string>> headers;
};

// A handler's way of saying "not yet": the request waits, costing no
// thread, until Server::Wake asks the handler again.
struct Hold {};

using Answer = std::variant<Reply, Hold>;

// Called for every request on the thread of the socket it came in on,
// under the server's lock: never two calls at once, so a handler needs no
// lock against itself, but it must not block, and must not call Wake or
// Stop.
using Handler = std::function<Answer(const Request&)>;

struct ServerOptions {
  // A connection that sends nothing and is sent nothing for this long is
  // closed.
  std::chrono::seconds idle_limit{15};
  // A held request is asked again with must_answer after this long.
  std::chrono::seconds hold_limit{30};
  // At most this many connections at once; more wait in the kernel's
  // backlog. Lowered to what the process may open.
  unsigned max_connections = 2000;
};

// A listening TCP socket on host (a numeric address; "::" also takes IPv4
// clients where the system allows) and port (0: the kernel picks). Taken
// ports fail rather than share: "bind: Address already in use". A failed
// system call keeps its errno as the error's code(): EAFNOSUPPORT from
// "socket: ..." says the system has no such address family.
kr::Result<int> ListenSocket(const std::string& host, int port);

// The port a listening socket is bound to.
int SocketPort(int fd);

class Server {
 public:
  // Serves every socket in sockets (taking them over, even on failure)
  // with handler, on a thread of its own, until Stop.
  static kr::Result<std::unique_ptr<Server>> Start(std::vector<int> sockets, Handler handler,
                                                   ServerOptions options = {});

  virtual ~Server() = default;

  // Asks the handler again about every held request. From any thread.
  virtual void Wake() = 0;

  // Stops taking connections, lets the answers in progress go out (held
  // requests are asked to answer now), waits a little for them, then
  // closes everything. Called by the destructor too.
  virtual void Stop() = 0;
};

}  // namespace net
