#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "tests/e2e.h"

extern char** environ;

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

// However the folder is typed (tab completion adds a slash), it is the
// same folder, named the same way in the program.
TEST(BundleTest, FolderSpellings) {
  for (const std::string typed : {"dist/", "./dist", "dist//", "./dist/./"}) {
    SCOPED_TRACE(typed);
    e2e::Scratch s;
    writeSite(s, "dist");
    auto r = s.Kr({"bundle", typed, "-p", "linux"}, goOptions());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, description("dist", "bee", "linux") + success("bee"));
    EXPECT_EQ(head(s, "bee", 4), kElf);
  }
}

TEST(BundleTest, FailuresAndWhatTheyLeave) {
  const std::string quoteRule = ": a directory name must not hold a quote, backquote, backslash or newline\n";
  const struct {
    std::string label;
    std::vector<std::string> args;
    std::string present;     // bee.go content before the run; none when empty
    std::string from;        // the folder as described
    std::string err;         // the whole standard error
    std::string source;      // the .go file expected afterwards; none when empty
    std::string sourceHas;   // a line that file holds
    std::string path;        // PATH for the run; inherited when empty
  } cases[] = {
      {"existing source", {"bundle", "dist"}, "package keep\n", "dist",
       "bundle error: bee.go already exists; move it away or choose another name\n", "bee.go",
       "package keep\n"},
      // Folders go:embed cannot take are refused before anything is written.
      {"missing folder", {"bundle", "nosuch", "-p", "linux"}, "", "nosuch",
       "bundle error: nosuch: no such folder\n"},
      {"a file", {"bundle", "dist/index.html/", "-p", "linux"}, "", "dist/index.html",
       "bundle error: dist/index.html: not a folder\n"},
      {"outside the working folder", {"bundle", "../dist", "-n", "site", "-p", "linux"}, "", "../dist",
       "bundle error: ../dist: outside the working folder\n"},
      {"out and back in", {"bundle", "dist/../../dist", "-p", "linux"}, "", "../dist",
       "bundle error: ../dist: outside the working folder\n"},
      {"the working folder", {"bundle", "./", "-p", "linux"}, "", ".",
       "bundle error: .: the working folder itself; name a folder inside it\n"},
      {"quote", {"bundle", "a\"b"}, "", "a\"b", "bundle error: can not embed \"a\\\"b\"" + quoteRule},
      {"backquote", {"bundle", "a`b"}, "", "a`b", "bundle error: can not embed \"a`b\"" + quoteRule},
      {"backslash", {"bundle", "a\\b"}, "", "a\\b", "bundle error: can not embed \"a\\\\b\"" + quoteRule},
      {"newline", {"bundle", "a\nb"}, "", "a\nb", "bundle error: can not embed \"a\\nb\"" + quoteRule},
      {"no go on the path", {"bundle", "dist"}, "", "dist",
       "bundle error: exec: \"go\": executable file not found in $PATH; bee.go was kept for inspection\n",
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
    EXPECT_EQ(r.status, 1);
    const bool site = std::find(c.args.begin(), c.args.end(), "site") != c.args.end();
    const bool linux = std::find(c.args.begin(), c.args.end(), "linux") != c.args.end();
    EXPECT_EQ(r.out, description(c.from, site ? "site" : "bee", linux ? "linux" : "darwin"));
    EXPECT_EQ(r.err, c.err);
    for (const char* left : {"bee.go", "site.go"}) {
      if (c.source == left) {
        EXPECT_NE(s.Read(left).find(c.sourceHas), std::string::npos) << s.Read(left);
      } else {
        EXPECT_EQ(e2e::Mode(s.Path(left)), -1) << left;
      }
    }
    EXPECT_EQ(e2e::Mode(s.Path("bee")), -1);
  }

  // An absolute path, even to a folder inside the working folder.
  e2e::Scratch s;
  writeSite(s, "dist");
  auto r = s.Kr({"bundle", s.Path("dist")}, goOptions());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bundle error: " + s.Path("dist") +
                       ": an absolute path; name the folder relative to the working folder\n");
  EXPECT_EQ(e2e::Entries(s.work()), std::vector<std::string>{"dist"});
}

// When go build fails, what it said comes first, and the source it was
// given stays for a look.
TEST(BundleTest, CompileFailureShowsTheToolchainsMessage) {
  e2e::Scratch s;
  s.Write("site/.hidden", "");  // go:embed leaves out dot files: nothing to embed
  auto r = s.Kr({"bundle", "site", "-p", "linux"}, goOptions());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, description("site", "bee", "linux"));
  const std::string tail = "bundle error: exit status 1; bee.go was kept for inspection\n";
  EXPECT_EQ(r.err.rfind("bee.go:", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("cannot embed directory site"), std::string::npos) << r.err;
  ASSERT_GT(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_NE(s.Read("bee.go").find("//go:embed \"site\"\n"), std::string::npos);
}

// Stands in for the Go toolchain where only kr's side of the build matters:
// "go build NAME.go" leaves NAME (NAME.exe for windows) saying what it was
// built for. With FAKE_GO_HANG set it writes its pid to go.pid and waits
// instead.
const char kFakeGo[] = R"(#!/bin/sh
if [ -n "$FAKE_GO_HANG" ]; then echo $$ > go.pid; exec sleep 60; fi
out=${2%.go}
if [ "$GOOS" = windows ]; then out=$out.exe; fi
printf 'built for %s' "$GOOS" > "$out"
)";

// Puts the fake go into s.root()/bin and returns a PATH that finds it first.
std::string installFakeGo(const e2e::Scratch& s) {
  s.Write(s.root() + "/bin/go", kFakeGo);
  EXPECT_EQ(chmod((s.root() + "/bin/go").c_str(), 0755), 0);
  return s.root() + "/bin:/usr/bin:/bin";
}

enum class Entry { kNone, kFile, kDir, kDanglingLink, kFifo };

// A readable account of what path is: kind and content or link target.
std::string describe(const e2e::Scratch& s, const std::string& path) {
  struct stat st;
  std::string p = s.Path(path);
  if (lstat(p.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    ssize_t n = readlink(p.c_str(), target, sizeof target);
    return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "file " + s.Read(path);
}

// go build replaces whatever has the executable's name, so kr lets it do
// that only to an executable, and never runs it on a name it reads as a flag.
TEST(BundleTest, ReplacesOnlyAnEarlierExecutable) {
  const std::string refused = " already exists and is not an executable; move it away or "
                              "choose another name\n";
  const struct {
    const char* label;
    std::vector<std::string> extra;  // after "bundle dist"
    std::string name, platform;      // as described before the build
    std::string at;                  // the entry made before the run
    Entry entry;
    std::string content;  // of a kFile entry
    std::string error;    // the "bundle error: " line's text; empty for success
    std::string built;    // the executable and what it holds after a success
  } cases[] = {
      {"data file", {"-p", "linux"}, "bee", "linux", "bee", Entry::kFile, "DATA\n",
       "bee" + refused},
      {"empty file", {"-p", "linux"}, "bee", "linux", "bee", Entry::kFile, "", "bee" + refused},
      {"data file for windows", {"-p", "windows"}, "bee", "windows", "bee.exe", Entry::kFile,
       "DATA\n", "bee.exe" + refused},
      {"folder", {"-p", "linux"}, "bee", "linux", "bee", Entry::kDir, "", "bee" + refused},
      {"dangling link", {"-p", "linux"}, "bee", "linux", "bee", Entry::kDanglingLink, "",
       "bee" + refused},
      {"fifo", {"-p", "linux"}, "bee", "linux", "bee", Entry::kFifo, "", "bee" + refused},
      {"name starting with a dash", {"-n", "-x"}, "-x", "darwin", "", Entry::kNone, "",
       "app name \"-x\" must not start with \"-\"\n"},
      {"earlier ELF build", {"-p", "linux"}, "bee", "linux", "bee", Entry::kFile,
       kElf + "old", "", "bee"},
      {"earlier Mach-O build", {}, "bee", "darwin", "bee", Entry::kFile, kMachO64 + "old", "",
       "bee"},
      {"earlier PE build", {"-p", "windows"}, "bee", "windows", "bee.exe", Entry::kFile,
       kPe + "old", "", "bee.exe"},
      {"data file beside a windows build", {"-p", "windows"}, "bee", "windows", "bee",
       Entry::kFile, "DATA\n", "", "bee.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::Scratch s;
    writeSite(s, "dist");
    e2e::RunOptions options;
    options.env["PATH"] = installFakeGo(s);
    options.env["GOOS"] = std::nullopt;
    options.timeout_seconds = 30;  // a FIFO that kr waits on fails the case
    std::string at = s.Path(c.at);
    switch (c.entry) {
      case Entry::kNone: break;
      case Entry::kFile: s.Write(c.at, c.content); break;
      case Entry::kDir: ASSERT_EQ(mkdir(at.c_str(), 0755), 0); break;
      case Entry::kDanglingLink: ASSERT_EQ(symlink("elsewhere", at.c_str()), 0); break;
      case Entry::kFifo: ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); break;
    }
    const std::string before = c.at.empty() ? "" : describe(s, c.at);

    std::vector<std::string> args = {"bundle", "dist"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = s.Kr(args, options);
    EXPECT_EQ(describe(s, c.name + ".go"), "nothing");
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, description("dist", c.name, c.platform));
      EXPECT_EQ(r.err, "bundle error: " + c.error);
      if (!c.at.empty()) {
        EXPECT_EQ(describe(s, c.at), before);
      }
      EXPECT_EQ(describe(s, "elsewhere"), "nothing");
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // not a terminal: no note about the build
    EXPECT_EQ(r.out, description("dist", c.name, c.platform) + success(c.name));
    EXPECT_EQ(describe(s, c.built), "file built for " + c.platform);
    if (c.built != c.at) {
      EXPECT_EQ(describe(s, c.at), before);
    }
  }
}

// What the terminal on standard error showed, with standard output apart.
struct TerminalRun {
  int status = -1;
  std::string out, terminal;
};

// Runs kr in s.work() with standard error on a new pseudo-terminal.
TerminalRun runWithTerminal(const e2e::Scratch& s, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  TerminalRun result;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  std::string slave = ptsname(master);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envStrings.push_back(kv);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv{const_cast<char*>(KR_BINARY)};
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = args;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = s.root() + "/stdout";

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(s.work().c_str()) != 0) {
      _exit(126);
    }
    close(master);
    execve(KR_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  // Reads as the program writes; the terminal's buffer is small.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        result.terminal.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (ended) break;  // EIO: drained and no writer left
    } else if (ended) {
      break;
    }
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ended = true;
    }
  }
  close(master);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = s.Read(outPath);
  return result;
}

TEST(BundleTest, NotesTheRunningBuildOnATerminal) {
  e2e::Scratch s;
  writeSite(s, "dist");
  auto r = runWithTerminal(s, {"bundle", "dist", "-p", "linux"},
                           {{"PATH", installFakeGo(s)}, {"HOME", s.home()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, description("dist", "bee", "linux") + success("bee"));
  // Shown while go build runs, then overwritten with blanks.
  const std::string note = "=> go build is running...";
  EXPECT_EQ(r.terminal, note + "\r" + std::string(note.size(), ' ') + "\r");
}

// Keeps the signal's default action for the child, which it inherits: a
// test run started with SIGINT ignored would otherwise start kr so too.
class DefaultSignal {
 public:
  explicit DefaultSignal(int sig) : sig_(sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(sig_, &action, &saved_);
  }
  ~DefaultSignal() { sigaction(sig_, &saved_, nullptr); }
  DefaultSignal(const DefaultSignal&) = delete;
  DefaultSignal& operator=(const DefaultSignal&) = delete;

 private:
  int sig_;
  struct sigaction saved_ {};
};

TEST(BundleTest, StopSignalStopsTheBuildToo) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    e2e::Scratch s;
    writeSite(s, "dist");
    e2e::RunOptions options;
    options.env["PATH"] = installFakeGo(s);
    options.env["FAKE_GO_HANG"] = "1";
    std::unique_ptr<e2e::Process> kr;
    {
      DefaultSignal keep(sig);
      kr = s.StartKr({"bundle", "dist", "-p", "linux"}, options);
    }
    std::string pid;
    for (int i = 0; i < 3000 && pid.empty(); i++) {
      if (e2e::Mode(s.Path("go.pid")) != -1) pid = s.Read("go.pid");
      if (pid.empty() || pid.back() != '\n') {
        pid.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_FALSE(pid.empty()) << "the build did not start: " << kr->Out();
    kr->Signal(sig);
    EXPECT_EQ(kr->Wait(30000), 128 + sig);
    // kr waited for its child: the pid is gone, not left running.
    EXPECT_EQ(kill(std::stoi(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(kr->Out(), description("dist", "bee", "linux"));
    EXPECT_EQ(describe(s, "bee.go"), "nothing");
    EXPECT_EQ(describe(s, "bee"), "nothing");
  }
}

TEST(BundleTest, TakesExactlyOneDirectory) {
  e2e::Scratch s;
  auto r = s.Kr({"bundle"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: accepts 1 arg(s), received 0\nRun 'kr bundle --help' for usage.\n");
}

}  // namespace
