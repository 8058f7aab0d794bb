#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kr_mindmap/mindmap.h"
#include "tests/e2e.h"
#include "tests/mindmap_outline.h"

extern char** environ;

// Opens the page `kr mindmap` writes in a real browser, headless Chromium,
// with the libraries it names served from 127.0.0.1 instead of the CDN, and
// checks that the mind map is really drawn.
namespace {

namespace fs = std::filesystem;

const char kCDN[] = "https://cdn.jsdelivr.net/npm/";

const char* const kOutline = e2e::kMindmapOutline;

// Where tools/browser-packages.sh puts the npm packages: <name>@<version>
// folders, as on the CDN.
std::string packageCache() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base = xdg != nullptr && *xdg != 0 ? xdg : std::string(home ? home : "") + "/.cache";
  return base + "/kr-test-npm/npm";
}

// A stand-in for the CDN on 127.0.0.1 that also serves the page under test
// and remembers every request with the status it got.
class Mirror {
 public:
  Mirror(const std::string& packages) {
    server_.set_mount_point("/npm", packages);
    server_.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(page_, "text/html; charset=utf-8");
    });
    server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_[req.path] = res.status;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Mirror() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string prefix() const { return "http://127.0.0.1:" + std::to_string(port_) + "/npm/"; }
  void SetPage(const std::string& page) {
    std::lock_guard<std::mutex> lock(mu_);
    page_ = page;
  }
  std::map<std::string, int> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string page_;
  std::map<std::string, int> requests_;  // path -> last status
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct NodeText {
  std::string path;  // data-path: "1.2.3"
  std::string html;  // what the node shows
};

// The nodes of a dumped mind map: each is a <g class="markmap-node"
// data-path=...> holding a foreignObject whose one div holds the node's HTML.
std::vector<NodeText> markmapNodes(const std::string& dom) {
  std::vector<NodeText> nodes;
  const std::string marker = "class=\"markmap-node";
  for (size_t at = dom.find(marker); at != std::string::npos; at = dom.find(marker, at + 1)) {
    size_t tag = dom.rfind("<g ", at);
    size_t tagEnd = dom.find('>', at);
    size_t path = dom.find("data-path=\"", tag);
    if (tag == std::string::npos || path == std::string::npos || path > tagEnd) continue;
    path += 11;
    NodeText n{dom.substr(path, dom.find('"', path) - path), ""};
    size_t fo = dom.find("<foreignObject", tagEnd);
    size_t div = dom.find("<div", fo);
    size_t inner = dom.find('>', div);
    size_t close = dom.find("</div></foreignObject>", inner);
    if (fo == std::string::npos || close == std::string::npos) continue;
    n.html = dom.substr(inner + 1, close - inner - 1);
    nodes.push_back(n);
  }
  return nodes;
}

TEST(MindmapBrowserTest, DrawsEveryNodeAndTheToolbar) {
  std::string chromium = support::ChromiumPath();
  ASSERT_NE(chromium, "") << "Chromium is missing: run tools/deps.sh";
  std::string packages = packageCache();
  ASSERT_TRUE(fs::is_directory(packages + "/markmap-view@0.14.4"))
      << packages << " lacks the browser packages: run tools/deps.sh";

  e2e::Scratch s;
  s.Write("outline.md", kOutline);
  auto kr = s.Kr({"mindmap", "outline.md"});
  ASSERT_EQ(kr.status, 0) << kr.out;
  std::string page = s.Read("outline.md.html");

  // A copy pointed at the local mirror; the page kr wrote stays as it is.
  Mirror mirror(packages);
  // Its eight tags, and the line the page shows when they do not load.
  EXPECT_EQ(count(page, kCDN), 9u);
  std::string copy = replaceAll(page, kCDN, mirror.prefix());
  EXPECT_EQ(copy.find("jsdelivr"), std::string::npos);
  mirror.SetPage(copy);

  std::string shot = std::string(KR_BUILD_DIR) + "/mindmap-browser.png";
  fs::remove(shot);
  // Virtual time lets the page run its timers and transitions without
  // waiting for them in real time; with no network but 127.0.0.1.
  auto browser = e2e::Run(chromium,
                          {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update",
                           "--disable-sync", "--user-data-dir=" + s.root() + "/chromium",
                           "--virtual-time-budget=10000", "--window-size=1280,800",
                           "--screenshot=" + shot, "--dump-dom",
                           "http://127.0.0.1:" + std::to_string(mirror.port()) + "/page.html"},
                          {.timeout_seconds = 180});
  ASSERT_EQ(browser.status, 0) << browser.err;
  const std::string& dom = browser.out;

  // Nodes by their place in the tree. The dump may catch a transition
  // half-way, when a replaced node and its successor are both present.
  std::map<std::string, std::set<std::string>> nodes;
  for (const NodeText& n : markmapNodes(dom)) nodes[n.path].insert(n.html);
  std::map<std::string, std::string> want = {
      {"1", "Project plan"},
      {"1.2", "Goals"},
      {"1.2.3", "Ship <code>kr mindmap</code>"},
      {"1.2.3.4", "Nested item with <a href=\"https://example.com/docs\">a link</a>"},
      {"1.2.3.4.5", "Deeper item"},
      {"1.2.6", "Second goal"},
      {"1.7", "Code"},
      {"1.7.8", "<pre class=\"language-js\""},
  };
  EXPECT_EQ(nodes.size(), want.size()) << dom;
  for (const auto& [path, text] : want) {
    ASSERT_TRUE(nodes.count(path)) << "no node " << path << " (" << text << ")\n" << dom;
    for (const std::string& content : nodes[path]) {
      EXPECT_EQ(content.substr(0, text.size()), text) << path;
    }
  }
  EXPECT_NE(dom.find("<code class=\"language-js\">console"), std::string::npos);

  EXPECT_EQ(count(dom, "class=\"mm-toolbar\""), 1u) << dom;
  EXPECT_EQ(count(dom, "<div class=\"mm-toolbar\" style=\"position: absolute; bottom: 20px; "
                       "right: 20px;\">"),
            1u);
  for (const char* item : {"Zoom in", "Zoom out", "Fit window size",
                           "Recursively toggle the next node"}) {
    EXPECT_NE(dom.find(std::string("class=\"mm-toolbar-item\" title=\"") + item + "\""),
              std::string::npos)
        << item;
  }

  // Every library came from the mirror at the version the page names,
  // including Prism, which markmap-lib loads by itself for the code block.
  auto requests = mirror.Requests();
  for (const auto& [path, status] : requests) {
    if (path.rfind("/npm/", 0) == 0) {
      EXPECT_EQ(status, 200) << path;
    }
  }
  for (const char* path : {"/npm/d3@6.7.0/dist/d3.min.js",
                           "/npm/markmap-view@0.14.4/dist/index.min.js",
                           "/npm/prismjs@1.28.0/components/prism-core.min.js",
                           "/npm/prismjs@1.28.0/components/prism-javascript.min.js"}) {
    EXPECT_TRUE(requests.count(path)) << path;
  }

  std::ifstream png(shot, std::ios::binary);
  std::string magic(8, '\0');
  png.read(magic.data(), 8);
  EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << "no screenshot at " << shot;
  std::cout << "screenshot: " << shot << "\n";
}

std::string base64(const std::string& data) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
  }
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

// Headless Chromium driven through its DevTools pipe (it reads commands on
// descriptor 3 and writes answers and events on 4, each a JSON text ended
// by a NUL byte), for pages that kr serves or writes. No request reaches the
// network: requests for the CDN are answered from the local package cache
// (or refused, with no packages), requests for 127.0.0.1 and files go
// through, and every other one is refused as if the machine were offline.
class Browser {
 public:
  Browser(const std::string& chromium, const std::string& profile, std::string packages)
      : packages_(std::move(packages)) {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
    std::vector<std::string> args = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--remote-debugging-pipe", "--user-data-dir=" + profile,
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                     "--window-size=1280,800", "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, chromium.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(commands[0]);
    close(answers[1]);
    in_ = commands[1];
    out_ = answers[0];
    fcntl(in_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFD, FD_CLOEXEC);
  }

  ~Browser() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Opens url in a new tab that this object then talks to from now on,
  // with or without running its scripts.
  bool Open(const std::string& url, bool scripts = true) {
    auto target = call("Target.createTarget", {{"url", "about:blank"}});
    if (!target) return false;
    auto attached = call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached) return false;
    session_ = (*attached)["sessionId"];
    if (!call("Fetch.enable", {{"patterns", {{{"urlPattern", "*"}}}}})) return false;
    if (!scripts && !call("Emulation.setScriptExecutionDisabled", {{"value", true}})) return false;
    return call("Page.navigate", {{"url", url}}).has_value();
  }

  // The value of a JavaScript expression in the page; null when it fails.
  nlohmann::json Eval(const std::string& expression) {
    auto r = call("Runtime.evaluate", {{"returnByValue", true}, {"expression", expression}});
    if (!r || !(*r)["result"].contains("value")) return nullptr;
    return (*r)["result"]["value"];
  }

  // Waits, up to a minute, until expression is true in the page.
  bool WaitUntil(const std::string& expression) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Eval(expression) == true) return true;
      serve(200);
    }
    return false;
  }

  // The text of every node of the drawn map, by its place in the tree
  // ("1.2"); a node on its way out during a transition may add a second.
  std::map<std::string, std::set<std::string>> Nodes() {
    auto r = call("Runtime.evaluate",
                  {{"returnByValue", true},
                   {"expression",
                    "Array.from(document.querySelectorAll('g.markmap-node')).map(function (g) {"
                    "  var div = g.querySelector('foreignObject > div');"
                    "  return [g.getAttribute('data-path'), div ? div.textContent.trim() : ''];"
                    "})"}});
    std::map<std::string, std::set<std::string>> nodes;
    if (!r || !(*r)["result"].contains("value")) return nodes;
    for (const auto& pair : (*r)["result"]["value"]) nodes[pair[0].get<std::string>()].insert(pair[1].get<std::string>());
    return nodes;
  }

  // The texts of the map in tree order, once each node shows one text and
  // they stayed the same for a second; what it showed last after a minute.
  std::vector<std::string> SettledTexts() {
    std::vector<std::string> last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> texts;
      bool settled = true;
      for (const auto& [path, shown] : Nodes()) {
        settled = settled && shown.size() == 1;
        texts.insert(texts.end(), shown.begin(), shown.end());
      }
      if (settled && !texts.empty() && texts == last) return texts;
      last = texts;
      serve(1000);
    }
    return last;
  }

  // Waits, up to a minute, until the map shows exactly the texts in want
  // (in tree order); returns what it showed last.
  std::vector<std::string> WaitForTexts(const std::vector<std::string>& want) {
    std::vector<std::string> texts;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      texts.clear();
      bool settled = true;
      for (const auto& [path, shown] : Nodes()) {
        settled = settled && shown.size() == 1;
        texts.insert(texts.end(), shown.begin(), shown.end());
      }
      if (settled && texts == want) return texts;
      serve(200);
    }
    return texts;
  }

 private:
  bool send(const nlohmann::json& message) {
    std::string text = message.dump();
    text.push_back('\0');
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t n = write(in_, rest.data(), rest.size());
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends a command to the tab (or the browser before Open) and waits up
  // to 30 seconds for its result, answering CDN requests meanwhile.
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params) {
    int id = next_id_++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session_.empty()) message["sessionId"] = session_;
    if (!send(message)) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(1000);
      if (!m) continue;
      if (m->contains("id") && (*m)["id"] == id) {
        if (m->contains("error")) return std::nullopt;
        return (*m)["result"];
      }
    }
    return std::nullopt;
  }

  // Handles what comes for up to ms milliseconds.
  void serve(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) next(50);
  }

  // The next message other than a CDN request, which it answers.
  std::optional<nlohmann::json> next(int timeout_ms) {
    for (;;) {
      size_t end = buf_.find('\0');
      if (end == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      auto m = nlohmann::json::parse(buf_.substr(0, end), nullptr, false);
      buf_.erase(0, end + 1);
      if (m.is_discarded()) continue;
      if (m.value("method", "") == "Fetch.requestPaused") {
        answer(m["params"]);
        continue;
      }
      return m;
    }
  }

  void answer(const nlohmann::json& paused) {
    std::string url = paused["request"]["url"];
    std::string method = "Fetch.failRequest";
    nlohmann::json params = {{"requestId", paused["requestId"]}, {"errorReason", "InternetDisconnected"}};
    if (url.rfind(kCDN, 0) == 0 && !packages_.empty()) {
      fulfill(paused);
      return;
    }
    bool network = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    if (!network || url.rfind("http://127.0.0.1:", 0) == 0) {
      method = "Fetch.continueRequest";
      params.erase("errorReason");
    } else {
      refused_.push_back(url);
    }
    send({{"id", next_id_++}, {"method", method}, {"sessionId", session_}, {"params", params}});
  }

  void fulfill(const nlohmann::json& paused) {
    std::string url = paused["request"]["url"];
    std::string path = packages_ + "/" + url.substr(std::string(kCDN).size());
    path = path.substr(0, path.find('?'));
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    static const std::map<std::string, std::string> types = {
        {".js", "application/javascript"}, {".css", "text/css"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},            {".ttf", "font/ttf"}};
    std::string type = "application/octet-stream";
    for (const auto& [ext, t] : types) {
      if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) type = t;
    }
    cdnRequests_[url] = file ? 200 : 404;
    nlohmann::json message = {
        {"id", next_id_++},
        {"method", "Fetch.fulfillRequest"},
        {"sessionId", session_},
        {"params",
         {{"requestId", paused["requestId"]},
          {"responseCode", file ? 200 : 404},
          {"responseHeaders",
           {{{"name", "Content-Type"}, {"value", type}}, {{"name", "Access-Control-Allow-Origin"}, {"value", "*"}}}},
          {"body", base64(content.str())}}}};
    send(message);
  }

 public:
  std::map<std::string, int> cdnRequests_;  // URL -> status given
  std::vector<std::string> refused_;        // requests answered as if offline

 private:
  std::string packages_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  int next_id_ = 1;
  std::string session_;
};

class MindmapServedBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = support::ChromiumPath();
    ASSERT_NE(chromium_, "") << "Chromium is missing: run tools/deps.sh";
    ASSERT_TRUE(fs::is_directory(packageCache() + "/markmap-view@0.14.4"))
        << packageCache() << " lacks the browser packages: run tools/deps.sh";
  }

  // Starts `kr mindmap -p 0 ARGS...` and returns the address it serves.
  std::string serve(std::vector<std::string> args) {
    args.insert(args.begin(), {"mindmap", "-p", "0"});
    kr_ = s_.StartKr(args);
    if (!kr_->WaitForOutput("\n")) return "";
    std::string out = kr_->Out();
    const std::string prefix = "open => http://localhost:";
    if (out.rfind(prefix, 0) != 0) return "";
    return "http://127.0.0.1:" + out.substr(prefix.size(), out.size() - prefix.size() - 1) + "/";
  }

  std::string chromium_;
  e2e::Scratch s_;
  std::unique_ptr<e2e::Process> kr_;
};

// Outlines that hold what would end the page's template element or hide
// the rest of the page: every node still shows its text as written.
TEST_F(MindmapServedBrowserTest, OutlinesThatLookLikeHTMLAreDrawnWhole) {
  static const struct {
    const char* name;
    std::string markdown;
    std::vector<std::string> texts;  // in tree order
  } cases[] = {
      {"end tag", "# Script tags\n\n- `</script>` in code\n- after it\n",
       {"Script tags", "</script> in code", "after it"}},
      {"any case, a space", "# Upper\n\n- `</SCRIPT >` shouted\n- last\n", {"Upper", "</SCRIPT > shouted", "last"}},
      {"comment, then script", "# Comment\n\n- `<!-- <script>` quoted\n- end\n", {"Comment", "<!-- <script> quoted", "end"}},
      {"code block about HTML",
       "# Code\n\n## A page\n\n```html\n<script>\n  document.title = '</script>';\n</script>\n<!-- note -->\n```\n",
       {"Code", "A page", "<script>\n  document.title = '</script>';\n</script>\n<!-- note -->"}},
  };
  Browser browser(chromium_, s_.root() + "/chromium", packageCache());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.Write("outline.md", c.markdown);
    std::string address = serve({"outline.md"});
    ASSERT_NE(address, "") << kr_->Err();
    ASSERT_TRUE(browser.Open(address));
    EXPECT_EQ(browser.WaitForTexts(c.texts), c.texts);
    for (const auto& [url, status] : browser.cdnRequests_) EXPECT_EQ(status, 200) << url;
    kr_->Signal(SIGTERM);
    EXPECT_EQ(kr_->Wait(), 0);
  }
}

// With --watch, an open page shows the outline as saved, without a reload
// by hand, however the editor saves it.
TEST_F(MindmapServedBrowserTest, WatchedPageFollowsTheFile) {
  s_.Write("plan.md", "# One\n\n- a\n");
  std::string address = serve({"-w", "plan.md"});
  ASSERT_NE(address, "") << kr_->Err();
  Browser browser(chromium_, s_.root() + "/chromium", packageCache());
  ASSERT_TRUE(browser.Open(address + "any/path"));
  std::vector<std::string> want = {"One", "a"};
  ASSERT_EQ(browser.WaitForTexts(want), want);

  // Saved as most editors do: a new file renamed over the old one.
  s_.Write("plan.md.swp", "# Two\n\n- b\n");
  fs::rename(s_.Path("plan.md.swp"), s_.Path("plan.md"));
  want = {"Two", "b"};
  EXPECT_EQ(browser.WaitForTexts(want), want);

  // Written in place.
  std::ofstream(s_.Path("plan.md"), std::ios::trunc) << "# Three\n\n- c\n- d\n";
  want = {"Three", "c", "d"};
  EXPECT_EQ(browser.WaitForTexts(want), want);

  kr_->Signal(SIGINT);
  EXPECT_EQ(kr_->Wait(), 0);
  EXPECT_EQ(kr_->Err(), "");
}

// An outline that makes the libraries load more files as they draw it:
// KaTeX (and its fonts) for the math, Prism and two of its languages, one
// needing another, for the code.
const char kLoadingOutline[] = R"md(# Offline plan

## Math

- Area $\pi r^2$
- Sum $\sum_{i=1}^n i$

## Code

### JavaScript

```js
console.log("hi");
```

### C++

```cpp
int main() { return 0; }
```

## Links

- [docs](https://example.com/docs)
)md";

// Whether the map is drawn with everything loaded later: both formulas by
// KaTeX, both code blocks highlighted.
const char kFullyDrawn[] =
    "document.querySelectorAll('g.markmap-node .katex').length === 2 &&"
    "document.querySelectorAll('g.markmap-node code.language-js .token').length > 0 &&"
    "document.querySelectorAll('g.markmap-node code.language-cpp .token').length > 0";

class MindmapOfflineBrowserTest : public MindmapServedBrowserTest {
 protected:
  std::string fileAddress(const std::string& name) { return "file://" + s_.Path(name); }
};

// With no route to the CDN, the page shows the outline itself: headings and
// items as text, links that work, and the line on --offline; and it needs
// no script for that.
TEST_F(MindmapOfflineBrowserTest, PageWithoutTheCDNShowsTheOutline) {
  s_.Write("outline.md", kOutline);
  auto kr = s_.Kr({"mindmap", "outline.md"});
  ASSERT_EQ(kr.status, 0) << kr.err;
  const std::string shown =
      "(function () {"
      "  var outline = document.getElementById('kr-outline');"
      "  var link = document.querySelector('#kr-outline a[href=\"https://example.com/docs\"]');"
      "  return document.readyState === 'complete' && outline !== null && outline.offsetHeight > 0 &&"
      "    link !== null && link.offsetHeight > 0 && link.textContent === 'a link' ? document.body.innerText : '';"
      "})()";
  for (bool scripts : {true, false}) {
    SCOPED_TRACE(scripts ? "scripts on" : "scripts off");
    Browser browser(chromium_, s_.root() + (scripts ? "/chromium" : "/chromium-noscript"), "");
    ASSERT_TRUE(browser.Open(fileAddress("outline.md.html"), scripts));
    ASSERT_TRUE(browser.WaitUntil(shown + " !== ''"));
    std::string text = browser.Eval(shown);
    EXPECT_EQ(text,
              "The mind map is drawn by scripts from https://cdn.jsdelivr.net/npm/, which did not load: here is its "
              "outline. kr mindmap --offline FILE writes a page that needs no network.\n\n"
              "Project plan\nGoals\nShip kr mindmap\nNested item with a link\nDeeper item\nSecond goal\nCode\n"
              "console.log(\"hi\");\n");
    EXPECT_EQ(browser.Eval("document.querySelectorAll('svg').length"), 0);
    if (scripts) {
      EXPECT_FALSE(browser.refused_.empty()) << "the page asked the CDN for nothing";
    }
  }
}

// The --offline page draws the map that the other page draws with the CDN,
// node for node, from a file and with nothing asked of the network.
TEST_F(MindmapOfflineBrowserTest, OfflinePageDrawsTheSameMapFromAFile) {
  s_.Write("plan.md", kLoadingOutline);
  auto kr = s_.Kr({"mindmap", "plan.md"});
  ASSERT_EQ(kr.status, 0) << kr.err;
  s_.Write("online.html", s_.Read("plan.md.html"));
  kr = s_.Kr({"mindmap", "--offline", "plan.md"});
  ASSERT_EQ(kr.status, 0) << kr.err;
  EXPECT_EQ(kr.out + kr.err, "");

  std::vector<std::string> online;
  {
    Browser browser(chromium_, s_.root() + "/chromium-online", packageCache());
    ASSERT_TRUE(browser.Open(fileAddress("online.html")));
    ASSERT_TRUE(browser.WaitUntil(kFullyDrawn));
    online = browser.SettledTexts();
    // Drawn as before: the outline is out of the page, and so is its class.
    EXPECT_EQ(browser.Eval("document.getElementById('kr-outline') === null && "
                           "!document.documentElement.classList.contains('kr-drawn')"),
              true);
    EXPECT_TRUE(browser.cdnRequests_.count(std::string(kCDN) + "katex@0.16.0/dist/katex.min.js"));
    EXPECT_TRUE(browser.cdnRequests_.count(std::string(kCDN) + "prismjs@1.28.0/components/prism-c.min.js"));
  }
  EXPECT_EQ(online.size(), 11u);

  Browser browser(chromium_, s_.root() + "/chromium-offline", "");
  ASSERT_TRUE(browser.Open(fileAddress("plan.md.html")));
  EXPECT_EQ(browser.WaitForTexts(online), online);
  EXPECT_EQ(browser.Eval(kFullyDrawn), true);
  EXPECT_EQ(browser.Eval("document.getElementById('kr-outline') === null && "
                         "document.querySelectorAll('.mm-toolbar').length === 1"),
            true);
  EXPECT_EQ(browser.refused_, std::vector<std::string>{});
}

// Served with -w, the --offline page draws and follows the file with the
// network off; the browser asks nothing of anyone but kr.
TEST_F(MindmapOfflineBrowserTest, ServedOfflinePageFollowsTheFile) {
  s_.Write("plan.md", kLoadingOutline);
  std::string address = serve({"-w", "-o", "plan.md"});
  ASSERT_NE(address, "") << kr_->Err();
  Browser browser(chromium_, s_.root() + "/chromium", "");
  ASSERT_TRUE(browser.Open(address));
  ASSERT_TRUE(browser.WaitUntil(kFullyDrawn));
  EXPECT_EQ(browser.SettledTexts().size(), 11u);

  s_.Write("plan.md.swp", "# Two\n\n- $x^2$\n");
  fs::rename(s_.Path("plan.md.swp"), s_.Path("plan.md"));
  ASSERT_TRUE(browser.WaitUntil("document.querySelectorAll('g.markmap-node').length === 2 &&"
                                "document.querySelectorAll('g.markmap-node .katex').length === 1"));
  std::vector<std::string> texts = browser.SettledTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Two");
  EXPECT_EQ(browser.refused_, std::vector<std::string>{});

  kr_->Signal(SIGINT);
  EXPECT_EQ(kr_->Wait(), 0);
  EXPECT_EQ(kr_->Err(), "");
}

}  // namespace
