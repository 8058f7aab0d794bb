/*
 * Gives the tests a throwaway directory tree, file helpers, guards that restore the environment,
 * and probes of what the machine offers. Scratch owns its tree from constructor to destructor, and
 * relative paths resolve below its work directory. AsNobody and MissingAddressSpaceLimit fork, so
 * that dropped rights or a lowered limit end with the child. The two Missing probes and
 * RaiseOpenFileLimit return an empty string when a test can go ahead, and otherwise the reason it
 * cannot.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

Scratch::Scratch() {
  std::string base = (fs::temp_directory_path() / "kr-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that ends
  // in a null character.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl.data();
  home_ = root_ + "/home";
  work_ = root_ + "/work";
  fs::create_directories(home_);
  fs::create_directories(work_);
}

Scratch::~Scratch() {
  std::error_code ec;
  // Tests make unreadable directories; open them up so that all can go.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only when it is incremented, so rights added now take effect
    // in time. Symlinks are left out because permissions() follows them and could change a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(root_, ec);
}

// mkdtemp makes the root with mode 0700, which shuts out other users; call this before code
// running as another user has to reach the tree.
void Scratch::ShareWithEveryone() const {
  chmod(root_.c_str(), 0755);
  chmod(work_.c_str(), 0777);
  chmod(home_.c_str(), 0777);
}

std::string Scratch::Path(const std::string& path) const {
  return !path.empty() && path[0] == '/' ? path : work_ + "/" + path;
}

void Scratch::Write(const std::string& path, const std::string& content) const {
  fs::path p = Path(path);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string Scratch::Read(const std::string& path) const {
  std::ifstream f(Path(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Runs fn in a forked child and returns the string it sends through a pipe; whatever else fn
// changes in memory is lost with the child.
std::string AsNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return std::string("child failed: pipe: ") + std::strerror(errno);
  // What stdio holds now must not be written twice, by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::string("child failed: fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    close(fds[0]);
    // Groups go before the user id, because a process that has given up root may no longer change
    // them. A caller that is not root keeps its own identity.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0)) _exit(126);
    const std::string out = fn();
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(125);
      done += static_cast<size_t>(n);
    }
    // Not exit(): the test framework's own exit handlers belong to the parent.
    _exit(0);
  }
  // While the parent holds a write end, its read would never report the end. The pipe is emptied
  // before waitpid, since a child with more output than the pipe holds would block.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: " + (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                 : "signal " + std::to_string(WTERMSIG(status)));
  }
  return out;
}

// saved_ stays empty when the variable was not set, so the destructor can tell that from an empty
// value. A null value unsets the variable.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  tz_.emplace("TZ", tz);
  tzset();
}

// TZ is put back before tzset reads it; left to the member's own destruction, it would be restored
// only after tzset had run.
ScopedTimeZone::~ScopedTimeZone() {
  tz_.reset();
  tzset();
}

std::string MissingDevFull() {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "this system has no /dev/full";
  const bool full = write(fd, "x", 1) < 0 && errno == ENOSPC;
  close(fd);
  return full ? "" : "/dev/full here takes writes";
}

std::string MissingAddressSpaceLimit() {
  // A child limited to 64 MiB of address space asks for 1 GiB of it.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    const rlim_t limit = rlim_t{64} << 20;
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    void* p = mmap(nullptr, size_t{1} << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    _exit(p == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "this system does not enforce an address space limit (RLIMIT_AS)";
}

// Raises the soft limit alone, for the whole process. With soft 1024 and hard 4096, a wish for
// 2000 sets soft to 2000, and one for 8000 returns the reason.
std::string RaiseOpenFileLimit(rlim_t wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("getrlimit: ") + std::strerror(errno);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= wanted) return "";
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < wanted) {
    return "the limit of open files is " + std::to_string(rl.rlim_max) + ", below the " + std::to_string(wanted) +
           " this test needs";
  }
  rl.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit: ") + std::strerror(errno);
  return "";
}

std::string ChromiumPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  const char* home = std::getenv("HOME");
  const std::string folders[] = {"/Applications", std::string(home != nullptr ? home : "/nonexistent") + "/Applications"};
  for (const std::string& apps : folders) {
    for (const char* app : {"Google Chrome.app/Contents/MacOS/Google Chrome", "Chromium.app/Contents/MacOS/Chromium",
                            "Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                            "Brave Browser.app/Contents/MacOS/Brave Browser"}) {
      const std::string candidate = apps + "/" + app;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

long PeakMemoryKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The 6 characters of the label are skipped; stol passes over the blanks and stops before the
    // unit, so "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The node takes the device number of /dev/null. mknod usually needs special rights, so an
// ordinary user gets false.
bool MakeDeviceNode(const std::string& path) {
  struct stat null;
  return stat("/dev/null", &null) == 0 && mknod(path.c_str(), S_IFCHR | 0666, null.st_rdev) == 0;
}

}  // namespace support
