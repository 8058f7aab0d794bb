#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Helpers shared by every test: a scratch folder, a folder's entries, an
// environment variable or time zone for a while, and running a piece of a
// test as an unprivileged user. Output
// a test wants to read goes to a kr::Printer made on a string.
namespace support {

// The user and group that tests drop to when they run as root.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// A scratch directory with a home and a working directory, removed with
// everything inside when the object goes.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& work() const { return work_; }
  // Lets every user into the scratch tree and write in work() and home(),
  // for work done as nobody.
  void ShareWithEveryone() const;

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

// The names in a directory, dot files included, sorted; empty when it
// cannot be read.
std::vector<std::string> Entries(const std::string& dir);

// Permission bits of path (stat, following links); -1 when it is missing.
int Mode(const std::string& path);

// Runs fn in a child process, as nobody when the tests run as root and as
// the caller otherwise, and returns what fn returned: so that a check of
// what an unprivileged user meets runs under root too. fn must report
// through its result (a failed assertion in the child is lost). A child
// that dies or cannot drop its rights returns "child failed: ..." instead.
std::string AsNobody(const std::function<std::string()>& fn);

// Sets an environment variable (nullptr: removes it) for the life of the
// object, then puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Sets the time zone (TZ) for the life of the object, then puts back the
// one that was set before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace support
