#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Helpers shared by every test: a scratch folder, a folder's entries, an
// environment variable or time zone for a while, running a piece of a test
// as an unprivileged user, and what not every system has. Output a test
// wants to read goes to a kr::Printer made on a string.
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

// What a test needs from the machine that not every system provides. Each
// returns "" where it is there and otherwise the reason, for
// `GTEST_SKIP() << reason`: a test never passes or fails for the platform.

// A device whose every write fails with ENOSPC, at /dev/full (Linux).
std::string MissingDevFull();
// An address space limit (RLIMIT_AS) that the system enforces: macOS takes
// the setting and ignores it.
std::string MissingAddressSpaceLimit();
// Raises this process's soft limit of open files to at least wanted, for a
// test that opens many sockets (macOS starts with 256).
std::string RaiseOpenFileLimit(rlim_t wanted);

// A Chromium-family browser to run headless: chromium (or chromium-browser,
// google-chrome) on the PATH, or Google Chrome, Chromium, Microsoft Edge or
// Brave where macOS keeps applications (tools/deps.sh looks in the same
// places); "" when there is none.
std::string ChromiumPath();

// The most memory process pid has held at once, in KiB, or -1 where the
// system does not tell (it reads /proc).
long PeakMemoryKb(pid_t pid);

// The most memory a finished child held at once, from wait4's usage, in
// KiB (Linux counts ru_maxrss in KiB, macOS in bytes).
long MaxRssKb(const struct rusage& usage);

// Makes a character device like /dev/null at path, where this user may
// make device nodes (root, mostly); false otherwise.
bool MakeDeviceNode(const std::string& path);

// Extended attributes by path, in the system's own calls (Linux and macOS
// take different arguments). Names need the "user." prefix on Linux.
// SetXattr returns 0 or the errno; GetXattr nullopt when there is no such
// attribute or it cannot be read.
int SetXattr(const std::string& path, const std::string& name, const std::string& value);
std::optional<std::string> GetXattr(const std::string& path, const std::string& name);

// Mounts an empty tmpfs at the folder path whose symbolic links the kernel
// never follows (nosymfollow), until Unmount(path); "" when done, else why
// it cannot be had here (not root, an older kernel, another system).
std::string MountNoSymFollow(const std::string& path);
void Unmount(const std::string& path);

}  // namespace support
