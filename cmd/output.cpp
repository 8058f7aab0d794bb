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

// Output lost without a word would read as success: whatever a command
// printed on standard output must have arrived when the run ends.
void checkStdoutAtExit() {
  kr::Printer& out = Out();
  out.Flush();
  int err = out.error();
  if (err == 0 && std::ferror(stdout)) {
    // Written around the printer, by stdio, which did not say why it failed.
    struct stat st;
    err = ::fstat(STDOUT_FILENO, &st) != 0 ? errno : EIO;
  }
  if (err != 0) exitOnWriteError(err);
}

}  // namespace

kr::Printer& Out() {
  // Never destroyed: the check at exit runs after static objects are gone.
  static kr::Printer* const out = new kr::Printer(stdout);
  return *out;
}

kr::Printer& Err() {
  static kr::Printer* const err = new kr::Printer(stderr);
  return *err;
}

void WatchStdout() { std::atexit(checkStdoutAtExit); }

void println(const std::string& text) { Out().Println(text); }

void printlnErr(const std::string& text) {
  Out().Flush();
  Err().Println(text);
  Err().Flush();
}

kr::Error writeOut(std::string_view text) {
  kr::Printer& out = Out();
  out.Print(text);
  return out.error() == 0 ? kr::Error() : kr::Error::FromErrno("write", "standard output", out.error());
}

void stopOnWriteError() {
  if (int err = Out().error()) exitOnWriteError(err);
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
