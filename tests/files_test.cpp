// What kr does with odd but ordinary files and streams: it refuses what is
// not a regular file without waiting on it, never replaces what it may not
// write, keeps what a file had when it rewrites it, and says so when its
// own output cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pkg/kr/file.h"
#include "tests/e2e.h"

namespace {

using e2e::RunOptions;
using e2e::Scratch;

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro of its own, Clang through __has_feature. That
// second check sits in a nested #if because a preprocessor without __has_feature could not parse
// the call on the same line as the defined() test.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What a path is: its type, inode, owner, mode, device and the content
// of a regular file. Equal snapshots mean nothing changed.
std::string snapshot(const Scratch& s, const std::string& name) {
  // lstat describes a symbolic link itself, so a link swapped for a regular file shows up as a
  // change even when both read the same.
  struct stat st;
  std::string path = s.Path(name);
  if (::lstat(path.c_str(), &st) != 0) return "(missing)";
  // The mode carries the file type bits as well as the permissions. Timestamps are left out, so a
  // change of times alone does not count as a difference.
  std::string out = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                    std::to_string(st.st_rdev) + " " + std::to_string(st.st_nlink);
  // Content is read for regular files alone: opening a FIFO here would wait for a writer, and a
  // device such as /dev/zero has no end.
  if (S_ISREG(st.st_mode)) out += " " + s.Read(name);
  if (S_ISLNK(st.st_mode)) {
    // readlink does not end the text with a null byte, so the string is built from the returned
    // length; a failed call gives -1 and an empty target.
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    out += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// Trimming inline comments takes out "// note" but leaves the space before it, hence the blank
// before the newline in kTrimmed.
constexpr const char* kSource = "a := 1 // note\n";
constexpr const char* kTrimmed = "a := 1 \n";

TEST(FilesTest, RefusesWhatIsNotARegularFile) {
  static const struct Case {
    const char* name;
    std::function<bool(const Scratch&)> make;  // false: cannot be made here
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {"fifo", [](auto& s) { return ::mkfifo(s.Path("p").c_str(), 0644) == 0; },
       {"trim", "-t", "inline", "p"}, "p: not a regular file\n", 1},
      {"fifo to pretty", [](auto& s) { return ::mkfifo(s.Path("p").c_str(), 0644) == 0; },
       {"json", "pretty", "p"}, "p: not a regular file\n", 1},
      {"fifo to mindmap", [](auto& s) { return ::mkfifo(s.Path("p").c_str(), 0644) == 0; },
       {"mindmap", "p"}, "p: not a regular file\n", 1},
      {"device node", [](auto& s) { return support::MakeDeviceNode(s.Path("p")); },
       {"trim", "-t", "inline", "p"}, "p: not a regular file\n", 1},
      {"link to a device", [](auto& s) { return ::symlink("/dev/null", s.Path("p").c_str()) == 0; },
       {"trim", "-t", "inline", "p"}, "p: not a regular file\n", 1},
      {"link to /dev/zero", [](auto& s) { return ::symlink("/dev/zero", s.Path("p").c_str()) == 0; },
       {"json", "pretty", "p"}, "p: not a regular file\n", 1},
      {"directory", [](auto& s) { return ::mkdir(s.Path("p").c_str(), 0755) == 0; },
       {"trim", "-t", "block", "p"}, "p: not a regular file\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    // A case whose file cannot be made is passed over, since creating a device node, for one,
    // usually needs privileges.
    if (!c.make(s)) continue;
    std::string before = snapshot(s, "p");
    // Opening a FIFO for reading blocks until a writer comes, and none does here. With the short
    // timeout a kr that waits is killed, and the checks on its message and status fail instead of
    // the test hanging.
    auto r = s.Kr(c.args, RunOptions{.timeout_seconds = 20});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
    // The inode is part of the snapshot, so this also catches a FIFO or link that was replaced by
    // a new file of the same name.
    EXPECT_EQ(snapshot(s, "p"), before);
    EXPECT_EQ(e2e::Entries(s.work()), std::vector<std::string>{"p"});
  }

  // A Cargo configuration that is a FIFO is not waited on either.
  Scratch s;
  // This path lies in the home folder, not the working directory, so the expected message below
  // carries the full path.
  ASSERT_EQ(::mkdir((s.home() + "/.cargo").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((s.home() + "/.cargo/config").c_str(), 0644), 0);
  auto r = s.Kr({"rust", "-r", "utsc"}, RunOptions{.timeout_seconds = 20});
  EXPECT_EQ(r.err, s.home() + "/.cargo/config: not a regular file\n");
  EXPECT_EQ(r.status, 1);
}

TEST(FilesTest, RewriteRefusesOrKeepsWhatTheFileHad) {
  const bool root = ::geteuid() == 0;
  static const struct Case {
    const char* name;
    std::function<void(const Scratch&)> setup;
    bool as_nobody;
    // The text expected on standard error, which also selects the checks: with text, status 1 and
    // an untouched file; when empty, status 0 and trimmed content.
    std::string out;  // empty: rewritten
    // True means the file was written in place, false that a new file took its name. Two hard
    // links need the first, or g.go would keep the old text; so does a folder in which the user
    // cannot create files.
    bool same_inode;  // when rewritten
  } cases[] = {
      {"read-only file", [](auto& s) { ::chmod(s.Path("f.go").c_str(), 0444); }, true, "open f.go: Permission denied\n",
       false},
      {"another user's file in a shared folder", [](auto&) {}, true, "open f.go: Permission denied\n", false},
      {"another owner", [](auto& s) { ::chown(s.Path("f.go").c_str(), e2e::kNobody, e2e::kNoGroup); }, false, "",
       false},
      {"two hard links", [](auto& s) { ::link(s.Path("f.go").c_str(), s.Path("g.go").c_str()); }, false, "", true},
      {"extended attribute", [](auto& s) { support::SetXattr(s.Path("f.go"), "user.kr", "1"); }, false, "",
       false},
      {"writable file in a read-only folder",
       [](auto& s) {
         ::chown(s.Path("f.go").c_str(), e2e::kNobody, e2e::kNoGroup);
         ::chmod(s.work().c_str(), 0755);
       },
       true, "", true},
  };
  for (const Case& c : cases) {
    // Switching to nobody takes root. Without it kr would run as the file's owner and the expected
    // refusals would not occur.
    if (c.as_nobody && !root) continue;
    SCOPED_TRACE(c.name);
    Scratch s;
    // The program may run as nobody, who has to reach the scratch directory and the file in it.
    s.ShareWithEveryone();
    s.Write("f.go", kSource);
    ::chmod(s.Path("f.go").c_str(), 0664);
    // Setup runs after the common mode is set, so a case can override it. Left at 0664, root's
    // file gives nobody read permission but no write permission, which is what the second case
    // relies on.
    c.setup(s);
    std::string before = snapshot(s, "f.go");
    // Taken after setup so that the extra name g.go counts as expected, while a leftover temporary
    // file would not.
    auto entries = e2e::Entries(s.work());
    struct stat st0;
    ::stat(s.Path("f.go").c_str(), &st0);

    auto r = s.Kr({"trim", "-t", "inline", "f.go"}, RunOptions{.as_nobody = c.as_nobody});
    EXPECT_EQ(r.err, c.out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
    EXPECT_EQ(e2e::Entries(s.work()), entries);
    if (!c.out.empty()) {
      EXPECT_EQ(snapshot(s, "f.go"), before);
      continue;
    }
    struct stat st;
    ::stat(s.Path("f.go").c_str(), &st);
    EXPECT_EQ(s.Read("f.go"), kTrimmed);
    // Under a umask of 022 a replacement created with 0664 ends up as 0644, so this fails unless
    // the mode is restored explicitly.
    EXPECT_EQ(st.st_mode, st0.st_mode);
    // Compared with what stat found before the run rather than with kNobody, so the check still
    // holds where an unprivileged chown had no effect.
    EXPECT_EQ(st.st_uid, st0.st_uid);
    EXPECT_EQ(st.st_gid, st0.st_gid);
    EXPECT_EQ(st.st_ino == st0.st_ino, c.same_inode);
    if (st0.st_nlink > 1) {
      EXPECT_EQ(s.Read("g.go"), kTrimmed);
    }
    if (std::string(c.name) == "extended attribute") {
      EXPECT_EQ(support::GetXattr(s.Path("f.go"), "user.kr"), "1");
    }
  }

  // The longest name a file can have.
  Scratch s;
  // 252 + 3 = 255 bytes, the usual limit for one name. A temporary name made by adding a suffix to
  // this one would be too long to create.
  const std::string name = std::string(252, 'x') + ".go";
  s.Write(name, kSource);
  auto r = s.Kr({"trim", "-t", "inline", name});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(s.Read(name), kTrimmed);
  EXPECT_EQ(e2e::Entries(s.work()), std::vector<std::string>{name});
}

TEST(FilesTest, FileSizeLimitLeavesTheOriginal) {
  // The re-indented text is longer than the limit; the original is not.
  std::string compact = "[";
  // Builds [[0],[1],...,[199]]: 490 digits, 400 inner brackets, 199 commas and the outer pair make
  // 1091 bytes, well under the limit of 2048.
  for (int i = 0; i < 200; i++) compact += (i ? ",[" : "[") + std::to_string(i) + "]";
  compact += "]";
  ASSERT_LT(compact.size(), 2048u);
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "renamed");
    Scratch s;
    s.Write("d.json", compact);
    // A second hard link makes kr write in place, as the two-links case above shows, so both ways
    // of rewriting meet the limit.
    if (in_place) ::link(s.Path("d.json").c_str(), s.Path("e.json").c_str());
    auto entries = e2e::Entries(s.work());
    // Writing past this limit raises SIGXFSZ, which by default kills the process. The message and
    // status 1 expected below require that kr survives the signal and sees the write fail.
    auto r = s.Kr({"json", "pretty", "d.json"}, RunOptions{.file_size_limit = 2048});
    EXPECT_EQ(r.err, "write d.json: File too large\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // For the in-place round this means a failed write must not leave the file cut short or half
    // new.
    EXPECT_EQ(s.Read("d.json"), compact);
    EXPECT_EQ(e2e::Entries(s.work()), entries);
  }
}

TEST(FilesTest, OutputThatCannotBeWrittenIsAnError) {
  if (std::string why = support::MissingDevFull(); !why.empty()) GTEST_SKIP() << why;
  static const std::vector<std::string> commands[] = {
      {"--help"},
      {"completion", "zsh"},
      {"json", "pretty", "-s", "[1,2]"},
      {"trim", "--help"},
  };
  Scratch s;
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    auto r = s.Kr(args, RunOptions{.stdout_path = "/dev/full"});
    EXPECT_EQ(r.err, "kr: write error: No space left on device\n");
    EXPECT_EQ(r.status, 1);
  }
  auto r = s.Kr({"json", "pretty", "-s"}, RunOptions{.stdin_data = "[1,2]", .stdout_path = "/dev/full"});
  EXPECT_EQ(r.err, "kr: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  // A reader that goes away early is no error worth a word.
  r = e2e::Run("/bin/sh", {"-c", std::string(KR_BINARY) + " completion bash | head -c 1 >/dev/null"},
               RunOptions{.env = {{"HOME", s.home()}}});
  // head leaves after one byte, so kr may find the pipe closed while writing. The pipeline's
  // status is that of head, which is why standard error is what gets checked.
  EXPECT_EQ(r.err, "");
}

TEST(FilesTest, PipedInputIsBounded) {
  Scratch s;
  // Without --str the pipe holds a file name, which cannot be endless.
  auto r = s.Kr({"json", "pretty"}, RunOptions{.stdin_path = "/dev/zero", .timeout_seconds = 20});
  // /dev/zero never ends, so the limit has to apply while reading; checking the length after
  // reading everything would run into the timeout.
  EXPECT_EQ(r.err, "standard input: longer than 4096 bytes\n");
  EXPECT_EQ(r.status, 1);
  r = s.Kr({"json", "pretty"}, RunOptions{.stdin_data = std::string(5000, 'a')});
  EXPECT_EQ(r.err, "standard input: longer than 4096 bytes\n");
  EXPECT_EQ(r.status, 1);

  if (kSanitized) GTEST_SKIP() << "memory figures mean nothing under the sanitizers";
  // With --str the text passes through a pipe holding little more than the
  // input. The document is made on disk so that this process, whose memory
  // a child starts out sharing, stays small.
  const std::string doc = s.Path("doc.json");
  // Starts at 1 for the opening bracket. Each 34-byte item then adds 35 for itself and a comma;
  // the first has no comma, but the closing bracket makes up for it, so size equals the file's
  // length.
  size_t size = 1;
  {
    std::ofstream f(doc, std::ios::binary);
    f << "[";
    const std::string item = "{\"k\":[1,2,3],\"v\":\"some text here\"}";
    for (int i = 0; size < (48u << 20); i++, size += item.size() + 1) f << (i ? "," : "") << item;
    f << "]";
  }
  // With sh -c the arguments after the script become $0 and $1, here the document and the binary,
  // which avoids quoting the paths. Anything cat says is dropped so that r.err holds kr's own
  // words.
  const std::vector<std::string> pipe = {"-c", "cat \"$0\" 2>/dev/null | exec \"$1\" json pretty -s", doc, KR_BINARY};
  r = e2e::Run("/bin/sh", pipe, RunOptions{.env = {{"HOME", s.home()}}, .stdout_path = "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The document is just over 48 MiB, so the bound is about 96 MiB, twice the input.
  EXPECT_LT(r.max_rss_kb, static_cast<long>(size / 1024 * 2)) << "KiB for " << size << " bytes";

  // More than memory allows is one line, not an abort.
  if (std::string why = support::MissingAddressSpaceLimit(); !why.empty()) GTEST_SKIP() << why;
  // The limit passes from the shell to kr, and 24 MiB is half of what the document alone would
  // take.
  r = e2e::Run("/bin/sh", pipe, RunOptions{.env = {{"HOME", s.home()}}, .address_space_limit = 24u << 20});
  EXPECT_EQ(r.err, "read standard input: Cannot allocate memory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST(FilesTest, TheKernelsLinkRulesHold) {
  // In a folder everyone writes to, another user plants the page's name as
  // a link to a file of root's. The kernel does not follow it for root, and
  // neither does kr.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  const char* knob = "/proc/sys/fs/protected_symlinks";
  std::string was;
  {
    std::ifstream in(knob);
    std::getline(in, was);
  }
  if (was.empty()) GTEST_SKIP() << "no " << knob << " here";
  // The setting is system-wide, so the old value is put back by a destructor, which also runs when
  // an assertion or a skip leaves the test early. It is set up before the setting is changed.
  struct Restore {
    const char* knob;
    std::string was;
    ~Restore() { std::ofstream(knob) << was; }
  } restore{knob, was};
  if (!(std::ofstream(knob) << "1")) GTEST_SKIP() << "cannot turn on " << knob;

  Scratch s;
  s.ShareWithEveryone();
  const std::string shared = s.Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so chmod sets it in full. The sticky bit matters: the
  // kernel's rule covers links in sticky folders that everyone can write to.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  s.Write(s.root() + "/secret", "secret");
  ::chmod((s.root() + "/secret").c_str(), 0600);
  s.Write("shared/a.md", "# a\n");
  // The link must belong to nobody, as the kernel does follow a link owned by the user who opens
  // it or by the folder's owner.
  EXPECT_EQ(support::AsNobody([&] {
              return ::symlink((s.root() + "/secret").c_str(), (shared + "/a.md.html").c_str()) == 0 ? ""
                                                                                                      : "no link";
            }),
            "");
  // A control: if the shell could write through the link, the kernel's rule would not be in force
  // and kr's refusal below would prove little.
  auto shell = e2e::Run("/bin/sh", {"-c", "echo x > a.md.html"}, RunOptions{.cwd = shared});
  EXPECT_NE(shell.status, 0) << "the shell's `>` is refused too";
  auto r = s.Kr({"mindmap", "a.md"}, RunOptions{.cwd = shared});
  EXPECT_EQ(r.err, "open a.md.html: Permission denied\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(s.Read(s.root() + "/secret"), "secret");
  // The planted link must still be there, since replacing it with a fresh page would also have
  // left the secret intact.
  EXPECT_EQ(snapshot(s, "shared/a.md.html").find(" -> " + s.root() + "/secret") != std::string::npos, true);
}

TEST(FilesTest, RewritesOfOneFileNeverMix) {
  // Two kr runs on one file of two names, one stripping line comments and
  // one block comments: with each waiting for the other, the result has
  // neither kind, whichever ran first.
  std::string source, both;
  for (int i = 0; i < 200000; i++) {
    source += "x := " + std::to_string(i) + " // line\n/* block */ y\n";
    both += "x := " + std::to_string(i) + " \n y\n";
  }
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Scratch s;
    s.Write("f.go", source);
    // The two runs get different names for the same inode, so exclusion based on the path alone
    // would not make one wait for the other.
    ASSERT_EQ(::link(s.Path("f.go").c_str(), s.Path("g.go").c_str()), 0);
    auto line = s.StartKr({"trim", "-t", "inline", "f.go"});
    // Both are started before either is waited for, so that they can overlap; a run that read the
    // file before the other had finished writing would bring back its comments.
    auto block = s.StartKr({"trim", "-t", "block", "g.go"});
    EXPECT_EQ(line->Wait(), 0) << line->Out() << line->Err();
    EXPECT_EQ(block->Wait(), 0) << block->Out() << block->Err();
    // A plain comparison, because EXPECT_EQ would print both texts, several megabytes each, on
    // failure.
    EXPECT_TRUE(s.Read("f.go") == both) << "one whole version";
    EXPECT_EQ(e2e::Entries(s.work()), (std::vector<std::string>{"f.go", "g.go"}));
  }
}

TEST(FilesTest, AFileLargerThanMemoryIsOneLine) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  if (std::string why = support::MissingAddressSpaceLimit(); !why.empty()) GTEST_SKIP() << why;
  Scratch s;
  for (const char* name : {"big.go", "big.md"}) {
    kr::Fd fd(::open(s.Path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // Extending an empty file gives it a length of 256 MiB with hardly any disk space used where
    // the file system supports holes.
    ASSERT_EQ(::ftruncate(fd.get(), 256 << 20), 0);
  }
  static const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"trim", "-t", "inline", "big.go"}, "read big.go: Cannot allocate memory\n"},
      {{"mindmap", "big.md"}, "read big.md: Cannot allocate memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Half the file's length, so its content cannot fit in memory whole, while the program itself
    // still has room to start.
    auto r = s.Kr(c.args, RunOptions{.address_space_limit = 128u << 20});
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // No page big.md.html and no temporary file may remain after the failed reads.
  EXPECT_EQ(e2e::Entries(s.work()), (std::vector<std::string>{"big.go", "big.md"}));
}

}  // namespace
