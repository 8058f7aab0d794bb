/*
 * Exercises Printer on real descriptors (a pseudo-terminal, temporary files, a full pipe,
 * /dev/full) and on a string. The tests check the looks fixed at construction, the order of text
 * mixed with direct stdio calls, and the error that stays once a write has failed. Each test opens
 * its own streams, so none relies on another having run.
 */
#include "pkg/kr/printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support.h"

namespace kr {
namespace {

// The other end of a new pseudo-terminal, opened as a stream; nullptr when
// the system has none to give.
std::FILE* openTerminal(int* master) {
  *master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (*master < 0) return nullptr;
  const char* name = ::grantpt(*master) == 0 && ::unlockpt(*master) == 0 ? ::ptsname(*master) : nullptr;
  // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
  int fd = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY);
  return fd < 0 ? nullptr : ::fdopen(fd, "w");
}

TEST(PrinterTest, TerminalAndColourFollowTheStreamAndTheEnvironment) {
  // Any non-empty NO_COLOR turns colour off, so "0" acts like "1"; TERM is compared whole, so
  // "dumber" keeps colour.
  static const struct {
    bool terminal;
    const char* no_color;  // nullptr: unset
    const char* term;      // nullptr: unset
    bool color;
  } cases[] = {
      {true, nullptr, "xterm", true},  {true, "", "xterm", true},      {true, nullptr, nullptr, true},
      {true, "1", "xterm", false},     {true, "0", "xterm", false},    {true, nullptr, "dumb", false},
      {true, nullptr, "dumber", true}, {false, nullptr, "xterm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "file") + ", NO_COLOR=" +
                 (c.no_color ? c.no_color : "(unset)") + ", TERM=" + (c.term ? c.term : "(unset)"));
    // Both variables must be set before the Printer is made, since its constructor decides the
    // looks once.
    support::ScopedEnv no_color("NO_COLOR", c.no_color);
    support::ScopedEnv term("TERM", c.term);
    int master = -1;
    std::FILE* stream = c.terminal ? openTerminal(&master) : std::tmpfile();
    ASSERT_NE(stream, nullptr);
    Printer out(stream);
    EXPECT_EQ(out.terminal(), c.terminal);
    EXPECT_EQ(out.color(), c.color);
    std::fclose(stream);
    if (master >= 0) ::close(master);
  }
}

TEST(PrinterTest, SharesTheStreamsBufferWithOtherWriters) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  Printer out(stream);
  std::fputs("usage\n", stream);
  out.Println("one");
  std::fputs("two ", stream);
  out.Print("three");
  out.Flush();
  EXPECT_EQ(out.error(), 0);
  std::rewind(stream);
  char buf[64] = {};
  // The fread argument is evaluated before the string constructor runs, so buf is filled by the
  // time it is copied.
  EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, stream)), "usage\none\ntwo three");
  std::fclose(stream);

  std::string text;
  Printer collected(&text, {.terminal = true});
  collected.Println("a");
  collected.Print("b");
  EXPECT_EQ(text, "a\nb");
  EXPECT_TRUE(collected.terminal());
  EXPECT_FALSE(collected.color());
}

TEST(PrinterTest, KeepsTheFirstFailureAndWritesNothingAfterIt) {
  // A pipe that is full for now: the write fails, and once the reader has
  // made room nothing more goes out, though it could.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Without O_NONBLOCK the large write below would wait forever for a reader instead of failing
  // with EAGAIN.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::FILE* pipe = ::fdopen(fds[1], "w");
  ASSERT_NE(pipe, nullptr);
  // Unbuffered, so the failure shows in Print itself and not at a later flush.
  std::setvbuf(pipe, nullptr, _IONBF, 0);
  Printer out(pipe);
  out.Print(std::string(4 << 20, 'x'));
  EXPECT_EQ(out.error(), EAGAIN);
  // The write end is still open, so a blocking read would hang once the pipe is drained.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char buf[65536];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  out.Println("after");
  out.Flush();
  // -1 means empty with a writer still open; after fclose(pipe) the read would give 0 instead.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), -1) << "written after the failure";
  EXPECT_EQ(out.error(), EAGAIN);
  std::fclose(pipe);
  ::close(fds[0]);

  // Buffered, the failure shows when the buffer is written.
  if (std::string why = support::MissingDevFull(); !why.empty()) GTEST_SKIP() << why;
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Printer to_full(full);
  to_full.Println("lost");
  EXPECT_EQ(to_full.error(), 0);
  to_full.Flush();
  EXPECT_EQ(to_full.error(), ENOSPC);
  std::fclose(full);
}

}  // namespace
}  // namespace kr
