/*
 * Runs `kr mindmap` as a child process in a scratch directory and compares what it writes or
 * serves with pages built in the test process by kr_mindmap. The MindmapCmdTest cases look at exit
 * status, output text and written files; the MindmapServerTest cases mostly start kr on port 0
 * through serve and take the port from the line it prints. Requests go through httplib where only
 * the answer matters, and through connectTo, sendAll and readAnswers where the exact bytes on the
 * connection matter. Each test has a Scratch of its own, so the tests share nothing but the
 * outline text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/kr_mindmap/mindmap.h"
#include "tests/e2e.h"
#include "tests/mindmap_outline.h"

namespace {

namespace fs = std::filesystem;

// A std::string rather than the char array, so that tests can append to it with + and pass it on
// as it is.
const std::string kOutline = e2e::kMindmapOutline;

// Whether this machine can use the IPv6 loopback address.
bool hasIPv6Loopback() {
  // The port in addr stays 0, so the system picks a free one: the bind then fails for want of the
  // address, not because some port is taken.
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
  // 600 tries with 50 ms between them come to about 30 seconds when connections are refused at
  // once. An answer of any status counts, since a Result is false only when no response came.
  for (int i = 0; i < 600; i++) {
    if (client.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The page goes to the working directory under the last part of the input path with ".html" added,
// whatever folder the input is in: docs/plan.md gives plan.md.html, and ./docs/deeper/../notes
// gives notes.html.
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
  // Each case is copied, because the one with an empty input gets its path here: the scratch root
  // is known only at run time.
  for (auto c : cases) {
    if (c.input.empty()) c.input = s.root() + "/outside/elsewhere.md";
    // The input path is appended to the outline so that each case expects a different page. The
    // first two cases share plan.md.html, and a page left over from the first could not pass for
    // the second.
    s.Write(c.input, kOutline + c.input);
    fs::remove(s.Path(c.output));
    auto r = s.Kr({"mindmap", c.input});
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_EQ(r.err, "") << c.input;
    EXPECT_EQ(s.Read(c.output), kr_mindmap::Mindmap(kOutline + c.input)) << c.input;
    EXPECT_EQ(e2e::Mode(s.Path(c.output)), 0644) << c.input;
  }
  // The second case read docs/plan.md; its page must not have landed beside it.
  EXPECT_FALSE(fs::exists(s.Path("docs/plan.md.html")));
}

TEST(MindmapCmdTest, PageIsTemplateWithMarkdownInPlace) {
  e2e::Scratch s;
  // The page of an empty outline is the template less its placeholder.
  const std::string empty = kr_mindmap::Mindmap("");
  // The searched text is 17 characters long (8 for the attribute and bracket, a newline, 8
  // spaces), so `at` is the offset where the Markdown starts in the page.
  const size_t at = empty.find("id=\"mm\">\n        ") + 17;
  static const struct {
    std::string markdown;
    std::string inserted;
  } cases[] = {
      {"# Echo\n\n- plain <b>html</b>\n", "# Echo\n\n- plain <b>html</b>\n"},
      // Inserted once, not replaced again, and unable to hide the rest.
      {"# Echo\n\n- <!--markdown-->\n", "# Echo\n\n- <\\!--markdown-->\n"},
  };
  // Both cases write the same echo.md, so the second run also has to replace the page that the
  // first one left.
  for (const auto& c : cases) {
    s.Write("echo.md", c.markdown);
    ASSERT_EQ(s.Kr({"mindmap", "echo.md"}).status, 0);
    std::string page = s.Read("echo.md.html");
    // 16 characters are the leading newline and the 15 of the doctype.
    EXPECT_EQ(page.substr(0, 16), "\n<!DOCTYPE html>");
    // Up to the insertion point the page must equal the empty one, and the inserted text must
    // follow directly. The comparison with the library's page below covers the rest.
    EXPECT_EQ(page.substr(0, at + c.inserted.size()), empty.substr(0, at) + c.inserted) << c.markdown;
    EXPECT_EQ(page, kr_mindmap::Mindmap(c.markdown));
  }
  // The file now holds the page of the last case, whose Markdown contained the placeholder itself;
  // only its escaped form may be left.
  EXPECT_EQ(s.Read("echo.md.html").find("<!--markdown-->"), std::string::npos);
}

// --offline (-o) writes or serves the page that carries its libraries; a kr
// built without them says so and writes nothing.
TEST(MindmapCmdTest, OfflinePageWrittenAndServed) {
  e2e::Scratch s;
  s.Write("docs/plan.md", kOutline);
  // The template comes from the library linked into the test, so the branch below fits only when
  // the test and kr were built with the same KR_MINDMAP_OFFLINE setting.
  auto offline = kr_mindmap::OfflineTemplate();
  if (!offline.ok()) {
    auto r = s.Kr({"mindmap", "--offline", "docs/plan.md"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err,
              "--offline: this kr was built without the mind-map libraries that it puts into the page "
              "(CMake option KR_MINDMAP_OFFLINE)\n");
    EXPECT_FALSE(fs::exists(s.Path("plan.md.html")));
    return;
  }
  const std::string page = kr_mindmap::OfflineMindmap(kOutline, *offline);
  for (const char* flag : {"--offline", "-o"}) {
    // Without the removal, the page from --offline would still be there and -o could pass without
    // writing anything.
    fs::remove(s.Path("plan.md.html"));
    auto r = s.Kr({"mindmap", flag, "docs/plan.md"});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out + r.err, "") << flag;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole pages with their
    // libraries.
    EXPECT_TRUE(s.Read("plan.md.html") == page) << flag;
    EXPECT_EQ(e2e::Mode(s.Path("plan.md.html")), 0644) << flag;
  }

  // With port 0 the system chooses the number at bind time, so the printed line can name it only
  // after the bind. That is why the client below connects without polling first.
  auto kr = s.StartKr({"mindmap", "-o", "-p", "0", "docs/plan.md"});
  ASSERT_TRUE(kr->WaitForOutput("\n")) << kr->Err();
  // stoi stops at the first character that is no digit, here the newline that ends the line.
  int port = std::stoi(kr->Out().substr(std::string("open => http://localhost:").size()));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/any/path");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == page);
  kr->Signal(SIGTERM);
  EXPECT_EQ(kr->Wait(), 0);
}

TEST(MindmapCmdTest, Failures) {
  e2e::Scratch s;
  // Only a served page can be told to reload; the file is not read.
  auto watchAlone = s.Kr({"mindmap", "-w", "missing.md"});
  // missing.md does not exist, so a run that opened it before checking the flags would report the
  // open error of the next case instead.
  EXPECT_EQ(watchAlone.status, 1);
  EXPECT_EQ(watchAlone.out, "");
  EXPECT_EQ(watchAlone.err, "--watch needs --port: only a served page can reload itself\n");

  auto missing = s.Kr({"mindmap", "missing.md"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "open missing.md: No such file or directory\n");

  // The output name is taken by a directory: the page cannot be put there.
  s.Write("plan.md", kOutline);
  fs::create_directory(s.Path("plan.md.html"));
  auto blocked = s.Kr({"mindmap", "plan.md"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(blocked.err, "plan.md.html: not a regular file\n");
  // The directory must still be one: a refused run may not replace what holds the name.
  EXPECT_TRUE(fs::is_directory(s.Path("plan.md.html")));
  EXPECT_EQ(e2e::Entries(s.work()), (std::vector<std::string>{"plan.md", "plan.md.html"}))
      << "no temporary file may be left behind";
}

TEST(MindmapCmdTest, ServesPageForEveryPathAndMethod) {
  e2e::Scratch s;
  s.Write("notes/plan.md", kOutline);
  // The port is chosen before kr starts, so the whole printed line can be predicted and compared.
  int port = e2e::FreePort();
  auto kr = s.StartKr({"mindmap", "-p", std::to_string(port), "notes/plan.md"});
  ASSERT_TRUE(kr->WaitForOutput("\n")) << kr->Err();
  EXPECT_EQ(kr->Out(), "open => http://localhost:" + std::to_string(port) + "\n");
  ASSERT_TRUE(waitUntilServing(port)) << kr->Err();

  std::string page = kr_mindmap::Mindmap(kOutline);
  httplib::Client client("127.0.0.1", port);
  // One connection for all: a request body left unread would garble the next.
  client.set_keep_alive(true);
  // The answers are collected first and checked afterwards, so the requests follow one another on
  // the connection. The last GET shows whether the bodies sent before it were consumed.
  std::vector<std::pair<std::string, httplib::Result>> answers;
  answers.emplace_back("GET /", client.Get("/"));
  answers.emplace_back("GET deep", client.Get("/deep/path/plan.md.html?x=1#top"));
  answers.emplace_back("POST", client.Post("/api/items", "{\"a\":1}", "application/json"));
  answers.emplace_back("PUT", client.Put("/x", "body", "text/plain"));
  answers.emplace_back("PATCH", client.Patch("/x", "body", "text/plain"));
  answers.emplace_back("DELETE", client.Delete("/x/y"));
  answers.emplace_back("OPTIONS", client.Options("*"));
  // TRACE is sent as a Request filled in by hand, as the client is given no method call for it
  // here.
  httplib::Request trace;
  trace.method = "TRACE";
  trace.path = "/trace";
  answers.emplace_back("TRACE", client.send(trace));
  answers.emplace_back("GET after all", client.Get("/"));
  // The IPv6 request needs a client, and so a connection, of its own; a machine without the
  // loopback address leaves it out and the rest still counts.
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
  // HEAD is checked apart from the others because its answer has no body, yet must state the
  // length that a GET would have.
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
  // The first kr must hold the port before the second starts; otherwise the second could win the
  // port and the wrong process would fail.
  ASSERT_TRUE(waitUntilServing(std::stoi(port))) << first->Err();

  // Another kr on the same port: both ask for the same socket options, so
  // this also fails only if those options keep a taken port taken.
  static const struct {
    // Kept as text, since two of the cases are no valid number for a port: "http" is not numeric,
    // and 65536 is one above the largest port, 65535.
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
    // A kr that did get the port would serve until stopped, so the run is given 30 seconds at
    // most.
    auto r = s.Kr({"mindmap", "-p", c.port, "plan.md"}, {.timeout_seconds = 30});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "an address is shown only once it is served";
    EXPECT_EQ(e2e::FatalMessage(r.err), c.message);
  }

  // The first one still serves, and stops on SIGTERM as on Ctrl-C.
  auto res = httplib::Client("127.0.0.1", std::stoi(port)).Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kr_mindmap::Mindmap(kOutline));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

// `kr mindmap -p 0 ...` started, with the port it printed.
struct Served {
  std::unique_ptr<e2e::Process> kr;
  // Stays -1 when no line came or the line had another form. Callers assert that it is above 0
  // before they connect.
  int port = -1;
};

// Starts kr with "mindmap -p 0" put before the caller's arguments, so {"-w", "plan.md"} becomes
// `mindmap -p 0 -w plan.md`. It returns once the first line is out or the wait for it failed.
// Callers declare their Scratch before the Served, so the process handle is destroyed before the
// scratch object.
Served serve(const e2e::Scratch& s, std::vector<std::string> args) {
  Served served;
  args.insert(args.begin(), {"mindmap", "-p", "0"});
  served.kr = s.StartKr(args);
  const std::string prefix = "open => http://localhost:";
  if (!served.kr->WaitForOutput("\n")) return served;
  std::string out = served.kr->Out();
  // The number is parsed only from a line that begins with the prefix and ends in a newline, so
  // half a line cannot yield a shortened port.
  if (out.rfind(prefix, 0) == 0 && out.back() == '\n') {
    served.port = std::stoi(out.substr(prefix.size()));
  }
  return served;
}

// Opens a plain TCP connection to the IPv4 loopback address and returns its descriptor, which the
// caller has to close, or -1 when the connection fails.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the rest is sent again until nothing is left. False
// means that the connection failed before all of it was handed over.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection that the server has closed would raise SIGPIPE
    // and end the whole test program.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One parsed answer. A header that was not sent leaves type empty, and the status is 0 if its text
// is no number.
struct Answer {
  int status = 0;
  std::string type;
  std::string body;
};

// Reads answers off fd until `want` of them have come, the connection
// ends, or nothing arrives for 10 seconds (1 second once `expected` answers
// have come). A HEAD answer has no body.
std::vector<Answer> readAnswers(int fd, size_t want, bool head = false, size_t expected = SIZE_MAX) {
  std::vector<Answer> answers;
  std::string buf;
  auto more = [&] {
    // Answers that are due come at once; one beyond them would too.
    pollfd p{fd, POLLIN, 0};
    // With the default `expected` of SIZE_MAX the wait is 10 seconds throughout. Timeout, error
    // and end of connection all return false, which callers treat alike as nothing more to come.
    if (poll(&p, 1, answers.size() < expected ? 10000 : 1000) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (answers.size() < want) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return answers;
    }
    // Keeps the line end of the last header but not the blank line, so that each header line, the
    // last one too, ends in "\r\n" for the loop below. Bytes after the blank line stay in buf for
    // the body or the next answer.
    std::string head_text = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    Answer a;
    // In "HTTP/1.1 200 OK" nine characters come before the status, so the three from offset 9 are
    // "200".
    a.status = std::atoi(head_text.substr(9, 3).c_str());
    size_t length = 0;
    // `at` is the line end before the header being read, which skips the status line. The loop
    // stops at the last line end, where at + 2 equals the size.
    for (size_t at = head_text.find("\r\n"); at != std::string::npos && at + 2 < head_text.size();
         at = head_text.find("\r\n", at + 2)) {
      std::string line = head_text.substr(at + 2, head_text.find("\r\n", at + 2) - at - 2);
      std::string name = line.substr(0, line.find(':'));
      // Header names do not depend on case, so they are lowered before the comparison.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts two characters after the colon: in "Content-Type: text/html" the colon is
      // at 12 and the value at 14. The minimum keeps the offset inside a line such as "X:", which
      // then gives an empty value.
      std::string value = line.substr(std::min(line.size(), line.find(':') + 2));
      if (name == "content-type") a.type = value;
      if (name == "content-length") length = std::stoul(value);
    }
    // A HEAD answer states a length but sends no body; waiting for those bytes would run into the
    // timeout or take them from the next answer.
    if (!head) {
      while (buf.size() < length) {
        // A body cut short is still returned with what came, so the caller sees a wrong body
        // rather than a missing answer.
        if (!more()) break;
      }
      a.body = buf.substr(0, length);
      buf.erase(0, std::min(length, buf.size()));
    }
    answers.push_back(a);
  }
  return answers;
}

TEST(MindmapServerTest, EveryRequestGetsTheWholePage) {
  e2e::Scratch s;
  s.Write("plan.md", kOutline);
  Served served = serve(s, {"plan.md"});
  ASSERT_GT(served.port, 0) << served.kr->Out() << served.kr->Err();
  const std::string page = kr_mindmap::Mindmap(kOutline);
  const std::string html = "text/html; charset=utf-8";
  // Ends after the Host line, not with the blank line, so that a case can add headers before
  // closing the header block.
  const std::string h = " HTTP/1.1\r\nHost: x\r\n";

  // In the pipelined case the three body bytes "abc" end right where PROPFIND begins, so the
  // server has to consume exactly Content-Length bytes to find the third request.
  static const struct {
    std::string name;
    std::string request;
    size_t answers;  // each one the page, 200
    bool head = false;
  } cases[] = {
      {"GET", "GET /" + h + "\r\n", 1},
      {"deep path and query", "GET /a/b/plan.md.html?x=1&y" + h + "\r\n", 1},
      {"POST without a length", "POST /api" + h + "\r\n", 1},
      {"PUT without a length", "PUT /x" + h + "\r\n", 1},
      {"POST with a body", "POST /x" + h + "Content-Length: 5\r\n\r\nhello", 1},
      {"chunked body", "POST /x" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 1},
      {"unknown methods", "PROPFIND /" + h + "\r\nMKCOL /d" + h + "\r\n", 2},
      {"lower-case method", "get /" + h + "\r\n", 1},
      {"DELETE, OPTIONS, TRACE", "DELETE /x" + h + "\r\nOPTIONS *" + h + "\r\nTRACE /" + h + "\r\n", 3},
      {"a range", "GET /" + h + "Range: bytes=0-9\r\n\r\n", 1},
      {"several ranges", "GET /" + h + "Range: bytes=0-9,20-29\r\n\r\n", 1},
      {"a range past the end", "GET /" + h + "Range: bytes=999999-\r\n\r\n", 1},
      {"the reload path without --watch", "GET /.kr/reload?v=0" + h + "\r\n", 1},
      {"pipelined, one with a body",
       "GET /1" + h + "\r\nPOST /2" + h + "Content-Length: 3\r\n\r\nabcPROPFIND /3" + h + "\r\n", 3},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 1},
      {"HEAD", "HEAD /x" + h + "\r\n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(served.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.request));
    // Asks for one answer more than is due, so a surplus one is noticed. With 3 due it wants 4,
    // and the wait for the fourth lasts a second at most.
    auto answers = readAnswers(fd, c.answers + 1, c.head, c.answers);
    close(fd);
    ASSERT_EQ(answers.size(), c.answers) << "then no more";
    for (const Answer& a : answers) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.type, html);
      EXPECT_EQ(a.body, c.head ? "" : page);
    }
  }

  // A body declared far larger than what comes: the server waits for it
  // and drops the connection when the client gives up, answering nothing.
  int fd = connectTo(served.port);
  ASSERT_TRUE(sendAll(fd, "POST /" + h + "Content-Length: 1000000000000\r\n\r\n" + std::string(65536, 'a')));
  // Closes only the sending side: the server sees the end of the input, while an answer could
  // still be read here.
  shutdown(fd, SHUT_WR);
  // With `expected` at 0 the wait is 1 second from the start; no answer may come before that or
  // before the connection ends.
  EXPECT_EQ(readAnswers(fd, 1, false, 0).size(), 0u);
  close(fd);
  auto after = httplib::Client("127.0.0.1", served.port).Get("/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, page);
}

TEST(MindmapServerTest, SlowClientsDoNotHoldUpOthers) {
  // The test holds 500 sockets and the server needs as many at its end. The limit is raised before
  // kr starts because a child process inherits it.
  if (std::string why = support::RaiseOpenFileLimit(1024); !why.empty()) GTEST_SKIP() << why;
  e2e::Scratch s;
  s.Write("plan.md", kOutline);
  Served served = serve(s, {"plan.md"});
  ASSERT_GT(served.port, 0) << served.kr->Err();

  // 500 clients that send their headers a line a second and never finish.
  std::vector<int> slow;
  for (int i = 0; i < 500; i++) {
    int fd = connectTo(served.port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n"));
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    // Results of sendAll are ignored, as the server is free to drop a slow client. The pause is
    // cut into tenths of a second so that the thread ends soon after `done` is set.
    for (int line = 0; !done; line++) {
      for (int fd : slow) sendAll(fd, "X-Line-" + std::to_string(line) + ": 1\r\n");
      for (int i = 0; i < 10 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let a few lines go by

  // A bounded wait, so that a server they starve fails here instead of hanging.
  httplib::Client client("127.0.0.1", served.port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  for (int i = 0; i < 3; i++) {
    auto res = client.Get("/");
    ASSERT_TRUE(res) << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kr_mindmap::Mindmap(kOutline));
  }
  // The thread is joined before the sockets are closed; otherwise it could write to a descriptor
  // that is closed or already in use for something else.
  done = true;
  drip.join();
  for (int fd : slow) close(fd);
  served.kr->Signal(SIGINT);
  EXPECT_EQ(served.kr->Wait(), 0);
}

TEST(MindmapServerTest, LargeBodiesAreNotKept) {
  e2e::Scratch s;
  s.Write("plan.md", kOutline);
  Served served = serve(s, {"plan.md"});
  ASSERT_GT(served.port, 0) << served.kr->Err();
  // Lets the server answer once before the first measurement, so that the cost of serving a page
  // is already in `before`.
  ASSERT_TRUE(waitUntilServing(served.port));
  // Peak memory never falls, so the difference of two readings shows growth even if the memory was
  // given back in between.
  long before = support::PeakMemoryKb(served.kr->pid());
  if (before < 0) GTEST_SKIP() << "this system does not tell another process's peak memory";

  const size_t size = size_t{1} << 30;  // 1 GiB, streamed
  int fd = connectTo(served.port);
  ASSERT_TRUE(sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  const std::string chunk(1 << 20, 'x');
  // 1024 sends of the same 1 MiB chunk make up the 1 GiB, so the test does not hold the body in
  // memory either.
  for (size_t sent = 0; sent < size; sent += chunk.size()) ASSERT_TRUE(sendAll(fd, chunk)) << sent;
  auto answers = readAnswers(fd, 1);
  close(fd);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, kr_mindmap::Mindmap(kOutline));
  long after = support::PeakMemoryKb(served.kr->pid());
  // The readings are in KiB, so the bound is 32 MiB, a thirty-second part of the body: a server
  // that kept the body would go far beyond it.
  EXPECT_LT(after - before, 32 * 1024) << "peak KiB before " << before << ", after " << after;
}

TEST(MindmapServerTest, PortZeroPrintsThePortServed) {
  e2e::Scratch s;
  s.Write("plan.md", kOutline);
  Served served = serve(s, {"plan.md"});
  ASSERT_GT(served.port, 0) << served.kr->Out();
  EXPECT_EQ(served.kr->Out(), "open => http://localhost:" + std::to_string(served.port) + "\n");
  auto res = httplib::Client("127.0.0.1", served.port).Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kr_mindmap::Mindmap(kOutline));
}

// The version a served page waits on, from its reload script.
std::string pageVersion(const std::string& page) {
  // The searched text is 14 characters long and the version after it 16. A page without the reload
  // script gives "".
  size_t at = page.find("/.kr/reload?v=");
  return at == std::string::npos ? "" : page.substr(at + 14, 16);
}

TEST(MindmapServerTest, WatchedPageIsRebuiltAndWaitingPagesAreTold) {
  e2e::Scratch s;
  s.Write("plan.md", "# One\n");
  Served served = serve(s, {"-w", "plan.md"});
  ASSERT_GT(served.port, 0) << served.kr->Err();
  httplib::Client client("127.0.0.1", served.port);
  client.set_read_timeout(60);

  auto first = client.Get("/any/path");
  ASSERT_TRUE(first);
  std::string version = pageVersion(first->body);
  // The version is that of the page before the reload script is added, as the script itself
  // contains the version.
  EXPECT_EQ(version, kr_mindmap::PageVersion(kr_mindmap::Mindmap("# One\n")));
  EXPECT_EQ(first->body, kr_mindmap::WithReload(kr_mindmap::Mindmap("# One\n"), version));

  // A page that is out of date hears so at once.
  auto stale = client.Get("/.kr/reload?v=0000000000000000");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->body, "reload");
  EXPECT_EQ(stale->get_header_value("Cache-Control"), "no-store");

  // A current page waits until the file changes.
  auto waiting = std::async(std::launch::async, [&] {
    return httplib::Client("127.0.0.1", served.port).Get("/.kr/reload?v=" + version);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Written under another name and then renamed: the rename swaps the file in one step, so the
  // watcher cannot read it half written.
  s.Write("plan.md.tmp", "# Two\n");
  fs::rename(s.Path("plan.md.tmp"), s.Path("plan.md"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto told = waiting.get();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->body, "reload");
  auto second = client.Get("/");
  ASSERT_TRUE(second);
  // The version is read from the page under test, so this checks the new outline and the place of
  // the script; how a version is derived was checked on the first page.
  EXPECT_EQ(second->body, kr_mindmap::WithReload(kr_mindmap::Mindmap("# Two\n"), pageVersion(second->body)));

  // A FIFO put in the file's place is not waited on: the page stays as it
  // was, and the next saved file still reaches the waiting page.
  auto afterFifo = std::async(std::launch::async, [&] {
    return httplib::Client("127.0.0.1", served.port).Get("/.kr/reload?v=" + pageVersion(second->body));
  });
  fs::remove(s.Path("plan.md"));
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The GET
  // that follows shows that the server still answers.
  ASSERT_EQ(mkfifo(s.Path("plan.md").c_str(), 0644), 0);
  auto during = client.Get("/");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->body, second->body);
  s.Write("plan.md.tmp", "# Three\n");
  fs::rename(s.Path("plan.md.tmp"), s.Path("plan.md"));
  ASSERT_EQ(afterFifo.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto toldAgain = afterFifo.get();
  ASSERT_TRUE(toldAgain);
  EXPECT_EQ(toldAgain->body, "reload");
  auto third = client.Get("/");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, kr_mindmap::WithReload(kr_mindmap::Mindmap("# Three\n"), pageVersion(third->body)));

  // Ctrl-C while a page waits: it is answered (ask again) and kr ends.
  auto held = std::async(std::launch::async, [&] {
    return httplib::Client("127.0.0.1", served.port).Get("/.kr/reload?v=" + pageVersion(third->body));
  });
  // Still unanswered after 300 ms, the request is taken as held by the server, so the signal
  // arrives while a page waits.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  served.kr->Signal(SIGINT);
  EXPECT_EQ(served.kr->Wait(), 0);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto ended = held.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200);
  // Empty rather than "reload", since the outline has not changed.
  EXPECT_EQ(ended->body, "");
  EXPECT_EQ(served.kr->Err(), "");
}

}  // namespace
