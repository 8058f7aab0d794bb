#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "pkg/net/net.h"
#include "tests/sc_fake.h"

namespace net {
namespace {

TEST(HttpClientTest, LoopbackBypassesProxy) {
  httplib::Server server;
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 418;
    res.set_content(req.get_header_value("X-Kr") + ":" + req.body, "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  // A proxy nobody listens on: a request through it would fail.
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(var, "http://127.0.0.1:9", 1);
  }
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto resp = HttpDo({.method = "POST",
                        .url = "http://" + host + ":" + std::to_string(port) + "/echo",
                        .headers = {{"X-Kr", "yes"}},
                        .body = "payload"});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 418);
    EXPECT_EQ(resp->reason, "I'm a teapot");
    EXPECT_EQ(resp->body, "yes:payload");
  }
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(var);
  }
  server.stop();
  t.join();
}

TEST(HttpClientTest, RetryAfterAndHeaderValues) {
  httplib::Server server;
  server.Get("/busy", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 503;
    if (req.has_param("after")) res.set_header("Retry-After", req.get_param_value("after"));
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/busy";

  // An HTTP date a minute on, and one long gone.
  char soon[64], past[] = "Wed, 21 Oct 2015 07:28:00 GMT";
  std::time_t at = std::time(nullptr) + 60;
  std::tm utc{};
  gmtime_r(&at, &utc);
  std::strftime(soon, sizeof soon, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  const struct {
    std::string after;  // "": no header
    long long low, high;
  } cases[] = {
      {"", -1, -1},
      {"120", 120, 120},
      {"0", 0, 0},
      {soon, 55, 60},
      {past, 0, 0},
      {"soon", -1, -1},
      {"99999999999999999999999", 999999999999LL, 999999999999LL},
  };
  for (const auto& c : cases) {
    auto resp = HttpDo({.url = url + (c.after.empty() ? "" : "?after=" + kr::QueryEscape(c.after))});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 503);
    EXPECT_GE(resp->retry_after, c.low) << c.after;
    EXPECT_LE(resp->retry_after, c.high) << c.after;
  }

  // A value with a line break in it would end its header and start another.
  for (const std::string& value : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto resp = HttpDo({.url = url, .headers = {{"Authorization", "Bearer " + value}}});
    EXPECT_EQ(resp.error().message(), "GET " + url + ": the Authorization header holds a line break");
  }
  server.stop();
  t.join();
}

TEST(HttpClientTest, TransportFailureNamesRequest) {
  auto resp = HttpDo({.url = "http://127.0.0.1:9/x"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().rfind("GET http://127.0.0.1:9/x: ", 0), 0u) << resp.error().message();
  auto bad = HttpDo({.url = "file:///etc/passwd"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("GET file:///etc/passwd: ", 0), 0u) << bad.error().message();
  // The address is shown without its user information.
  for (const char* url : {"http://kr-user:hunter2@127.0.0.1:9/x", "http://kr-user:hunter2@no-such-host.invalid/x"}) {
    auto hidden = HttpDo({.method = "POST", .url = url});
    ASSERT_FALSE(hidden.ok());
    std::string want = "POST " + kr::WithoutUserInfo(url) + ": ";
    EXPECT_EQ(hidden.error().message().rfind(want, 0), 0u) << hidden.error().message();
    EXPECT_EQ(hidden.error().message().find("hunter2"), std::string::npos) << hidden.error().message();
    EXPECT_EQ(hidden.error().message().find("kr-user"), std::string::npos) << hidden.error().message();
  }
}

TEST(HttpClientTest, LimitsEndRequestsThatDoNotMove) {
  e2e::SilentServer silent;
  httplib::Server server;
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  // Twelve pieces a quarter of a second apart: slower in all than the stall
  // limit, but never still for as long. (A type the server does not
  // compress: its compressor would hold the pieces back.)
  server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (offset == 12) {
        sink.done();
        return true;
      }
      return sink.write("x", 1);
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  const std::string quiet = "127.0.0.1:" + std::to_string(silent.port());
  const std::string fake = "127.0.0.1:" + std::to_string(port);
  static const struct {
    std::string url;
    std::string error;  // "": the answer comes whole
  } cases[] = {
      // Connected, then nothing: the stall limit.
      {"http://" + quiet + "/x", "GET http://" + quiet + "/x: timed out after 2 s"},
      // A TLS handshake never answered: the connection limit.
      {"https://" + quiet + "/x", "GET https://" + quiet + "/x: timed out after 1 s"},
      {"http://" + fake + "/big", "GET http://" + fake + "/big: the answer is larger than 4096 bytes"},
      {"http://" + fake + "/drip", ""},
  };
  for (const auto& c : cases) {
    auto resp = HttpDo({.url = c.url, .limits = {.connect_seconds = 1, .stall_seconds = 2, .max_answer_bytes = 4096}});
    if (c.error.empty()) {
      EXPECT_TRUE(resp.ok()) << c.url << ": " << resp.error().message();
      EXPECT_EQ(resp.ok() ? resp->body : "", std::string(12, 'x'));
    } else {
      EXPECT_EQ(resp.error().message(), c.error);
    }
  }
  EXPECT_EQ(silent.accepted(), 2);
  server.stop();
  t.join();
}

}  // namespace
}  // namespace net
