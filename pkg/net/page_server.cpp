/*
 * Serves one page from memory over HTTP and, on an optional reload path, tells clients when its
 * version has changed. ListenPage checks the port, opens the socket and hands it to a Page, which
 * starts the server with answer as its handler. SetPage swaps page and version under the mutex
 * that answer takes, then has the held requests asked again. Serve waits for a stop signal and
 * shuts the server down.
 */
#include <cerrno>
#include <memory>
#include <mutex>

#include "pkg/kr/signals.h"
#include "pkg/net/net.h"
#include "pkg/net/server.h"

namespace net {

namespace {

// -1 unless port is a decimal number from 0 to 65535.
int parsePort(const std::string& port) {
  // Five digits at most keep n within 99999, so it cannot overflow: "65536" gets through the loop
  // and fails the final range check, while "00080" gives 80.
  if (port.empty() || port.size() > 5) return -1;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : -1;
}

Reply text(std::string body) {
  return Reply{.status = 200,
               .content_type = "text/plain; charset=utf-8",
               .body = std::make_shared<const std::string>(std::move(body)),
               .headers = {{"Cache-Control", "no-store"}}};
}

class Page : public PageServer {
 public:
  Page(std::string reload_path, std::unique_ptr<kr::StopSignalWait> stop, int port)
      : reload_path_(std::move(reload_path)), stop_(std::move(stop)), port_(port) {}

  ~Page() override {
    if (server_) server_->Stop();
  }

  kr::Error Start(int fd) {
    // The handler keeps a bare this, so the Page must stay at its address until the server has
    // stopped. The server takes over fd even on failure, so it is not closed here.
    auto server = Server::Start({fd}, [this](const Request& r) { return answer(r); });
    if (!server.ok()) return server.error();
    server_ = std::move(*server);
    return kr::Error();
  }

  int Port() const override { return port_; }

  void SetPage(std::string page, std::string version) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      page_ = std::make_shared<const std::string>(std::move(page));
      version_ = std::move(version);
    }
    // Called with mu_ released: answer takes mu_ while the server's lock is held, so taking that
    // lock here under mu_ could deadlock.
    server_->Wake();
  }

  kr::Error Serve() override {
    stop_->Wait();
    server_->Stop();
    return kr::Error();
  }

 private:
  Answer answer(const Request& request) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reload_path_.empty() || request.path != reload_path_) {
      // The reply shares the page's string, so an answer still going out keeps its text when
      // SetPage replaces page_.
      return Reply{.status = 200, .content_type = "text/html; charset=utf-8", .body = page_};
    }
    // A missing v counts as "", which equals the initial version_: such a request is held until
    // SetPage gives a non-empty version.
    if (request.Param("v").value_or("") != version_) return text("reload");
    if (request.must_answer) return text("");
    return Hold{};
  }

  const std::string reload_path_;
  const std::unique_ptr<kr::StopSignalWait> stop_;
  const int port_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::shared_ptr<const std::string> page_ = std::make_shared<const std::string>();
  std::string version_;
};

}  // namespace

kr::Result<std::unique_ptr<PageServer>> ListenPage(const std::string& port, const std::string& reload_path) {
  const std::string where = "listen tcp :" + port + ": ";
  int number = parsePort(port);
  if (number < 0) return kr::Error(where + "invalid port");

  // One socket on "::" takes IPv4 clients as well; a system without IPv6
  // still has IPv4.
  auto fd = ListenSocket("::", number);
  if (!fd.ok() && (fd.error().code() == EAFNOSUPPORT || fd.error().code() == EPROTONOSUPPORT)) {
    fd = ListenSocket("0.0.0.0", number);
  }
  if (!fd.ok()) return fd.error().Wrap(where);

  // SIGINT and SIGTERM are for Serve to take: every thread started from
  // here on, the server's own included, has them blocked.
  auto stop = std::make_unique<kr::StopSignalWait>();
  kr::IgnoreBrokenPipe();

  auto page = std::make_unique<Page>(reload_path, std::move(stop), SocketPort(*fd));
  if (auto err = page->Start(*fd)) return err.Wrap(where);
  return std::unique_ptr<PageServer>(std::move(page));
}

}  // namespace net
