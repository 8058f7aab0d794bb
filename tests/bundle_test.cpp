#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/e2e.h"

namespace {

// Options for a kr run that builds with the Go toolchain: one build cache
// shared by every test and both build trees (a cold cache compiles the
// standard library once per target system, which takes minutes), and
// nothing ever fetched from the network.
e2e::RunOptions goOptions() {
  e2e::RunOptions o;
  o.env["GOCACHE"] = KR_SOURCE_DIR "/build-go-cache";
  o.env["GOPROXY"] = "off";
  o.env["GOSUMDB"] = "off";
  o.env["GOFLAGS"] = "-mod=readonly";
  o.env["GOTOOLCHAIN"] = "local";
  for (const char* name : {"GOOS", "GOARCH", "CGO_ENABLED"}) o.env[name] = std::nullopt;
  o.timeout_seconds = 540;
  return o;
}

void writeSite(const e2e::Scratch& s, const std::string& dir) {
  s.Write(dir + "/index.html", "<h1>bee</h1>\n");
  s.Write(dir + "/css/app.css", "body { color: red; }\n");
}

// What kr prints before it compiles.
std::string description(const std::string& from, const std::string& name,
                        const std::string& platform) {
  return "___> " + platform + "\nbundle app:\n=> from: " + from + "\n=> name: " + name +
         "\n=> platform: " + platform + "\n";
}

std::string success(const std::string& name) { return "=> bundle success: " + name + "👏\n"; }

std::string head(const e2e::Scratch& s, const std::string& path, size_t n) {
  return s.Read(path).substr(0, n);
}

const std::string kElf = "\x7f" "ELF";
const std::string kMachO64 = "\xcf\xfa\xed\xfe";
const std::string kPe = "MZ";

struct Response {
  std::string status;  // the status line, "HTTP/1.0 200 OK"
  std::string body;
};

// A plain HTTP/1.0 GET on 127.0.0.1. The server prints its start lines just
// before it listens, so a refused connection is retried for a while.
Response httpGet(int port, const std::string& path) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int fd = -1;
  for (int attempt = 0; attempt < 100; attempt++) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) return {"no connection", ""};
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return {"write failed", ""};
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t eol = raw.find("\r\n");
  size_t body = raw.find("\r\n\r\n");
  if (eol == std::string::npos || body == std::string::npos) return {raw, ""};
  return {raw.substr(0, eol), raw.substr(body + 4)};
}

// Starts the built server on a free port and checks its start lines and the
// pages of writeSite.
void expectServes(const e2e::Scratch& s, const std::string& exe) {
  int port = e2e::FreePort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  e2e::Process server(s.Path(exe), {"-port", p});
  ASSERT_TRUE(server.WaitForOutput("rerov-izi start: http://localhost:" + p + "\n"))
      << server.Out() << server.Err();
  // The first line names the first non-loopback IPv4 address, or is empty
  // after a report when the host has none.
  const std::string out = server.Out();
  const std::string local = "rerov-izi start: http://localhost:" + p + "\n";
  const std::string prefix = "rerov-izi start: http://";
  if (out != "get local ip error: can not get ip\n" + prefix + ":" + p + "\n" + local) {
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    size_t colon = out.find(':', prefix.size());
    ASSERT_NE(colon, std::string::npos) << out;
    std::string ip = out.substr(prefix.size(), colon - prefix.size());
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << out;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << out;
    EXPECT_EQ(out.substr(colon), ":" + p + "\n" + local);
  }

  Response index = httpGet(port, "/");
  EXPECT_EQ(index.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(index.body, "<h1>bee</h1>\n");
  Response css = httpGet(port, "/css/app.css");
  EXPECT_EQ(css.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(css.body, "body { color: red; }\n");
  EXPECT_EQ(httpGet(port, "/missing.html").status, "HTTP/1.0 404 Not Found");
  server.Signal(SIGTERM);
}

TEST(BundleTest, LinuxServerServesTheSite) {
  e2e::Scratch s;
  writeSite(s, "dist");
  auto r = s.Kr({"bundle", "dist", "-p", "linux"}, goOptions());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, description("dist", "bee", "linux") + success("bee"));
  EXPECT_EQ(e2e::Mode(s.Path("bee.go")), -1);
  ASSERT_EQ(head(s, "bee", 4), kElf);
  expectServes(s, "bee");
}

// The name is written into the program as a quoted string, so a space or a
// byte outside ASCII reaches the toolchain unchanged.
TEST(BundleTest, DirectoryNameWithSpaceAndNonAscii) {
  e2e::Scratch s;
  writeSite(s, "web out/ü");
  auto r = s.Kr({"bundle", "web out/ü", "-p", "linux", "-n", "site"}, goOptions());
  EXPECT_EQ(r.out, description("web out/ü", "site", "linux") + success("site"));
  ASSERT_EQ(head(s, "site", 4), kElf);
  expectServes(s, "site");
}

TEST(BundleTest, TargetPlatforms) {
  static const struct {
    std::vector<std::string> args;
    std::string platform;
    std::string exe;
    std::string magic;
  } cases[] = {
      {{"bundle", "dist"}, "darwin", "bee", kMachO64},
      {{"bundle", "dist", "-p", "windows"}, "windows", "bee.exe", kPe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    e2e::Scratch s;
    writeSite(s, "dist");
    auto r = s.Kr(c.args, goOptions());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, description("dist", "bee", c.platform) + success("bee"));
    EXPECT_EQ(head(s, c.exe, c.magic.size()), c.magic);
    EXPECT_EQ(e2e::Mode(s.Path("bee.go")), -1);
  }
}

TEST(BundleTest, FlagsBind) {
  e2e::Scratch s;
  writeSite(s, "dist");
  auto r = s.Kr({"bundle", "--name", "x", "-p", "linux", "dist"}, goOptions());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, description("dist", "x", "linux") + success("x"));
  EXPECT_EQ(head(s, "x", 4), kElf);
}

// The go tool reads the first of two environment entries with one name, so
// a target inherited from the user's shell must not survive next to the
// chosen one.
TEST(BundleTest, ChosenPlatformBeatsInheritedEnvironment) {
  e2e::Scratch s;
  writeSite(s, "dist");
  auto options = goOptions();
  options.env["GOOS"] = "windows";
  options.env["CGO_ENABLED"] = "1";
  auto r = s.Kr({"bundle", "dist", "-p", "linux"}, options);
  EXPECT_EQ(r.out, description("dist", "bee", "linux") + success("bee"));
  EXPECT_EQ(head(s, "bee", 4), kElf);
  EXPECT_EQ(e2e::Mode(s.Path("bee.exe")), -1);
}

TEST(BundleTest, FailuresAndWhatTheyLeave) {
  static const struct {
    std::string label;
    std::vector<std::string> args;
    std::string present;     // bee.go content before the run; none when empty
    std::string out;         // the whole standard output
    std::string source;      // the .go file expected afterwards; none when empty
    std::string sourceHas;   // a line that file holds
    std::string path;        // PATH for the run; inherited when empty
  } cases[] = {
      {"existing source", {"bundle", "dist"}, "package keep\n",
       description("dist", "bee", "darwin") +
           "bundle error: bee.go already exists; move it away or choose another name\n",
       "bee.go", "package keep\n"},
      {"missing directory", {"bundle", "nosuch", "-p", "linux"}, "",
       description("nosuch", "bee", "linux") + "bundle error: exit status 1\n", "bee.go",
       "//go:embed \"nosuch\"\n"},
      {"outside the working directory", {"bundle", "../dist", "-n", "site", "-p", "linux"}, "",
       description("../dist", "site", "linux") + "bundle error: exit status 1\n", "site.go",
       "\tstatic, err := fs.Sub(efs, \"../dist\")\n"},
      {"quote", {"bundle", "a\"b"}, "",
       description("a\"b", "bee", "darwin") +
           "bundle error: can not embed \"a\\\"b\": a directory name must not hold a quote, "
           "backquote, backslash or newline\n"},
      {"backquote", {"bundle", "a`b"}, "",
       description("a`b", "bee", "darwin") +
           "bundle error: can not embed \"a`b\": a directory name must not hold a quote, "
           "backquote, backslash or newline\n"},
      {"backslash", {"bundle", "a\\b"}, "",
       description("a\\b", "bee", "darwin") +
           "bundle error: can not embed \"a\\\\b\": a directory name must not hold a quote, "
           "backquote, backslash or newline\n"},
      {"newline", {"bundle", "a\nb"}, "",
       description("a\nb", "bee", "darwin") +
           "bundle error: can not embed \"a\\nb\": a directory name must not hold a quote, "
           "backquote, backslash or newline\n"},
      {"no go on the path", {"bundle", "dist"}, "",
       description("dist", "bee", "darwin") +
           "bundle error: exec: \"go\": executable file not found in $PATH\n",
       "bee.go", "//go:embed \"dist\"\n", "/nonexistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Scratch s;
    writeSite(s, "dist");
    writeSite(s, "../dist");
    if (!c.present.empty()) s.Write("bee.go", c.present);
    auto options = goOptions();
    if (!c.path.empty()) options.env["PATH"] = c.path;
    auto r = s.Kr(c.args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    for (const char* left : {"bee.go", "site.go"}) {
      if (c.source == left) {
        EXPECT_NE(s.Read(left).find(c.sourceHas), std::string::npos) << s.Read(left);
      } else {
        EXPECT_EQ(e2e::Mode(s.Path(left)), -1) << left;
      }
    }
    EXPECT_EQ(e2e::Mode(s.Path("bee")), -1);
  }
}

TEST(BundleTest, TakesExactlyOneDirectory) {
  e2e::Scratch s;
  auto r = s.Kr({"bundle"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "accepts 1 arg(s), received 0\n");
}

}  // namespace
