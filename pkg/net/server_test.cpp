#include "pkg/net/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace net {
namespace {

using namespace std::chrono_literals;

// A client connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) connect_error_ = errno;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int connect_error() const { return connect_error_; }

  void Get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }

  // What the server sent until it closed the connection, or nothing when
  // it had not closed it within wait.
  std::optional<std::string> Received(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string got;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  int connect_error_ = 0;
};

// "STATUS BODY" of an answer, or what came when it is not one.
std::string StatusAndBody(const std::optional<std::string>& answer) {
  if (!answer) return "no answer";
  size_t end = answer->find("\r\n\r\n");
  if (answer->rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return "not an answer: " + *answer;
  return answer->substr(9, 3) + " " + answer->substr(end + 4);
}

Reply text(const std::string& body) {
  return Reply{.status = 200, .content_type = "text/plain", .body = std::make_shared<const std::string>(body)};
}

// A server on a port of its own on 127.0.0.1, with handler.
struct Served {
  explicit Served(Handler handler, ServerOptions options = {}) {
    auto fd = ListenSocket("127.0.0.1", 0);
    EXPECT_TRUE(fd.ok()) << fd.error().message();
    if (!fd.ok()) return;
    port = SocketPort(*fd);
    auto started = Server::Start({*fd}, std::move(handler), options);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (started.ok()) server = std::move(*started);
  }
  int port = 0;
  std::unique_ptr<Server> server;
};

// An answer that must not come is waited for this long.
constexpr auto kMustNotCome = 500ms;
// An answer that must come is waited for at most this long.
constexpr auto kMustCome = 20000ms;

TEST(ServerTest, AHeldRequestWaitsForWakeAndHoldsUpNobody) {
  std::mutex mu;
  bool ready = false;
  std::map<uint64_t, int> asked;  // handler calls per request
  std::string seen;               // "id must_answer" of each call for /wait
  Served s([&](const Request& r) -> Answer {
    std::lock_guard<std::mutex> lock(mu);
    if (r.path != "/wait") return text("at once");
    asked[r.id]++;
    seen += std::to_string(r.id) + (r.must_answer ? " must;" : " may;");
    if (!ready) return Hold{};
    return text("ready " + r.Param("n").value_or(""));
  });
  ASSERT_TRUE(s.server);

  Client held(s.port);
  held.Get("/wait?n=1");
  EXPECT_EQ(held.Received(kMustNotCome), std::nullopt) << "a held request was answered";
  // Another client is served while the first one waits.
  Client other(s.port);
  other.Get("/other");
  EXPECT_EQ(StatusAndBody(other.Received(kMustCome)), "200 at once");
  // A Wake with nothing changed asks again, and the request stays held.
  s.server->Wake();
  EXPECT_EQ(held.Received(kMustNotCome), std::nullopt) << "a request held again was answered";

  {
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
  }
  s.server->Wake();
  EXPECT_EQ(StatusAndBody(held.Received(kMustCome)), "200 ready 1");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(asked.size(), 1u) << "the request must keep its id when asked again";
  const std::string id = std::to_string(asked.begin()->first);
  EXPECT_EQ(seen, id + " may;" + id + " may;" + id + " may;");
}

TEST(ServerTest, ARequestHeldTooLongMustAnswer) {
  std::mutex mu;
  std::string seen;
  Served s(
      [&](const Request& r) -> Answer {
        std::lock_guard<std::mutex> lock(mu);
        seen += r.must_answer ? "must;" : "may;";
        if (!r.must_answer) return Hold{};
        return text("late");
      },
      ServerOptions{.hold_limit = 1s});
  ASSERT_TRUE(s.server);
  Client c(s.port);
  c.Get("/");
  EXPECT_EQ(StatusAndBody(c.Received(kMustCome)), "200 late");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, "may;must;");
}

TEST(ServerTest, StopAnswersHeldRequestsThenRefusesConnections) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  Served s([&](const Request& r) -> Answer {
    std::lock_guard<std::mutex> lock(mu);
    if (r.path == "/stubborn") {
      held++;
      cv.notify_all();
      return Hold{};  // even when it must answer
    }
    if (r.must_answer) return text("bye");
    held++;
    cv.notify_all();
    return Hold{};
  });
  ASSERT_TRUE(s.server);
  Client polite(s.port), stubborn(s.port), silent(s.port);
  polite.Get("/");
  stubborn.Get("/stubborn");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kMustCome, [&] { return held == 2; }));
  }
  // The silent client, which never sends a request, does not keep Stop
  // from returning.
  s.server->Stop();
  EXPECT_EQ(StatusAndBody(polite.Received(kMustCome)), "200 bye");
  EXPECT_EQ(StatusAndBody(stubborn.Received(kMustCome)), "503 Not available.\n");
  Client late(s.port);
  EXPECT_EQ(late.connect_error(), ECONNREFUSED);
  s.server->Stop();  // a second Stop does nothing
}

TEST(ServerTest, ATakenPortFailsWithItsCause) {
  auto first = ListenSocket("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = ListenSocket("127.0.0.1", SocketPort(*first));
  ::close(*first);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "bind: Address already in use");
  EXPECT_EQ(second.error().code(), EADDRINUSE);
  EXPECT_EQ(ListenSocket("127.0.0.300", 0).error().message(), "bad address 127.0.0.300");
}

}  // namespace
}  // namespace net
