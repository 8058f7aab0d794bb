/*
 * Runs HttpDo against a server in this process while the environment names a dead proxy, and then
 * against URLs that must fail, to check that errors start with the method and URL.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "pkg/kr_net/net.h"

namespace kr_net {
namespace {

TEST(HttpClientTest, LoopbackBypassesProxy) {
  httplib::Server server;
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 418;
    res.set_content(req.get_header_value("X-Kr") + ":" + req.body, "text/plain");
  });
  // Binding before the thread starts makes the port known to the requests below.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  // A proxy nobody listens on: a request through it would fail.
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(var, "http://127.0.0.1:9", 1);
  }
  // The two spellings take different branches of the loopback check.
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
  // stop makes listen_after_bind return; without it join would block for ever.
  server.stop();
  t.join();
}

TEST(HttpClientTest, TransportFailureNamesRequest) {
  auto resp = HttpDo({.url = "http://127.0.0.1:9/x"});
  ASSERT_FALSE(resp.ok());
  // Only the start is compared, since the rest is libcurl's wording. No method was given, so GET
  // is the default.
  EXPECT_EQ(resp.error().message().rfind("GET http://127.0.0.1:9/x: ", 0), 0u) << resp.error().message();
  auto bad = HttpDo({.url = "file:///etc/passwd"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("GET file:///etc/passwd: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace kr_net
