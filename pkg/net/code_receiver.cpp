#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/net/net.h"
#include "pkg/net/server.h"

namespace net {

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

// A page of text; the outcome of a sign-in may quote the token endpoint,
// and a browser must not take that for HTML.
Reply plain(int status, const std::string& body) {
  return Reply{.status = status,
               .content_type = "text/plain; charset=utf-8",
               .body = std::make_shared<const std::string>(body),
               .headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}};
}

// The "error" parameter as it may be shown: printable ASCII only, short.
std::string printable(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c >= 0x20 && c < 0x7f) out += c;
    if (out.size() == 100) break;
  }
  return out.empty() ? "(no reason given)" : out;
}

class Receiver : public CodeReceiver {
 public:
  Receiver(std::string path, std::string state) : path_(std::move(path)), state_(std::move(state)) {}

  ~Receiver() override {
    if (!server_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    server_->Stop();
  }

  // Binds every address before anything is served, so that a taken port
  // fails the whole start.
  kr::Error Listen(int port) {
    // Loopback only: the redirect comes from this machine's browser, and
    // nobody else should be able to hand the flow a code.
    std::vector<std::pair<std::string, std::string>> addresses = {
        {"127.0.0.1", "127.0.0.1:" + std::to_string(port)}};
    if (haveIPv6Loopback()) addresses.push_back({"::1", "[::1]:" + std::to_string(port)});
    std::vector<int> sockets;
    for (const auto& [host, shown] : addresses) {
      auto fd = ListenSocket(host, port);
      if (!fd.ok()) {
        for (int s : sockets) ::close(s);
        return fd.error().Wrap("listen tcp " + shown + ": ");
      }
      sockets.push_back(*fd);
    }
    // A redirect is a browser's single request: a connection that has
    // sent nothing useful for a few seconds is not one.
    ServerOptions options{.idle_limit = std::chrono::seconds(10),
                          .hold_limit = std::chrono::minutes(10),
                          .max_connections = 1000};
    auto server = Server::Start(std::move(sockets), [this](const Request& r) { return answer(r); }, options);
    if (!server.ok()) return server.error().Wrap("listen tcp " + addresses[0].second + ": ");
    server_ = std::move(*server);
    return kr::Error();
  }

  kr::Result<Redirect> Wait(std::chrono::seconds limit) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return offered_.has_value(); })) {
      return kr::Error("no redirect within " + std::to_string(limit.count()) + " s", ETIMEDOUT);
    }
    return *offered_;
  }

  void Finish(int status, const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome_ = plain(status, text);
    }
    // The held redirect is answered now, and goes out before the stop
    // closes its connection.
    server_->Wake();
    server_->Stop();
  }

 private:
  // Runs on the server's thread; the redirect that brings a code or an
  // error is held until the flow says how the sign-in ended, so that the
  // browser is told only what is true.
  Answer answer(const Request& request) {
    if (request.path != path_) return plain(404, "404 page not found\n");
    if (request.method != "GET" && request.method != "HEAD") return plain(405, "Method not allowed.\n");
    if (request.Param("state") != state_) return plain(400, "Invalid state.");
    std::lock_guard<std::mutex> lock(mu_);
    if (request.id != offering_) {
      if (offered_) return plain(409, "The authorization was already received.");
      // The first value of each, as the flow expects; an empty "code" is
      // still a code, which the token endpoint judges.
      Redirect r;
      if (auto error = request.Param("error")) {
        r.error = printable(*error);
      } else {
        r.code = request.Param("code").value_or("");
      }
      offered_ = r;
      offering_ = request.id;
      cv_.notify_all();
    }
    if (outcome_) return *outcome_;
    if (!request.must_answer) return Hold{};
    if (stopping_) return plain(500, "The program ended before the sign-in did; see its output.");
    return plain(503, "The sign-in is taking long; the program's output will say how it ends.");
  }

  const std::string path_;
  const std::string state_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Redirect> offered_;
  uint64_t offering_ = 0;          // the request that brought offered_
  std::optional<Reply> outcome_;   // how the sign-in ended, once Finish says
  bool stopping_ = false;
};

}  // namespace

kr::Result<std::unique_ptr<CodeReceiver>> ListenForCode(int port, const std::string& path,
                                                       const std::string& state) {
  auto receiver = std::make_unique<Receiver>(path, state);
  if (auto err = receiver->Listen(port)) return err;
  return std::unique_ptr<CodeReceiver>(std::move(receiver));
}

}  // namespace net
