// Requests whose body cannot be told from what follows it, against the
// server piece itself, over raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/net/server.h"

namespace net {
namespace {

struct Answer {
  int status = 0;
  std::string body;
};

// What came back on a connection: the answers, and whether the server
// closed it (false: it was still open when the reading gave up).
struct Exchange {
  std::vector<Answer> answers;
  bool closed = false;
};

class ServerFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = ListenSocket("127.0.0.1", 0);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    port_ = SocketPort(*fd);
    // An idle limit far beyond the reading's: an answer that comes only
    // when the connection is given up on does not come in time.
    auto server = Server::Start(
        {*fd},
        [this](const Request& r) -> net::Answer {
          std::lock_guard<std::mutex> lock(mu_);
          handled_.push_back(r.method + " " + r.path);
          return Reply{.status = 200, .content_type = "text/plain", .body = std::make_shared<const std::string>("ok\n")};
        },
        ServerOptions{.idle_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
  }

  // Sends request on a new connection and reads for up to two seconds.
  Exchange send(const std::string& request) {
    Exchange out;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close before taking it all
      sent += static_cast<size_t>(n);
    }
    std::string data;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.1 200 OK\r\n...Content-Length: N\r\n\r\nBODY", one after another.
    while (data.starts_with("HTTP/1.1 ")) {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string head = data.substr(0, end);
      size_t length = 0;
      for (std::string name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        if (size_t at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + name.size()));
      }
      out.answers.push_back({std::stoi(data.substr(9, 3)), data.substr(end + 4, length)});
      data.erase(0, end + 4 + length);
    }
    EXPECT_EQ(data, "") << "what came back is not answers";
    return out;
  }

  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> lock(mu_);
    return handled_;
  }

  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> handled_;
};

TEST_F(ServerFramingTest, BodyThatCannotBeFoundIsNeverTakenForARequest) {
  const std::string h = " HTTP/1.1\r\nHost: x\r\n";
  // Sent after each request: answered only if the server took the
  // request's body for a request, or went on reading after it.
  const std::string smuggled = "GET /smuggled" + h + "\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closed;                       // the server closes the connection
    std::vector<std::string> handled;  // what the handler was asked
  } cases[] = {
      {"two Content-Length values", "POST /a" + h + "Content-Length: 5\r\nContent-Length: 40\r\n\r\n" + smuggled, 400,
       "Conflicting Content-Length values.\n", true, {}},
      {"Transfer-Encoding and Content-Length", "POST /a" + h + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       400, "Transfer-Encoding and Content-Length together are refused.\n", true, {}},
      {"Content-Length and Transfer-Encoding", "POST /a" + h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       400, "Transfer-Encoding and Content-Length together are refused.\n", true, {}},
      // Answered at once: no body can be found, so none is waited for.
      {"unknown transfer coding", "POST /a" + h + "Transfer-Encoding: gzip\r\n\r\nabc", 501,
       "Transfer coding not implemented.\n", true, {}},
      {"unknown coding before chunked", "POST /a" + h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501, "Transfer coding not implemented.\n", true, {}},
      {"chunked twice", "POST /a" + h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       400, "Malformed Transfer-Encoding.\n", true, {}},
      // A body in chunks is not read: the request is answered, the
      // connection closed, whatever the chunks hold.
      {"chunked body", "POST /a" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled, 200,
       "ok\n", true, {"POST /a"}},
      {"oversized chunk extension", "POST /a" + h + "Transfer-Encoding: Chunked\r\n\r\n5;" + std::string(70000, 'x') +
       "\r\nhello\r\n0\r\n\r\n" + smuggled, 200, "ok\n", true, {"POST /a"}},
      // The same length twice is one length; the connection goes on.
      {"one Content-Length twice", "POST /a" + h + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, "ok\n",
       false, {"POST /a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = handled().size();
    Exchange got = send(c.request);
    ASSERT_EQ(got.answers.size(), 1u);
    EXPECT_EQ(got.answers[0].status, c.status);
    EXPECT_EQ(got.answers[0].body, c.body);
    EXPECT_EQ(got.closed, c.closed);
    auto after = handled();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()), c.handled);
  }
}

}  // namespace
}  // namespace net
