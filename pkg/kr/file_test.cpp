#include "pkg/kr/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kr/file_platform.h"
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

// Whether name is prefix and six letters or digits, as temporary names are.
bool tempName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether text is one of letters followed by nothing but "+".
bool letterAndPluses(const std::string& text, const std::string& letters) {
  return !text.empty() && letters.find(text[0]) != std::string::npos &&
         text.find_first_not_of('+', 1) == std::string::npos;
}

// The names in the scratch folder that a rewrite may leave: none but the
// ones the test made.
Names strays(const support::Scratch& s, const Names& made) {
  Names out;
  for (const std::string& name : support::Entries(s.work())) {
    if (std::find(made.begin(), made.end(), name) == made.end()) out.push_back(name);
  }
  return out;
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
  if (support::MakeDeviceNode(s.Path("null"))) kinds.push_back("null");

  for (const std::string& name : kinds) {
    SCOPED_TRACE(name);
    const std::string path = s.Path(name);
    struct stat before = statOf(path);
    const std::string want = path + ": not a regular file";
    EXPECT_EQ(ReadFile(path).error().message(), want);
    EXPECT_EQ(OpenInput(path).error().message(), want);
    EXPECT_EQ(WriteFileAtomic(path, "replaced").message(), want);
    EXPECT_EQ(AtomicFile::Open(path).error().message(), want);
    EXPECT_EQ(AtomicFile::Rewrite(path).error().message(), want);
    struct stat after = statOf(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  ::close(sock);
  Names want = {"dir", "fifo", "sock", "to-fifo", "zero"};
  if (kinds.size() > 5) want.insert(want.begin() + 2, "null");
  EXPECT_EQ(support::Entries(s.work()), want) << "nothing left beside them";

  // Files of pseudo file systems claim size 0 and have content; writing
  // one changes the system.
  if (::access("/proc/self/comm", W_OK) == 0) {
    EXPECT_EQ(ReadFile("/proc/self/status").error().message(), "/proc/self/status: not a regular file");
    EXPECT_EQ(AtomicFile::Rewrite("/proc/self/comm").error().message(), "/proc/self/comm: not a regular file");
    EXPECT_EQ(WriteFileAtomic("/proc/self/comm", "x").message(), "/proc/self/comm: not a regular file");
  }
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
      {"through a link", "link", [](auto& s) { ::symlink("f", s.Path("link").c_str()); }, true, false},
      {"two hard links", "f", [](auto& s) { ::link(s.Path("f").c_str(), s.Path("other").c_str()); }, true, false},
      {"extended attribute", "f",
       [](auto& s) { ASSERT_EQ(support::SetXattr(s.Path("f"), "user.kr", "1"), 0); }, false, false},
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
      EXPECT_EQ(support::GetXattr(s.Path("f"), "user.kr"), "1");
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
    int skip;            // calls of step that succeed first
    bool hard_link;      // makes the rewrite go in place
    bool foreign_owner;  // needs root to set up
    const char* want;    // the error after "P: ", or nullptr for success
    bool in_place;
  } cases[] = {
      {"write", FileStep::kWrite, ENOSPC, 0, false, false, "write P: No space left on device", false},
      {"write in place", FileStep::kWrite, ENOSPC, 0, true, false, "write P: No space left on device", true},
      {"sync", FileStep::kSync, EIO, 0, false, false, "sync P: Input/output error", false},
      {"rename", FileStep::kRename, EXDEV, 0, false, false, "rename P: Invalid cross-device link", false},
      {"reserve", FileStep::kAllocate, ENOSPC, 0, true, false, "write P: No space left on device", true},
      {"file-size limit", FileStep::kAllocate, EFBIG, 0, true, false, "write P: File too large", true},
      {"no reserving here", FileStep::kAllocate, EOPNOTSUPP, 0, true, false, nullptr, true},
      {"no unnamed files", FileStep::kUnnamedTemp, EOPNOTSUPP, 0, false, false, nullptr, false},
      {"attributes", FileStep::kAttributes, ENOTSUP, 0, false, false, nullptr, true},
      {"owner", FileStep::kOwner, EPERM, 0, false, true, nullptr, true},
      {"no temporary file", FileStep::kNamedTemp, EACCES, 0, false, false, "open P: Permission denied", false},
      // In place: nothing changes before the copy of the old content is
      // safe, and a failure after that puts the old content back.
      {"backup", FileStep::kBackup, ENOSPC, 0, true, false, "back up P: No space left on device", true},
      {"backup's sync", FileStep::kSync, EIO, 0, true, false, "back up P: Input/output error", true},
      {"first piece", FileStep::kCopy, ENOSPC, 0, true, false,
       "write P: No space left on device; the old content was put back", true},
      {"second piece", FileStep::kCopy, ENOSPC, 1, true, false,
       "write P: No space left on device; the old content was put back", true},
      {"third piece", FileStep::kCopy, EFBIG, 2, true, false,
       "write P: File too large; the old content was put back", true},
      {"last piece", FileStep::kCopy, EIO, 3, true, false,
       "write P: Input/output error; the old content was put back", true},
      {"sync in place", FileStep::kSync, EIO, 1, true, false,
       "sync P: Input/output error; the old content was put back", true},
  };
  // Several pieces of the in-place copy, which goes a MiB at a time.
  const std::string old_text = std::string(2 << 20, 'o') + "old end";
  const std::string new_text = std::string(7 << 19, 'n') + "new end";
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
    ScopedFileFault fault(c.step, c.err, c.skip);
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
    EXPECT_EQ(support::Entries(s.work()), entries) << "no temporary file or copy stays";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(s.Read("f") == new_text) << "the whole new content";
    } else {
      EXPECT_EQ(err.message(), naming(c.want, path));
      EXPECT_TRUE(s.Read("f") == old_text) << "the whole old content";
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

TEST(FileTest, ACrashInPlaceLeavesTheOldContentBeside) {
  // Killed right after the first piece of new content went over the old:
  // the copy made before holds the whole old content, under a name that
  // says what it is.
  support::Scratch s;
  const std::string old_text = std::string(3 << 20, 'o');
  s.Write("f", old_text);
  ::link(s.Path("f").c_str(), s.Path("other").c_str());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ScopedFileFault crash(FileStep::kCopy, ScopedFileFault::kKill);
    auto file = AtomicFile::Open(s.Path("f"));
    if (!file.ok() || file->Write(std::string(3 << 20, 'n'))) ::_exit(3);
    (void)file->Commit();
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  Names left = strays(s, {"f", "other"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(tempName(left[0], ".f.kr-backup-")) << left[0];
  EXPECT_TRUE(s.Read(left[0]) == old_text);
  EXPECT_EQ(support::Mode(s.Path(left[0])), 0600);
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
    Fd folder(platform::OpenFolder(s.work().c_str()));
    Fd unnamed(platform::OpenUnnamed(folder.get()));
    killedMidRewrite(s, c.sig, c.missing);
    EXPECT_EQ(s.Read("f"), "old");
    if (c.sig == SIGKILL && !unnamed.valid()) {
      // Without unnamed files nothing can remove the temporary file after
      // SIGKILL: it is left, named for what it is.
      Names left = strays(s, entries);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(tempName(left[0], ".f.kr-")) << left[0];
      continue;
    }
    EXPECT_EQ(support::Entries(s.work()), entries);
  }
}

// Whether s is valid UTF-8 (lead bytes and their continuation bytes only).
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(FileTest, TemporaryNamesAreCutBetweenCharacters) {
  // A name of two-byte characters as long as a name can be; the temporary
  // name beside it, left by a crash, is cut where a character starts.
  support::Scratch s;
  std::string name = "x";
  while (name.size() + 2 <= 255) name += "\xC3\xA9";  // é
  s.Write(name, "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ScopedFileFault named(FileStep::kUnnamedTemp, EOPNOTSUPP);
    ScopedFileFault crash(FileStep::kSync, ScopedFileFault::kKill);
    (void)WriteFileAtomic(s.Path(name), "new");
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  Names left = strays(s, {name});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_LE(left[0].size(), 255u);
  EXPECT_TRUE(validUtf8(left[0])) << left[0];
  EXPECT_TRUE(left[0].starts_with(".x\xC3\xA9")) << left[0];
  EXPECT_EQ(s.Read(name), "old");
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

TEST(FileTest, WhatWasReadIsWhatIsReplaced) {
  // Between the read and the commit, the name is given to something else.
  static const struct Case {
    const char* name;
    std::function<void(const support::Scratch&)> make;  // puts the newcomer at "new"
  } cases[] = {
      {"a link", [](auto& s) { ::symlink((s.root() + "/outside").c_str(), s.Path("new").c_str()); }},
      {"a FIFO", [](auto& s) { ::mkfifo(s.Path("new").c_str(), 0644); }},
      {"a folder", [](auto& s) { ::mkdir(s.Path("new").c_str(), 0755); }},
      {"another file", [](auto& s) { s.Write("new", "B"); }},
  };
  for (bool hard_link : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hard_link ? ", in place" : ", renamed"));
      support::Scratch s;
      s.Write(s.root() + "/outside", "V");
      s.Write("f", "A");
      if (hard_link) ::link(s.Path("f").c_str(), s.Path("g").c_str());
      auto file = AtomicFile::Rewrite(s.Path("f"));
      ASSERT_TRUE(file.ok()) << file.error().message();
      EXPECT_EQ(*file->ReadSource(), "A");
      EXPECT_FALSE(file->Write("A+"));
      c.make(s);
      struct stat newcomer = statOf(s.Path("new"));
      ASSERT_EQ(::rename(s.Path("f").c_str(), s.Path("read").c_str()), 0);
      ASSERT_EQ(::rename(s.Path("new").c_str(), s.Path("f").c_str()), 0);
      EXPECT_EQ(file->Commit().message(), s.Path("f") + ": changed while it was being rewritten");
      struct stat now = statOf(s.Path("f"));
      EXPECT_EQ(now.st_ino, newcomer.st_ino);
      EXPECT_EQ(now.st_mode, newcomer.st_mode);
      EXPECT_EQ(s.Read("read"), "A");
      EXPECT_EQ(s.Read(s.root() + "/outside"), "V");
      if (std::string(c.name) == "another file") {
        EXPECT_EQ(s.Read("f"), "B");
      }
      EXPECT_EQ(strays(s, {"f", "g", "read"}), Names{});
    }
  }
}

TEST(FileTest, RacingRenamesNeverMixFiles) {
  // Another program swaps the target's name with a link to a file outside,
  // a FIFO and another file, over and over, while rewrites run. Each rewrite
  // adds a "+" to what it read; a file that ends up with anything but its
  // own letter and pluses got another file's content.
  support::Scratch s;
  Fd dir(platform::OpenFolder(s.work().c_str()));
  s.Write("a", "");
  s.Write("b", "");
  if (platform::ExchangeNames(dir.get(), "a", "b") != 0) {
    GTEST_SKIP() << "this system cannot swap two names in one step, so a rewrite there looks, then "
                    "renames, and a name swapped in between is replaced: "
                 << std::strerror(errno);
  }
  ::unlink(s.Path("a").c_str());
  ::unlink(s.Path("b").c_str());
  const std::string outside = s.root() + "/outside";
  s.Write(outside, "V");
  s.Write("f", "A");
  s.Write("other", "B");
  ASSERT_EQ(::mkfifo(s.Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(outside.c_str(), s.Path("link").c_str()), 0);
  const Names made = {"f", "fifo", "link", "other"};

  pid_t racer = ::fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    for (unsigned i = 0;; i++) {
      platform::ExchangeNames(dir.get(), "f", made[1 + i % 3].c_str());
      // Pauses of every length up to a few rewrites.
      ::usleep(i % 512);
    }
  }
  // A commit that lost a second race keeps what came in under its own
  // temporary name and says where: those are the only names allowed to
  // stay, and each adds one file.
  Names displaced;
  for (int run = 0; run < 1000; run++) {
    Error err = EditFile(s.Path("f"), [](std::string text) -> Result<std::string> { return text + "+"; });
    if (!err) continue;
    const std::string& m = err.message();
    const std::string moved = "; what held the name is now " + s.work() + "/";
    if (size_t at = m.find(moved); at != std::string::npos) {
      displaced.push_back(m.substr(at + moved.size()));
      continue;
    }
    EXPECT_TRUE(m.ends_with(": changed while it was being rewritten") || m.ends_with(": not a regular file")) << m;
  }
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);

  Names all = made;
  all.insert(all.end(), displaced.begin(), displaced.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(support::Entries(s.work()), all) << "nothing else left beside them";
  int fifos = 0, links = 0;
  std::string letters;
  for (const std::string& name : all) {
    struct stat st = statOf(s.Path(name));
    if (S_ISFIFO(st.st_mode)) {
      fifos++;
    } else if (S_ISLNK(st.st_mode)) {
      links++;
      EXPECT_EQ(::access(s.Path(name).c_str(), F_OK), 0) << "the link still leads outside";
    } else {
      std::string text = s.Read(name);
      EXPECT_TRUE(letterAndPluses(text, "AB")) << name << ": " << text;
      letters += text.substr(0, 1);
    }
  }
  EXPECT_EQ(fifos, 1);
  EXPECT_EQ(links, 1);
  EXPECT_NE(letters.find('A'), std::string::npos);
  EXPECT_NE(letters.find('B'), std::string::npos);
  EXPECT_EQ(letters.size(), 2 + displaced.size());
  EXPECT_TRUE(letterAndPluses(s.Read(outside), "V")) << s.Read(outside);
}

TEST(FileTest, NewFilesNeverReplaceWhatHoldsTheirName) {
  support::Scratch s;
  s.Write(s.root() + "/outside", "outside");
  ASSERT_EQ(::symlink((s.root() + "/outside").c_str(), s.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink((s.root() + "/missing").c_str(), s.Path("dangling").c_str()), 0);
  s.Write("file", "old");
  for (const char* name : {"link", "dangling", "file"}) {
    SCOPED_TRACE(name);
    Error err = WriteNewFile(s.Path(name), "new");
    EXPECT_EQ(err.message(), "create " + s.Path(name) + ": File exists");
    EXPECT_EQ(err.code(), EEXIST);
  }
  // A link that appears after the check is not written through either.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::optional<ScopedFileFault> no_unnamed;
    if (!unnamed) no_unnamed.emplace(FileStep::kUnnamedTemp, EOPNOTSUPP);
    auto file = AtomicFile::Create(s.Path("late"));
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_FALSE(file->Write("new"));
    ASSERT_EQ(::symlink((s.root() + "/outside").c_str(), s.Path("late").c_str()), 0);
    EXPECT_EQ(file->Commit().message(), "create " + s.Path("late") + ": File exists");
    EXPECT_TRUE(S_ISLNK(statOf(s.Path("late")).st_mode));
    ::unlink(s.Path("late").c_str());
  }
  EXPECT_EQ(s.Read(s.root() + "/outside"), "outside");
  EXPECT_EQ(::access((s.root() + "/missing").c_str(), F_OK), -1);
  EXPECT_EQ(s.Read("file"), "old");
  EXPECT_EQ(support::Entries(s.work()), (Names{"dangling", "file", "link"}));
  EXPECT_FALSE(WriteNewFile(s.Path("made"), "made", 0600));
  EXPECT_EQ(s.Read("made"), "made");
  EXPECT_EQ(support::Mode(s.Path("made")), 0600);
}

TEST(FileTest, ContentThatStaysTheSameTouchesNothing) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "in place" : "renamed");
    support::Scratch s;
    s.Write("f", "same");
    if (hard_link) ::link(s.Path("f").c_str(), s.Path("other").c_str());
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, s.Path("f").c_str(), past, 0), 0);
    struct stat before = statOf(s.Path("f"));
    EXPECT_FALSE(EditFile(s.Path("f"), [](std::string text) -> Result<std::string> { return text; }));
    EXPECT_FALSE(WriteFileAtomic(s.Path("f"), "same"));
    struct stat after = statOf(s.Path("f"));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(after.st_ctime, before.st_ctime);
  }
}

TEST(FileTest, RewritesOfOneFileTakeTurns) {
  // Each rewrite holds a lock on the file from opening to the end, so a
  // second one, under any of its names, waits and then reads the first's
  // result.
  support::Scratch s;
  s.Write("f", "0");
  ::link(s.Path("f").c_str(), s.Path("g").c_str());
  auto first = AtomicFile::Rewrite(s.Path("f"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  Fd probe(::open(s.Path("g").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), -1);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    EXPECT_FALSE(EditFile(s.Path("g"), [](std::string text) -> Result<std::string> { return text + "2"; }));
    second_done = true;
  });
  EXPECT_EQ(*first->ReadSource(), "0");
  EXPECT_FALSE(first->Write("01"));
  EXPECT_FALSE(second_done) << "the second rewrite waits for the first";
  EXPECT_FALSE(first->Commit());
  second.join();
  EXPECT_EQ(s.Read("f"), "012");
  EXPECT_EQ(s.Read("g"), "012");
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "no lock is left held";
}

TEST(FileTest, LinksAreFollowedByTheKernel) {
  // A link whose target is long, behind a long path: the kernel resolves
  // both as they are.
  support::Scratch s;
  std::string deep = s.root();
  while (deep.size() < 2000) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  s.Write(deep + "/target", "old");
  std::string near = s.work();
  while (near.size() < 2900) {
    near += "/" + std::string(200, 'n');
    ASSERT_EQ(::mkdir(near.c_str(), 0755), 0);
  }
  const std::string link = near + "/" + std::string(100, 'l');
  ASSERT_EQ(::symlink((deep + "/target").c_str(), link.c_str()), 0);
  ASSERT_GT(link.size(), 3000u);
  EXPECT_FALSE(WriteFileAtomic(link, "new"));
  EXPECT_EQ(s.Read(deep + "/target"), "new");
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  EXPECT_EQ(support::Entries(near), Names{std::string(100, 'l')});

  // Through /dev/fd of a file that has no name any more: the content goes
  // to that file, and no new name appears anywhere.
  s.Write("gone", "old");
  Fd held(::open(s.Path("gone").c_str(), O_RDWR | O_CLOEXEC));
  ::unlink(s.Path("gone").c_str());
  if (::access("/dev/fd", F_OK) == 0) {
    const std::string fd_path = "/dev/fd/" + std::to_string(held.get());
    EXPECT_FALSE(WriteFileAtomic(fd_path, "new content"));
    char buf[32] = {};
    EXPECT_EQ(::pread(held.get(), buf, sizeof buf, 0), 11);
    EXPECT_STREQ(buf, "new content");
  }
  EXPECT_EQ(support::Entries(s.work()), Names{std::string(200, 'n')});
}

TEST(FileTest, NoSymlinkFollowMountRefusesLikeTheShell) {
  support::Scratch s;
  const std::string mnt = s.Path("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (std::string why = support::MountNoSymFollow(mnt); !why.empty()) GTEST_SKIP() << why;
  struct Unmount {
    std::string at;
    ~Unmount() { support::Unmount(at); }
  } unmount{mnt};
  s.Write(mnt + "/target", "old");
  ASSERT_EQ(::symlink("target", (mnt + "/link").c_str()), 0);
  // The shell's own `>` for comparison.
  const int shell = std::system(("exec 2>/dev/null; echo x > " + mnt + "/link").c_str());
  EXPECT_NE(shell, 0);
  EXPECT_EQ(WriteFileAtomic(mnt + "/link", "new").message(),
            "open " + mnt + "/link: Too many levels of symbolic links");
  EXPECT_EQ(EditFile(mnt + "/link", [](std::string t) -> Result<std::string> { return t; }).message(),
            "open " + mnt + "/link: Too many levels of symbolic links");
  EXPECT_EQ(s.Read(mnt + "/target"), "old");
  EXPECT_TRUE(S_ISLNK(statOf(mnt + "/link").st_mode));
  EXPECT_EQ(support::Entries(mnt), (Names{"link", "target"}));
}

TEST(FileTest, EveryModeBitSurvivesInPlace) {
  // Written by its owner, who may not keep setgid through a write: the
  // kernel drops it, and the rewrite sets it again.
  support::Scratch s;
  s.ShareWithEveryone();
  s.Write("f", "old");
  ::link(s.Path("f").c_str(), s.Path("g").c_str());
  if (::geteuid() == 0) ::chown(s.Path("f").c_str(), support::kNobody, support::kNoGroup);
  ::chmod(s.Path("f").c_str(), 02775);
  std::string got = support::AsNobody([&] {
    Error err = WriteFileAtomic(s.Path("f"), "new");
    return err ? err.message() : std::to_string(support::Mode(s.Path("f")));
  });
  EXPECT_EQ(got, std::to_string(02775));
  EXPECT_EQ(s.Read("g"), "new");
}

}  // namespace
}  // namespace kr
