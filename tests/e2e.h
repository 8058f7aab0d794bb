#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tests/support.h"

// Helpers for tests that run the built kr binary as a user would.
namespace e2e {

// The shared helpers, by the names these tests know them.
using support::Entries;
using support::kNobody;
using support::kNoGroup;
using support::Mode;
using support::ScopedTimeZone;

struct RunResult {
  int status = -1;  // exit status; 128+N when killed by signal N
  std::string out;  // standard output
  std::string err;  // standard error
  long max_rss_kb = 0;  // the most memory the program held at once
};

struct RunOptions {
  std::string cwd;                      // working directory; the test's own when empty
  std::string stdin_data;               // fed to standard input, then closed
  // When set, standard input comes from this file ("/dev/zero", say)
  // instead of stdin_data.
  std::string stdin_path;
  // Environment changes over the test's own environment: a value sets the
  // variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  int timeout_seconds = 120;            // the child is killed after this
  // Runs the program as the unprivileged user nobody when the tests run as
  // root; an unprivileged test run is left as it is.
  bool as_nobody = false;
  // When set, standard output goes to this file (opened for writing, not
  // created) instead of being collected: "/dev/full", say.
  std::string stdout_path;
  // Resource limits for the program (setrlimit), in bytes; 0 leaves them.
  unsigned long long file_size_limit = 0;
  unsigned long long address_space_limit = 0;
};

// Runs program with args and collects its output.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// A program running in the background, for servers and interactive flows.
// Its standard input is closed; its output is collected as it comes.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const RunOptions& options = {});
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output contains text; false after timeout_ms.
  bool WaitForOutput(const std::string& text, int timeout_ms = 30000);
  std::string Out();  // standard output so far
  std::string Err();  // standard error so far
  void Signal(int sig);
  // Waits for the program to end and returns its status as Run does;
  // -1 after timeout_ms (the program still runs then).
  int Wait(int timeout_ms = 30000);
  pid_t pid() const { return pid_; }

 private:
  void readLoop();

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the reader
  int status_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outBuf_, errBuf_;
  bool outEof_ = false, errEof_ = false;
  std::thread reader_;
};

// A scratch directory whose home is kr's HOME and whose working directory
// is where kr runs.
class Scratch : public support::Scratch {
 public:
  // Runs kr in work() with HOME=home(), NO_COLOR and TERM left as the test
  // sets them in options.env.
  RunResult Kr(const std::vector<std::string>& args, RunOptions options = {}) const;
  // Starts kr in the background, set up as Kr does.
  std::unique_ptr<Process> StartKr(const std::vector<std::string>& args,
                                   RunOptions options = {}) const;
};

// A TCP port nothing listens on right now; -1 when none can be had.
int FreePort();

// The message of a fatal line, after checking that err is exactly one
// "YYYY/MM/DD HH:MM:SS message\n"; otherwise "not one fatal line: " + err.
std::string FatalMessage(const std::string& err);

}  // namespace e2e
