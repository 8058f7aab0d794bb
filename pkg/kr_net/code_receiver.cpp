#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/kr_net/listener.h"
#include "pkg/kr_net/net.h"

namespace kr_net {

namespace {

// Whether this machine has an IPv6 loopback address to listen on.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The reason a bind to host:port fails, found by trying it once more.
kr::Error bindError(int family, const std::string& shown, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return kr::Error::FromErrno("listen tcp", shown, errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int err = 0;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = errno;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = errno;
  }
  ::close(fd);
  if (err != 0) return kr::Error::FromErrno("listen tcp", shown, err);
  return kr::Error("listen tcp " + shown + ": cannot listen");
}

struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::string shown;  // "127.0.0.1:3000"
  std::thread thread;
  std::unique_ptr<std::atomic<bool>> done = std::make_unique<std::atomic<bool>>(false);
};

class Receiver : public CodeReceiver {
 public:
  explicit Receiver(std::string state) : state_(std::move(state)) {}

  ~Receiver() override { shutdown(); }

  // Binds every address before anything is served, so that a taken port
  // fails the whole start.
  kr::Error Listen(int port, const std::string& path) {
    // Loopback only: the redirect comes from this machine's browser, and
    // nobody else should be able to hand the flow a code.
    struct Address {
      const char* host;
      int family;
      std::string shown;
    };
    std::vector<Address> addresses = {{"127.0.0.1", AF_INET, "127.0.0.1:" + std::to_string(port)}};
    if (haveIPv6Loopback()) addresses.push_back({"::1", AF_INET6, "[::1]:" + std::to_string(port)});

    for (const auto& a : addresses) {
      Listener l{std::make_unique<httplib::Server>(), a.shown, {}};
      // Without SO_REUSEPORT, so that a port another program listens on is
      // an error here rather than a silently shared port.
      l.server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      });
      // One request per connection: an idle browser connection must not
      // hold up the shutdown.
      l.server->set_keep_alive_max_count(1);
      l.server->Get(path, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
      if (!l.server->bind_to_port(a.host, port)) return bindError(a.family, a.shown, port);
      listeners_.push_back(std::move(l));
    }
    for (auto& l : listeners_) {
      l.thread = std::thread([this, &l] {
        bool ok = l.server->listen_after_bind();
        *l.done = true;
        std::lock_guard<std::mutex> lock(mu_);
        if (!ok && !stopping_ && !failure_) {
          failure_ = kr::Error("listen tcp " + l.shown + ": the listener stopped");
          cv_.notify_all();
        }
      });
    }
    return kr::Error();
  }

  kr::Result<std::string> Wait() override {
    std::optional<std::string> code;
    std::optional<kr::Error> failure;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return code_.has_value() || failure_.has_value(); });
      code = code_;
      failure = failure_;
      taken_ = true;
      stopping_ = true;
      cv_.notify_all();
    }
    shutdown();
    if (!code) return *failure;
    return *code;
  }

 private:
  // A handler offers the code and waits until the flow has taken it, so
  // that the browser is told of success only once it is true.
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("state") != state_) {
      res.status = 400;
      res.set_content("Invalid state.", "text/plain");
      return;
    }
    std::string code = req.get_param_value("code");
    std::unique_lock<std::mutex> lock(mu_);
    if (code_ || taken_) {
      // Only the first redirect is used; a repeated one (a reload) must not
      // keep the flow from shutting the listener down.
      res.status = 409;
      res.set_content("The authorization was already received.", "text/plain");
      return;
    }
    code_ = std::move(code);
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_; });
    res.set_content("Success! You can close this window now.", "text/plain");
  }

  // Stops the listeners; a handler in progress finishes its answer first.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      taken_ = true;
      cv_.notify_all();
    }
    for (auto& l : listeners_) {
      if (!l.thread.joinable()) continue;
      StopListener(*l.server, *l.done);
      l.thread.join();
    }
  }

  const std::string state_;
  std::vector<Listener> listeners_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> code_;
  bool taken_ = false;
  bool stopping_ = false;
  std::optional<kr::Error> failure_;
};

}  // namespace

kr::Result<std::unique_ptr<CodeReceiver>> ListenForCode(int port, const std::string& path,
                                                       const std::string& state) {
  auto receiver = std::make_unique<Receiver>(state);
  if (auto err = receiver->Listen(port, path)) return err;
  return std::unique_ptr<CodeReceiver>(std::move(receiver));
}

}  // namespace kr_net
