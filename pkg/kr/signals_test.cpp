#include "pkg/kr/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

namespace kr {
namespace {

// How a child running fn ended: what it wrote to standard output, then
// "signal N" or "exit N".
std::string endOf(const std::function<void()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], STDOUT_FILENO);
    fn();
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out + (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
}

void say(const char* text) {
  if (::write(STDOUT_FILENO, text, std::strlen(text)) < 0) ::_exit(3);
}

extern "C" void ignoreIt(int) {}

TEST(SignalsTest, ARunEndsAsItsSignalWould) {
  static const struct {
    const char* name;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      // A handler and a mask in place do not keep the signal from ending it.
      {"caught and held", [] {
         ::signal(SIGTERM, ignoreIt);
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGTERM);
         pthread_sigmask(SIG_BLOCK, &set, nullptr);
         EndBySignal(SIGTERM);
       }, "signal " + std::to_string(SIGTERM)},
      // A stop signal that comes while held arrives when the hold ends.
      {"held, then let go", [] {
         {
           StopSignalBlocker held;
           ::raise(SIGINT);
           say("held; ");
         }
         say("not ended");
       }, "held; signal " + std::to_string(SIGINT)},
      // Forwarded signals end nothing here; the caller hears of them.
      {"forwarded", [] {
         StopSignalForwarder forwarder;
         ::raise(SIGHUP);
         say(StopSignal() == SIGHUP ? "heard SIGHUP; " : "heard nothing; ");
       }, "heard SIGHUP; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endOf(c.fn), c.want);
  }
}

}  // namespace
}  // namespace kr
