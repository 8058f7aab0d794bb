#include "pkg/net/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "pkg/net/socket.h"

namespace net {

std::optional<std::string> Request::Param(const std::string& name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

kr::Result<int> ListenSocket(const std::string& host, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return kr::Error("bad address " + host);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return kr::Error("bad address " + host);
    length = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    int err = errno;
    return kr::Error(std::string("socket: ") + std::strerror(err), err);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A restart may take a port whose old connections linger, never one that
  // another server listens on (BindListener). SO_REUSEPORT is left off,
  // since with it a second server would quietly share the port.
  int yes = 1, no = 0;
  if (family == AF_INET6 && host == "::") ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (family == AF_INET6 && host != "::") ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  const char* step = "bind";
  int err = BindListener(fd, reinterpret_cast<sockaddr*>(&storage), length);
  if (err == 0) {
    step = "listen";
    if (::listen(fd, SOMAXCONN) == 0) return fd;
    err = errno;
  }
  ::close(fd);
  return kr::Error(std::string(step) + ": " + std::strerror(err), err);
}

int SocketPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

namespace {

using Clock = std::chrono::steady_clock;

// What the server keeps for one request from its headers to its end.
struct Exchange {
  uint64_t id = 0;
  bool held = false;
  bool must_answer = false;
  Clock::time_point held_since;
  MHD_Connection* connection = nullptr;
};

// As many connections as the process may have files open for, less a
// margin, raising the soft limit as far as the hard one allows.
unsigned connectionBudget(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::min(wanted, 256u);
  rlim_t goal = wanted + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < goal) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? goal : std::min(goal, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= goal) return wanted;
  return limit.rlim_cur > 128 ? static_cast<unsigned>(limit.rlim_cur - 64) : 64u;
}

ssize_t readBody(void* cls, uint64_t pos, char* buf, size_t max) {
  const std::string& body = **static_cast<std::shared_ptr<const std::string>*>(cls);
  if (pos >= body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
  size_t n = std::min(max, body.size() - static_cast<size_t>(pos));
  std::memcpy(buf, body.data() + pos, n);
  return static_cast<ssize_t>(n);
}

void freeBody(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

MHD_Result collectParam(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Request*>(cls)->params.emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// What a request's headers say about where its body ends.
struct Framing {
  std::vector<std::string> lengths;  // every Content-Length value
  std::vector<std::string> codings;  // every transfer coding named, lower case
  bool transfer_encoding = false;    // a Transfer-Encoding header came

  static MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* f = static_cast<Framing*>(cls);
    std::string_view name = key != nullptr ? key : "";
    std::string_view text = value != nullptr ? value : "";
    if (strcasecmp(std::string(name).c_str(), "Content-Length") == 0) f->lengths.push_back(trimmed(text));
    if (strcasecmp(std::string(name).c_str(), "Transfer-Encoding") == 0) {
      f->transfer_encoding = true;
      for (size_t start = 0; start <= text.size();) {
        size_t comma = std::min(text.find(',', start), text.size());
        std::string coding = trimmed(text.substr(start, comma - start));
        for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!coding.empty()) f->codings.push_back(coding);
        start = comma + 1;
      }
    }
    return MHD_YES;
  }
};

Reply refusal(int status, const char* line) {
  return Reply{.status = status,
               .content_type = "text/plain; charset=utf-8",
               .body = std::make_shared<const std::string>(line)};
}

// The answer to a request whose body cannot be told from what follows it,
// or that the server cannot read; nullopt for one it can. Such a request
// is answered at once and its connection closed: read on, a body could be
// taken for a request of its own.
std::optional<Reply> badFraming(const Framing& f) {
  for (const auto& length : f.lengths) {
    if (length != f.lengths[0]) return refusal(400, "Conflicting Content-Length values.\n");
  }
  if (f.transfer_encoding && !f.lengths.empty()) {
    return refusal(400, "Transfer-Encoding and Content-Length together are refused.\n");
  }
  for (const auto& coding : f.codings) {
    if (coding != "chunked") return refusal(501, "Transfer coding not implemented.\n");
  }
  if (f.transfer_encoding && f.codings.size() != 1) return refusal(400, "Malformed Transfer-Encoding.\n");
  return std::nullopt;
}

class MhdServer : public Server {
 public:
  MhdServer(Handler handler, ServerOptions options) : handler_(std::move(handler)), options_(options) {}

  ~MhdServer() override { Stop(); }

  kr::Error Start(std::vector<int>& sockets) {
    unsigned limit = connectionBudget(options_.max_connections) / std::max<size_t>(sockets.size(), 1);
    for (size_t i = 0; i < sockets.size(); i++) {
      int fd = sockets[i];
      unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
      MHD_Daemon* d = MHD_start_daemon(
          flags, 0, nullptr, nullptr, &MhdServer::onRequest, this,
          MHD_OPTION_LISTEN_SOCKET, fd,
          MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.idle_limit.count()),
          MHD_OPTION_CONNECTION_LIMIT, limit,
          MHD_OPTION_NOTIFY_COMPLETED, &MhdServer::onCompleted, this,
          MHD_OPTION_END);
      if (d == nullptr) {
        for (size_t j = i; j < sockets.size(); j++) ::close(sockets[j]);
        return kr::Error("cannot start the HTTP server");
      }
      daemons_.push_back(d);
    }
    sweeper_ = std::thread([this] { sweep(); });
    return kr::Error();
  }

  void Wake() override {
    std::unique_lock<std::mutex> lock(mu_);
    resume(takeHeld(lock, false));
  }

  void Stop() override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
      resume(takeHeld(lock, true));
    }
    if (sweeper_.joinable()) sweeper_.join();
    for (MHD_Daemon* d : daemons_) {
      MHD_socket fd = MHD_quiesce_daemon(d);
      if (fd != MHD_INVALID_SOCKET) ::close(fd);
    }
    {
      // Answers in progress, including the held requests just woken, get
      // a moment to go out; a client that does not take its answer does
      // not keep the program from ending.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [this] { return open_ == 0; });
    }
    for (MHD_Daemon* d : daemons_) MHD_stop_daemon(d);
    daemons_.clear();
  }

 private:
  // Takes the held requests out of the list (those held for hold_limit
  // only, when late_only) and unlocks mu_: a held request's connection
  // stays suspended, and so alive, until it is resumed, which happens
  // without mu_ since the library's own lock may be held by its thread
  // while it waits for mu_.
  std::vector<MHD_Connection*> takeHeld(std::unique_lock<std::mutex>& lock, bool must_answer,
                                        bool late_only = false) {
    auto now = Clock::now();
    auto woken = std::partition(held_.begin(), held_.end(), [&](Exchange* e) {
      return late_only && now - e->held_since < options_.hold_limit;
    });
    std::vector<MHD_Connection*> connections;
    for (auto it = woken; it != held_.end(); ++it) {
      (*it)->held = false;
      (*it)->must_answer = (*it)->must_answer || must_answer;
      connections.push_back((*it)->connection);
    }
    held_.erase(woken, held_.end());
    lock.unlock();
    return connections;
  }

  static void resume(const std::vector<MHD_Connection*>& connections) {
    for (MHD_Connection* c : connections) MHD_resume_connection(c);
  }

  // Wakes held requests that have waited hold_limit, telling them to answer.
  void sweep() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      cv_.wait_for(lock, std::chrono::milliseconds(500));
      if (stopped_) break;
      resume(takeHeld(lock, true, true));
      lock.lock();
    }
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char*, size_t* upload_size, void** state) {
    auto* self = static_cast<MhdServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*state);
    if (exchange == nullptr) {
      exchange = new Exchange;
      exchange->connection = connection;
      *state = exchange;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        exchange->id = ++self->requests_;
        self->open_++;
      }
      // The headers are in, the body is not: decided now, before the
      // library reads it.
      Framing framing;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &Framing::collect, &framing);
      if (auto refused = badFraming(framing)) return queue(connection, *refused, true);
      // A body in chunks is never read: its chunk lines can be longer than
      // any buffer, and the request is answered as it is. It goes out now,
      // and the connection closes, since what follows cannot be found
      // without reading the body.
      if (framing.transfer_encoding) return self->answer(connection, url, method, *exchange, true);
      return MHD_YES;
    }
    if (*upload_size != 0) {
      // The body is nobody's business: let it go by.
      *upload_size = 0;
      return MHD_YES;
    }
    return self->answer(connection, url, method, *exchange, false);
  }

  // Asks the handler about the request and queues its answer; with early,
  // before the body is read, in which case the answer cannot wait and
  // closes the connection.
  MHD_Result answer(MHD_Connection* connection, const char* url, const char* method, Exchange& exchange,
                    bool early) {
    Request request;
    request.id = exchange.id;
    request.method = method != nullptr ? method : "";
    request.path = url != nullptr ? url : "";
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectParam, &request);

    Reply reply;
    {
      // The handler runs under mu_ so that a Wake cannot slip in between
      // its "not yet" and the suspension.
      std::lock_guard<std::mutex> lock(mu_);
      request.must_answer = exchange.must_answer || stopped_ || early;
      Answer a = handler_(request);
      if (std::holds_alternative<Hold>(a) && !request.must_answer) {
        exchange.held = true;
        exchange.held_since = Clock::now();
        held_.push_back(&exchange);
        MHD_suspend_connection(connection);
        return MHD_YES;
      }
      if (std::holds_alternative<Reply>(a)) {
        reply = std::move(std::get<Reply>(a));
      } else {
        reply.status = 503;
        reply.content_type = "text/plain; charset=utf-8";
        reply.body = std::make_shared<const std::string>("Not available.\n");
      }
    }
    return queue(connection, reply, early);
  }

  static MHD_Result queue(MHD_Connection* connection, const Reply& reply, bool close) {
    auto body = reply.body ? reply.body : std::make_shared<const std::string>();
    MHD_Response* response = MHD_create_response_from_callback(
        body->size(), 32 * 1024, &readBody, new std::shared_ptr<const std::string>(body), &freeBody);
    if (response == nullptr) return MHD_NO;
    if (!reply.content_type.empty()) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    }
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static void onCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    auto* self = static_cast<MhdServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*state);
    if (exchange == nullptr) return;
    *state = nullptr;
    std::lock_guard<std::mutex> lock(self->mu_);
    // A held request whose connection ends (the server stops) leaves the
    // list with it.
    if (exchange->held) self->held_.erase(std::remove(self->held_.begin(), self->held_.end(), exchange), self->held_.end());
    delete exchange;
    self->open_--;
    self->cv_.notify_all();
  }

  Handler handler_;
  ServerOptions options_;
  std::vector<MHD_Daemon*> daemons_;
  std::thread sweeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Exchange*> held_;  // suspended, waiting for Wake
  size_t open_ = 0;              // requests begun and not yet ended
  uint64_t requests_ = 0;        // requests begun so far
  bool stopped_ = false;
};

}  // namespace

kr::Result<std::unique_ptr<Server>> Server::Start(std::vector<int> sockets, Handler handler,
                                                  ServerOptions options) {
  auto server = std::make_unique<MhdServer>(std::move(handler), options);
  if (auto err = server->Start(sockets)) return err;
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace net
