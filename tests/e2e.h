#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Helpers for tests that run the built kr binary as a user would.
namespace e2e {

struct RunResult {
  int status = -1;  // exit status; 128+N when killed by signal N
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                      // working directory; the test's own when empty
  std::string stdin_data;               // fed to standard input, then closed
  // Environment changes over the test's own environment: a value sets the
  // variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  int timeout_seconds = 120;            // the child is killed after this
};

// Runs program with args and collects its output.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// A scratch directory with a home (HOME) and a working directory, removed
// with everything inside when the object goes.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& work() const { return work_; }

  // Runs kr in work() with HOME=home(), NO_COLOR and TERM left as the test
  // sets them in options.env.
  RunResult Kr(const std::vector<std::string>& args, RunOptions options = {}) const;

  // Writes a file below work() (relative path) or at an absolute path,
  // creating parent directories.
  void Write(const std::string& path, const std::string& content) const;
  // Reads a file below work() or at an absolute path.
  std::string Read(const std::string& path) const;
  // The absolute form of a path relative to work().
  std::string Path(const std::string& path) const;

 private:
  std::string root_, home_, work_;
};

// Permission bits of path (stat, following links); -1 when it is missing.
int Mode(const std::string& path);

}  // namespace e2e
