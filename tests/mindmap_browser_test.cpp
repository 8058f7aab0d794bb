#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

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

#include "tests/e2e.h"
#include "tests/mindmap_outline.h"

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

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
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
  std::string chromium = findOnPath("chromium");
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
  EXPECT_EQ(count(page, kCDN), 8u);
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

}  // namespace
