#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/cmd.h"

namespace cmd {

namespace {

// The reason the first write to standard output failed; the stream itself
// only remembers that one did.
int g_out_errno = 0;

void noteFailure(int err) {
  if (g_out_errno == 0) g_out_errno = err != 0 ? err : EIO;
}

// Output lost without a word would read as success: whatever a command
// printed on standard output must have arrived when the run ends.
void checkStdoutAtExit() {
  flushOut();
  if (g_out_errno == 0 && std::ferror(stdout)) {
    // Written by someone who did not say why it failed.
    struct stat st;
    noteFailure(::fstat(STDOUT_FILENO, &st) != 0 ? errno : EIO);
  }
  if (g_out_errno != 0) exitOnWriteError(g_out_errno);
}

}  // namespace

void WatchStdout() { std::atexit(checkStdoutAtExit); }

kr::Error writeOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return kr::Error();
  noteFailure(errno);
  return kr::Error::FromErrno("write", "standard output", g_out_errno);
}

void flushOut() {
  errno = 0;
  if (std::fflush(stdout) != 0) noteFailure(errno);
}

void exitOnWriteError(int err) {
  // A reader that has gone (`kr todo | head -1`) wanted no more: that is
  // not worth a word.
  if (err != EPIPE) {
    std::string line = "kr: write error: " + std::string(std::strerror(err)) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  ::_exit(1);
}

}  // namespace cmd
