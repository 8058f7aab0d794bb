#include "pkg/kr/file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support.h"

namespace kr {
namespace {

using Names = std::vector<std::string>;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Binds a Unix socket at path; the descriptor stays open for the test.
int bindSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

std::optional<std::string> xattrOf(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

TEST(FileTest, RefusesWhatIsNotARegularFile) {
  support::Scratch s;
  ASSERT_EQ(::mkfifo(s.Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(s.Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/zero", s.Path("zero").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", s.Path("to-fifo").c_str()), 0);
  int sock = bindSocket(s.Path("sock"));
  Names kinds = {"fifo", "dir", "zero", "to-fifo", "sock"};
  // A device node of its own where the system lets us make one, so that a
  // faulty rewrite could only replace that.
  if (::mknod(s.Path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) kinds.push_back("null");

  for (const std::string& name : kinds) {
    SCOPED_TRACE(name);
    const std::string path = s.Path(name);
    struct stat before = statOf(path);
    const std::string want = path + ": not a regular file";
    EXPECT_EQ(ReadFile(path).error().message(), want);
    EXPECT_EQ(OpenInput(path).error().message(), want);
    EXPECT_EQ(WriteFileAtomic(path, "replaced").message(), want);
    EXPECT_EQ(AtomicFile::Open(path).error().message(), want);
    struct stat after = statOf(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  ::close(sock);
  Names want = {"dir", "fifo", "sock", "to-fifo", "zero"};
  if (kinds.size() > 5) want.insert(want.begin() + 2, "null");
  EXPECT_EQ(support::Entries(s.work()), want) << "nothing left beside them";
}

TEST(FileTest, RewriteKeepsWhatTheFileHad) {
  const bool root = ::geteuid() == 0;
  const std::string long_name(255, 'n');
  static const struct Case {
    const char* name;
    std::string file;  // the name written through
    std::function<void(const support::Scratch&)> setup;
    bool in_place;
    bool root_only;
  } cases[] = {
      {"plain", "f", [](auto&) {}, false, false},
      {"through a link", "link", [](auto& s) { ::symlink("f", s.Path("link").c_str()); }, false, false},
      {"two hard links", "f", [](auto& s) { ::link(s.Path("f").c_str(), s.Path("other").c_str()); }, true, false},
      {"extended attribute", "f",
       [](auto& s) { ASSERT_EQ(::setxattr(s.Path("f").c_str(), "user.kr", "1", 1, 0), 0); }, false, false},
      {"another owner", "f", [](auto& s) { ASSERT_EQ(::chown(s.Path("f").c_str(), support::kNobody, support::kNoGroup), 0); },
       false, true},
      {"setgid bit", "f", [](auto& s) { ::chmod(s.Path("f").c_str(), 02750); }, false, false},
  };
  for (const Case& c : cases) {
    if (c.root_only && !root) continue;
    SCOPED_TRACE(c.name);
    support::Scratch s;
    s.Write("f", "old content");
    ::chmod(s.Path("f").c_str(), 0640);
    c.setup(s);
    struct stat before = statOf(s.Path("f"));
    Names entries = support::Entries(s.work());
    auto file = AtomicFile::Open(s.Path(c.file));
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->in_place(), c.in_place);
    EXPECT_FALSE(file->Write("new"));
    EXPECT_FALSE(file->Commit());

    struct stat after = statOf(s.Path("f"));
    EXPECT_EQ(s.Read("f"), "new");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
    EXPECT_EQ(support::Entries(s.work()), entries);
    const std::string name = c.name;
    if (name == "two hard links") {
      EXPECT_EQ(s.Read("other"), "new");
    } else if (name == "through a link") {
      EXPECT_TRUE(S_ISLNK(statOf(s.Path("link")).st_mode));
    } else if (name == "extended attribute") {
      EXPECT_EQ(xattrOf(s.Path("f"), "user.kr"), "1");
    }
  }

  // New files, and names as long as a name can be, with and without
  // unnamed temporary files.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
    support::Scratch s;
    ::umask(022);
    std::optional<ScopedFileFault> no_unnamed;
    if (!unnamed) no_unnamed.emplace(FileStep::kUnnamedTemp, EOPNOTSUPP);
    EXPECT_FALSE(WriteFileAtomic(s.Path("fresh"), "x"));
    EXPECT_FALSE(WriteFileAtomic(s.Path("secret"), "x", 0600));
    s.Write(long_name, "old");
    EXPECT_FALSE(WriteFileAtomic(s.Path(long_name), "new"));
    EXPECT_FALSE(WriteFileAtomic(s.Path("new-" + long_name.substr(4)), "made"));
    EXPECT_EQ(support::Mode(s.Path("fresh")), 0644);
    EXPECT_EQ(support::Mode(s.Path("secret")), 0600);
    EXPECT_EQ(s.Read(long_name), "new");
    EXPECT_EQ(support::Entries(s.work()), (Names{"fresh", "new-" + long_name.substr(4), long_name, "secret"}));
  }
}

// want with its "P" replaced by path.
std::string naming(std::string want, const std::string& path) {
  return want.replace(want.find(" P:") + 1, 1, path);
}

TEST(FileTest, SecretsEndUpReadableByTheOwnerOnly) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "in place" : "renamed");
    support::Scratch s;
    s.Write("token", "old");
    ::chmod(s.Path("token").c_str(), 0644);
    if (hard_link) ::link(s.Path("token").c_str(), s.Path("other").c_str());
    EXPECT_FALSE(WriteSecretFile(s.Path("token"), "secret"));
    EXPECT_FALSE(WriteSecretFile(s.Path("fresh"), "secret"));
    EXPECT_EQ(s.Read("token"), "secret");
    EXPECT_EQ(support::Mode(s.Path("token")), 0600);
    EXPECT_EQ(support::Mode(s.Path("fresh")), 0600);
  }
}

TEST(FileTest, FailuresLeaveTheTargetAsItWas) {
  const bool root = ::geteuid() == 0;
  static const struct Case {
    const char* name;
    FileStep step;
    int err;
    bool hard_link;      // makes the rewrite go in place
    bool foreign_owner;  // needs root to set up
    const char* want;    // the error after "P: ", or nullptr for success
    bool in_place;
  } cases[] = {
      {"write", FileStep::kWrite, ENOSPC, false, false, "write P: No space left on device", false},
      {"write in place", FileStep::kWrite, ENOSPC, true, false, "write P: No space left on device", true},
      {"sync", FileStep::kSync, EIO, false, false, "sync P: Input/output error", false},
      {"rename", FileStep::kRename, EXDEV, false, false, "rename P: Invalid cross-device link", false},
      {"reserve", FileStep::kAllocate, ENOSPC, true, false, "write P: No space left on device", true},
      {"file-size limit", FileStep::kAllocate, EFBIG, true, false, "write P: File too large", true},
      {"no reserving here", FileStep::kAllocate, EOPNOTSUPP, true, false, nullptr, true},
      {"no unnamed files", FileStep::kUnnamedTemp, EOPNOTSUPP, false, false, nullptr, false},
      {"attributes", FileStep::kAttributes, ENOTSUP, false, false, nullptr, true},
      {"owner", FileStep::kOwner, EPERM, false, true, nullptr, true},
      {"no temporary file", FileStep::kNamedTemp, EACCES, false, false, "open P: Permission denied", false},
  };
  const std::string old_text = "old content that is long enough";
  const std::string new_text = "new content, longer than the old content was";
  for (const Case& c : cases) {
    if (c.foreign_owner && !root) continue;
    SCOPED_TRACE(c.name);
    support::Scratch s;
    const std::string path = s.Path("f");
    s.Write("f", old_text);
    ::chmod(path.c_str(), 0600);
    if (c.hard_link) ::link(path.c_str(), s.Path("other").c_str());
    if (c.foreign_owner) ::chown(path.c_str(), support::kNobody, support::kNoGroup);
    Names entries = support::Entries(s.work());
    struct stat before = statOf(path);

    // A missing temporary file means both kinds are missing.
    std::optional<ScopedFileFault> unnamed;
    if (c.step == FileStep::kNamedTemp) unnamed.emplace(FileStep::kUnnamedTemp, EOPNOTSUPP);
    ScopedFileFault fault(c.step, c.err);
    Error err;
    if (c.step == FileStep::kNamedTemp) {
      // Only a new file fails this way; an existing one is rewritten in place.
      EXPECT_EQ(WriteFileAtomic(s.Path("new"), new_text).message(), naming(c.want, s.Path("new")));
      EXPECT_EQ(support::Entries(s.work()), entries);
      continue;
    }
    auto file = AtomicFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->in_place(), c.in_place);
    err = file->Write(new_text);
    if (!err) err = file->Commit();
    EXPECT_TRUE(fault.fired());

    struct stat after = statOf(path);
    EXPECT_EQ(support::Entries(s.work()), entries) << "no temporary file stays";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(s.Read("f"), new_text);
    } else {
      EXPECT_EQ(err.message(), naming(c.want, path));
      EXPECT_EQ(s.Read("f"), old_text);
      EXPECT_EQ(after.st_size, before.st_size);
    }
  }
}

// Forks a child that starts rewriting a file and is then stopped by sig.
void killedMidRewrite(const support::Scratch& s, int sig, std::optional<FileStep> missing) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::optional<ScopedFileFault> fault;
    if (missing) fault.emplace(*missing, EOPNOTSUPP);
    auto file = AtomicFile::Open(s.Path("f"));
    if (!file.ok() || file->Write("half of the new") || file->Write(" content")) ::_exit(3);
    ::raise(sig);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), sig);
}

TEST(FileTest, SignalsLeaveNothingBehind) {
  static const struct {
    const char* name;
    int sig;
    std::optional<FileStep> missing;
    bool hard_link;
  } cases[] = {
      {"SIGINT, unnamed", SIGINT, std::nullopt, false},
      {"SIGKILL, unnamed", SIGKILL, std::nullopt, false},
      {"SIGINT, named", SIGINT, FileStep::kUnnamedTemp, false},
      {"SIGTERM, named", SIGTERM, FileStep::kUnnamedTemp, false},
      {"SIGHUP, named", SIGHUP, FileStep::kUnnamedTemp, false},
      {"SIGINT, in place", SIGINT, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Scratch s;
    s.Write("f", "old");
    if (c.hard_link) ::link(s.Path("f").c_str(), s.Path("other").c_str());
    Names entries = support::Entries(s.work());
    killedMidRewrite(s, c.sig, c.missing);
    EXPECT_EQ(support::Entries(s.work()), entries);
    EXPECT_EQ(s.Read("f"), "old");
  }
}

TEST(FileTest, ReadAllStopsAtItsLimit) {
  for (size_t size : {size_t{0}, size_t{10}, size_t{11}, size_t{200000}}) {
    SCOPED_TRACE(size);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string data(size, 'x');
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      // The writer may meet a closed pipe once the reader has had enough.
      ::signal(SIGPIPE, SIG_IGN);
      (void)!::write(p[1], data.data(), data.size());
      ::_exit(0);
    }
    ::close(p[1]);
    auto got = ReadAll(p[0], "in", 10);
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    if (size <= 10) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, data);
    } else {
      EXPECT_EQ(got.error().message(), "in: longer than 10 bytes");
    }
  }
}

TEST(FileTest, AtomicFileWithoutCommitLeavesTargetAlone) {
  support::Scratch s;
  s.Write("old.txt", "old");
  {
    auto file = AtomicFile::Open(s.Path("old.txt"));
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_FALSE(file->Write("new "));
    EXPECT_FALSE(file->Write("content"));
  }
  {
    ScopedFileFault named(FileStep::kUnnamedTemp, EOPNOTSUPP);
    auto file = AtomicFile::Open(s.Path("fresh.txt"));
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_FALSE(file->Write("x"));
    EXPECT_EQ(support::Entries(s.work()).size(), 2u) << "the named temporary file sits beside the target";
    // Moving it away must not commit or remove twice.
    AtomicFile moved = std::move(*file);
    EXPECT_FALSE(moved.Write("y"));
  }
  EXPECT_EQ(s.Read("old.txt"), "old");
  EXPECT_EQ(support::Entries(s.work()), Names{"old.txt"});

  // Pieces arrive in order; a committed file takes no more writes.
  auto file = AtomicFile::Open(s.Path("old.txt"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_FALSE(file->Write("new "));
  EXPECT_FALSE(file->Write("content"));
  EXPECT_FALSE(file->Commit());
  EXPECT_EQ(s.Read("old.txt"), "new content");
  EXPECT_EQ(file->Write("more").message(), "write " + s.Path("old.txt") + ": Bad file descriptor");
  EXPECT_EQ(support::Entries(s.work()), Names{"old.txt"});
  EXPECT_EQ(WriteFileAtomic(s.Path("missing/x"), "x").message(),
            "open " + s.Path("missing/x") + ": No such file or directory");
  EXPECT_EQ(ReadFile(s.Path("nope")).error().message(), "open " + s.Path("nope") + ": No such file or directory");
}

}  // namespace
}  // namespace kr
