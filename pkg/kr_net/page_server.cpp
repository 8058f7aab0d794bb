#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "pkg/kr_net/listener.h"
#include "pkg/kr_net/net.h"

namespace kr_net {

namespace {

// -1 unless port is a decimal number from 0 to 65535.
int parsePort(const std::string& port) {
  if (port.empty() || port.size() > 5) return -1;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : -1;
}

// The library's own options set SO_REUSEPORT, with which a second server
// binds a port that another one already listens on and silently shares
// its traffic. SO_REUSEADDR alone still lets a restart reuse a port whose
// old connections linger, but a taken port fails.
void socketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // One IPv6 socket on "::" also takes IPv4 clients; on an IPv4 socket
  // this fails harmlessly.
  int no = 0;
  setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
}

// Binds the wildcard address, leaving errno set on failure.
bool bindAll(httplib::Server& server, int port) {
  errno = 0;
  if (server.bind_to_port("::", port)) return true;
  if (errno == EADDRINUSE || errno == EACCES) return false;
  // A system without IPv6 still has IPv4.
  errno = 0;
  return server.bind_to_port("0.0.0.0", port);
}

}  // namespace

kr::Error ServePage(const std::string& page, const std::string& port) {
  std::string where = "listen tcp :" + port + ": ";
  int number = parsePort(port);
  if (number < 0) return kr::Error(where + "invalid port");

  httplib::Server server;
  server.set_socket_options(socketOptions);
  // Stopping waits for idle kept-alive connections, which a browser leaves
  // open: keep them short so that Ctrl-C ends the server at once.
  server.set_keep_alive_timeout(1);
  // Every request gets the page. The methods with routes go through them,
  // so that a request body is read off the connection before the answer
  // and a kept-alive connection stays in step; the rest (TRACE, CONNECT)
  // carry no body and are answered before routing.
  auto answer = [&page](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(page, "text/html; charset=utf-8");
  };
  const std::string any = ".*";
  server.Get(any, answer).Post(any, answer).Put(any, answer).Patch(any, answer);
  server.Delete(any, answer).Options(any, answer);
  server.set_pre_routing_handler([answer](const httplib::Request& req, httplib::Response& res) {
    static const char* const routed[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const char* method : routed) {
      if (req.method == method) return httplib::Server::HandlerResponse::Unhandled;
    }
    answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // SIGINT and SIGTERM are taken by one waiting thread, which stops the
  // listener; every other thread, including the library's workers, is
  // started with them blocked.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  // A client that hangs up mid-answer must not end the server.
  signal(SIGPIPE, SIG_IGN);

  if (!bindAll(server, number)) {
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return kr::Error(where + "bind: " + (err != 0 ? std::strerror(err) : "failed"));
  }

  std::atomic<bool> stopped{false}, listenerDone{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stopped = true;
    StopListener(server, listenerDone);
  });
  bool served = server.listen_after_bind();
  listenerDone = true;
  bool signalled = stopped;
  if (!signalled) {
    // The listener broke down by itself: wake the waiter to let it end.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!served && !signalled) return kr::Error(where + "accept failed");
  return kr::Error();
}

}  // namespace kr_net
