#include "pkg/kr/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace kr {
namespace {

TEST(HttpTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(EncodeQuery({{"k 1", "v+1"}, {"x", ""}}), "k+1=v%2B1&x=");
  EXPECT_EQ(QueryUnescape("a+b%26c%3d%zz%"), "a b&c=%zz%");
}

TEST(HttpTest, LoopbackBypassesProxy) {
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

TEST(HttpTest, TransportFailureNamesRequest) {
  auto resp = HttpDo({.url = "http://127.0.0.1:9/x"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().rfind("GET http://127.0.0.1:9/x: ", 0), 0u) << resp.error().message();
  auto bad = HttpDo({.url = "file:///etc/passwd"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("GET file:///etc/passwd: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace kr
