#include "pkg/kr/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"

namespace kr {
namespace {

// What a run gave: its output, or "error: " and its message.
std::string outcome(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().message(); }

// Standard input, while it lives, is a pipe holding text.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& text) : saved_(::dup(0)) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    ::dup2(p[0], 0);
    ::close(p[0]);
  }
  ~ScopedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_;
};

// Runs fn in a child process and returns what it returned, so that the
// stop signal it sets for the whole process stays there; "child failed"
// when the child did not end normally.
std::string inChild(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "child failed: pipe";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string out = fn();
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(p[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno != EINTR) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: status " + std::to_string(status);
  return out;
}

TEST(ProcessTest, ReportsOutputAndStatus) {
  static const struct {
    std::vector<std::string> argv;
    bool capture;
    const char* want;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; echo more"}, true, "out\nerr\nmore\n"},
      {{"sh", "-c", "echo discarded"}, false, ""},
      // Standard input is closed: the program does not read the caller's.
      {{"sh", "-c", "read line; echo \"read $? [$line]\""}, true, "read 1 []\n"},
      {{"sh", "-c", "echo partial; exit 3"}, true, "error: exit status 3"},
      {{"sh", "-c", "exit 255"}, false, "error: exit status 255"},
      {{"sh", "-c", "kill -KILL $$"}, true, "error: signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, false, "error: signal: terminated"},
      {{"kr-no-such-program"}, true, "error: exec: \"kr-no-such-program\": executable file not found in $PATH"},
      {{"/kr/no/such/program"}, false, "error: fork/exec /kr/no/such/program: No such file or directory"},
      {{}, true, "error: exec: no command"},
  };
  ScopedStdin stdin_text("a line the program must not see\n");
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.argv) name += a + " ";
    EXPECT_EQ(outcome(RunProcess(c.argv, {.capture_output = c.capture})), c.want) << name;
  }
}

TEST(ProcessTest, ExtraEnvironmentReplacesInheritedEntries) {
  // An inherited value is replaced, not shadowed: a child reading the first
  // entry of a name sees the new one too. Of two extra entries the last wins.
  support::ScopedEnv inherited("KR_PT_X", "inherited");
  support::ScopedEnv kept("KR_PT_KEPT", "kept");
  auto env = RunProcess({"env"}, {.extra_env = {"KR_PT_X=first", "KR_PT_NEW=new", "KR_PT_X=last"},
                                  .capture_output = true});
  ASSERT_TRUE(env.ok()) << env.error().message();
  std::vector<std::string> ours;
  for (size_t at = 0; at < env->size();) {
    size_t end = std::min(env->find('\n', at), env->size());
    if (env->compare(at, 6, "KR_PT_") == 0) ours.push_back(env->substr(at, end - at));
    at = end + 1;
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"KR_PT_KEPT=kept", "KR_PT_NEW=new", "KR_PT_X=last"}));
}

TEST(ProcessTest, StopsAProgramWhoseOutputPassesTheLimit) {
  // Output to the limit is collected; one byte more stops the program.
  auto exact = RunProcess({"sh", "-c", "printf 1234"}, {.capture_output = true, .output_limit = 4});
  EXPECT_EQ(outcome(exact), "1234");
  EXPECT_EQ(outcome(RunProcess({"sh", "-c", "yes"}, {.capture_output = true, .output_limit = 1 << 16})),
            "error: output of sh: longer than 65536 bytes");

  // A program that ignores the closed pipe and goes on writing is told to
  // stop: its trap for SIGTERM leaves a mark. Without the signal it would
  // write its last line, error after error, and end with no mark.
  support::Scratch s;
  const std::string script =
      "trap 'echo TERM >\"$0\"; exit 0' TERM; trap '' PIPE; "
      "i=0; while [ $i -lt 5000 ]; do printf '%1024s' x 2>/dev/null; i=$((i + 1)); done";
  EXPECT_EQ(outcome(RunProcess({"sh", "-c", script, s.Path("mark")}, {.capture_output = true, .output_limit = 1000})),
            "error: output of sh: longer than 1000 bytes");
  EXPECT_EQ(s.Read("mark"), "TERM\n");
}

TEST(ProcessTest, PassesStopSignalsOnToTheChild) {
  // In a child process of the test: the stop signal stays set for the
  // whole process once it came.
  EXPECT_EQ(inChild([] {
              std::string seen;
              // A stop signal ignored on entry stays ignored: the program
              // survives its own parent's SIGTERM, and none is recorded.
              ::signal(SIGTERM, SIG_IGN);
              seen += outcome(RunProcess({"sh", "-c", "kill -TERM $PPID; echo survived"},
                                         {.capture_output = true, .forward_stop_signals = true}));
              seen += "stop " + std::to_string(StopSignal()) + "\n";
              ::signal(SIGTERM, SIG_DFL);

              // Otherwise the signal goes on to the child instead of ending
              // this process, and the run ends as the child does.
              seen += outcome(RunProcess({"sh", "-c", "kill -TERM $PPID; exec sleep 30"},
                                         {.capture_output = true, .forward_stop_signals = true}));
              seen += "\nstop " + std::to_string(StopSignal()) + "\n";
              struct sigaction now {};
              ::sigaction(SIGTERM, nullptr, &now);
              seen += now.sa_handler == SIG_DFL ? "restored\n" : "not restored\n";

              // From then on a run that forwards signals starts nothing.
              seen += outcome(RunProcess({"sh", "-c", "echo started"},
                                         {.capture_output = true, .forward_stop_signals = true}));
              return seen;
            }),
            "survived\nstop 0\n"
            "error: signal: terminated\nstop " + std::to_string(SIGTERM) + "\nrestored\n"
            "error: interrupted");
}

}  // namespace
}  // namespace kr
