#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/kr_mindmap/mindmap.h"
#include "tests/e2e.h"
#include "tests/mindmap_outline.h"

namespace {

namespace fs = std::filesystem;

const std::string kOutline = e2e::kMindmapOutline;

// Whether this machine can use the IPv6 loopback address.
bool hasIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Started `kr mindmap -p` prints its line before it binds: wait until the
// port answers.
bool waitUntilServing(int port) {
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 600; i++) {
    if (client.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MindmapCmdTest, WritesPageIntoWorkingDirectory) {
  e2e::Scratch s;
  static const struct {
    std::string input;  // as given on the command line
    std::string output;  // below the working directory
  } cases[] = {
      {"plan.md", "plan.md.html"},
      {"docs/plan.md", "plan.md.html"},
      {"./docs/deeper/../notes", "notes.html"},
      {"", "elsewhere.md.html"},  // absolute path outside, filled in below
  };
  for (auto c : cases) {
    if (c.input.empty()) c.input = s.root() + "/outside/elsewhere.md";
    s.Write(c.input, kOutline + c.input);
    fs::remove(s.Path(c.output));
    auto r = s.Kr({"mindmap", c.input});
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_EQ(r.err, "") << c.input;
    EXPECT_EQ(s.Read(c.output), kr_mindmap::Mindmap(kOutline + c.input)) << c.input;
    EXPECT_EQ(e2e::Mode(s.Path(c.output)), 0644) << c.input;
  }
  EXPECT_FALSE(fs::exists(s.Path("docs/plan.md.html")));
}

TEST(MindmapCmdTest, PageIsTemplateWithMarkdownInPlace) {
  e2e::Scratch s;
  std::string markdown = "# Echo\n\n- <!--markdown-->\n";
  s.Write("echo.md", markdown);
  ASSERT_EQ(s.Kr({"mindmap", "echo.md"}).status, 0);
  std::string page = s.Read("echo.md.html");
  std::string tmpl = kr_mindmap::Mindmap(kr_mindmap::kPlaceholder);
  size_t at = tmpl.find(kr_mindmap::kPlaceholder);
  EXPECT_EQ(page, tmpl.substr(0, at) + markdown + tmpl.substr(at + kr_mindmap::kPlaceholder.size()));
  EXPECT_EQ(page.substr(0, 16), "\n<!DOCTYPE html>");
}

TEST(MindmapCmdTest, Failures) {
  e2e::Scratch s;
  auto missing = s.Kr({"mindmap", "missing.md"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "open missing.md: No such file or directory\n");

  // The output name is taken by a directory: the page cannot be put there.
  s.Write("plan.md", kOutline);
  fs::create_directory(s.Path("plan.md.html"));
  auto blocked = s.Kr({"mindmap", "plan.md"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "plan.md.html: not a regular file\n");
  EXPECT_TRUE(fs::is_directory(s.Path("plan.md.html")));
  EXPECT_EQ(e2e::Entries(s.work()), (std::vector<std::string>{"plan.md", "plan.md.html"}))
      << "no temporary file may be left behind";
}

TEST(MindmapCmdTest, ServesPageForEveryPathAndMethod) {
  e2e::Scratch s;
  s.Write("notes/plan.md", kOutline);
  int port = e2e::FreePort();
  auto kr = s.StartKr({"mindmap", "-p", std::to_string(port), "notes/plan.md"});
  ASSERT_TRUE(kr->WaitForOutput("\n")) << kr->Err();
  EXPECT_EQ(kr->Out(), "open => http://localhost:" + std::to_string(port) + "\n");
  ASSERT_TRUE(waitUntilServing(port)) << kr->Err();

  std::string page = kr_mindmap::Mindmap(kOutline);
  httplib::Client client("127.0.0.1", port);
  // One connection for all: a request body left unread would garble the next.
  client.set_keep_alive(true);
  std::vector<std::pair<std::string, httplib::Result>> answers;
  answers.emplace_back("GET /", client.Get("/"));
  answers.emplace_back("GET deep", client.Get("/deep/path/plan.md.html?x=1#top"));
  answers.emplace_back("POST", client.Post("/api/items", "{\"a\":1}", "application/json"));
  answers.emplace_back("PUT", client.Put("/x", "body", "text/plain"));
  answers.emplace_back("PATCH", client.Patch("/x", "body", "text/plain"));
  answers.emplace_back("DELETE", client.Delete("/x/y"));
  answers.emplace_back("OPTIONS", client.Options("*"));
  httplib::Request trace;
  trace.method = "TRACE";
  trace.path = "/trace";
  answers.emplace_back("TRACE", client.send(trace));
  answers.emplace_back("GET after all", client.Get("/"));
  if (hasIPv6Loopback()) {
    httplib::Client v6("::1", port);
    answers.emplace_back("GET over IPv6", v6.Get("/v6"));
  }
  for (auto& [name, res] : answers) {
    ASSERT_TRUE(res) << name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << name;
    EXPECT_EQ(res->body, page) << name;
  }
  auto head = client.Head("/anything");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(page.size()));

  // Ctrl-C ends the server cleanly.
  kr->Signal(SIGINT);
  EXPECT_EQ(kr->Wait(), 0);
  EXPECT_EQ(kr->Err(), "");
}

TEST(MindmapCmdTest, PortThatCannotBeOpenedIsFatal) {
  e2e::Scratch s;
  s.Write("plan.md", kOutline);
  std::string port = std::to_string(e2e::FreePort());
  auto first = s.StartKr({"mindmap", "-p", port, "plan.md"});
  ASSERT_TRUE(waitUntilServing(std::stoi(port))) << first->Err();

  // Another kr on the same port: both ask for the same socket options, so
  // this also fails only if those options keep a taken port taken.
  static const struct {
    std::string port;
    std::string message;
  } cases[] = {
      {port, "listen tcp :" + port + ": bind: Address already in use"},
      {"http", "listen tcp :http: invalid port"},
      {"65536", "listen tcp :65536: invalid port"},
      {"-1", "listen tcp :-1: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto r = s.Kr({"mindmap", "-p", c.port, "plan.md"}, {.timeout_seconds = 30});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "open => http://localhost:" + c.port + "\n");
    EXPECT_EQ(e2e::FatalMessage(r.err), c.message);
  }

  // The first one still serves, and stops on SIGTERM as on Ctrl-C.
  auto res = httplib::Client("127.0.0.1", std::stoi(port)).Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kr_mindmap::Mindmap(kOutline));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

}  // namespace
