#include "pkg/kr_mindmap/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <utility>
#include <algorithm>

#if defined(__linux__)
#include <sys/inotify.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#define KR_HAVE_KQUEUE 1
#include <sys/event.h>
#endif

namespace kr_mindmap {

namespace {

using Clock = std::chrono::steady_clock;

// A burst of changes (truncate, write, close; or write a temporary file,
// rename it over) is over after this much quiet, or taken as over after
// kLongestBurst so that a file written without pause still shows.
constexpr int kQuietMs = 50;
constexpr auto kLongestBurst = std::chrono::milliseconds(500);
// How often the polling watcher looks.
constexpr int kPollMs = 200;

// The folder of path ("." for a bare name) and the name within it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string("."), path};
  return {path.substr(0, std::max<size_t>(slash, 1)), path.substr(slash + 1)};
}

// The read end of a pipe that Stop writes to, so that a thread blocked in
// poll or kevent wakes up.
class StopPipe {
 public:
  kr::Error Open() {
    if (::pipe(fds_) != 0) return kr::Error::FromErrno("watch", "pipe", errno);
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return kr::Error();
  }
  ~StopPipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Stop() {
    stopped_ = true;
    char c = 0;
    while (::write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  bool stopped() const { return stopped_; }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
};

enum class Ready { kEvent, kTimeout, kStopped };

// Waits up to timeout_ms (-1: no limit) for fd (-1: none) to be readable.
Ready waitFor(int fd, const StopPipe& stop, int timeout_ms) {
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    if (stop.stopped()) return Ready::kStopped;
    int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (stop.stopped()) return Ready::kStopped;
    if (n > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return Ready::kEvent;
    if (n == 0) return Ready::kTimeout;
    if (n < 0) return Ready::kEvent;  // let the caller's read find out
  }
}

// What a look at the name tells: enough to notice a write (size, times)
// and a replacement (device, inode).
struct Signature {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Signature&) const = default;
};

Signature look(const std::string& path) {
  struct stat st;
  Signature s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
#if defined(__APPLE__)
  s.mtime_ns = st.st_mtimespec.tv_sec * 1000000000LL + st.st_mtimespec.tv_nsec;
  s.ctime_ns = st.st_ctimespec.tv_sec * 1000000000LL + st.st_ctimespec.tv_nsec;
#else
  s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
#endif
  return s;
}

kr::Error checkDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return kr::Error::FromErrno("watch", dir, errno);
  if (!S_ISDIR(st.st_mode)) return kr::Error::FromErrno("watch", dir, ENOTDIR);
  return kr::Error();
}

class PollingWatcher : public FileWatcher {
 public:
  explicit PollingWatcher(std::string path) : path_(std::move(path)), last_(look(path_)) {}
  kr::Error Open() { return stop_.Open(); }

  bool Wait() override {
    for (;;) {
      if (waitFor(-1, stop_, kPollMs) == Ready::kStopped) return false;
      Signature now = look(path_);
      if (now == last_) continue;
      // Changed: wait until it holds still.
      auto start = Clock::now();
      for (;;) {
        last_ = now;
        if (waitFor(-1, stop_, kQuietMs) == Ready::kStopped) return false;
        now = look(path_);
        if (now == last_ || Clock::now() - start >= kLongestBurst) break;
      }
      last_ = now;
      return true;
    }
  }

  void Stop() override { stop_.Stop(); }

 private:
  const std::string path_;
  Signature last_;
  StopPipe stop_;
};

#if defined(__linux__)

// inotify on the folder (for a name that comes and goes) and on the file
// itself (for a link's target elsewhere), the latter renewed after every
// change since the name may now be another file.
class InotifyWatcher : public FileWatcher {
 public:
  explicit InotifyWatcher(std::string path) : path_(std::move(path)) { std::tie(dir_, name_) = splitPath(path_); }
  ~InotifyWatcher() override {
    if (fd_ >= 0) ::close(fd_);
  }

  kr::Error Open() {
    if (auto err = stop_.Open()) return err;
    if (auto err = checkDir(dir_)) return err;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return kr::Error::FromErrno("watch", dir_, errno);
    dirWatch_ = ::inotify_add_watch(fd_, dir_.c_str(),
                                    IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
    if (dirWatch_ < 0) return kr::Error::FromErrno("watch", dir_, errno);
    watchFile();
    return kr::Error();
  }

  bool Wait() override {
    for (;;) {
      Ready r = waitFor(fd_, stop_, -1);
      if (r == Ready::kStopped) return false;
      if (!drain()) continue;
      auto start = Clock::now();
      while (Clock::now() - start < kLongestBurst) {
        r = waitFor(fd_, stop_, kQuietMs);
        if (r == Ready::kStopped) return false;
        if (r == Ready::kTimeout) break;
        drain();
      }
      watchFile();
      return true;
    }
  }

  void Stop() override { stop_.Stop(); }

 private:
  void watchFile() {
    // Fails while the name is missing; the folder's watch sees it return.
    fileWatch_ = ::inotify_add_watch(fd_, path_.c_str(),
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  }

  // Reads the pending events; true if one concerns the file.
  bool drain() {
    bool relevant = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return relevant;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_Q_OVERFLOW) != 0) relevant = true;
        if (e->wd == fileWatch_ && fileWatch_ >= 0 && (e->mask & IN_IGNORED) == 0) relevant = true;
        if (e->wd == dirWatch_ && e->len > 0 && name_ == e->name) relevant = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  const std::string path_;
  std::string dir_, name_;
  int fd_ = -1;
  int dirWatch_ = -1, fileWatch_ = -1;
  StopPipe stop_;
};

#elif defined(KR_HAVE_KQUEUE)

// kqueue on the folder (its entries change when a file is renamed over the
// name or removed) and on the file open under the name, reopened after
// every change since the name may now be another file.
class KqueueWatcher : public FileWatcher {
 public:
  explicit KqueueWatcher(std::string path) : path_(std::move(path)) { std::tie(dir_, name_) = splitPath(path_); }
  ~KqueueWatcher() override {
    if (file_ >= 0) ::close(file_);
    if (dirFd_ >= 0) ::close(dirFd_);
    if (kq_ >= 0) ::close(kq_);
  }

  kr::Error Open() {
    if (auto err = stop_.Open()) return err;
    if (auto err = checkDir(dir_)) return err;
    kq_ = ::kqueue();
    if (kq_ < 0) return kr::Error::FromErrno("watch", dir_, errno);
    dirFd_ = ::open(dir_.c_str(), eventsOnly() | O_RDONLY | O_CLOEXEC);
    if (dirFd_ < 0) return kr::Error::FromErrno("watch", dir_, errno);
    struct kevent changes[2];
    EV_SET(&changes[0], dirFd_, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB, 0, nullptr);
    EV_SET(&changes[1], stop_.fd(), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    if (::kevent(kq_, changes, 2, nullptr, 0, nullptr) < 0) return kr::Error::FromErrno("watch", dir_, errno);
    watchFile();
    return kr::Error();
  }

  bool Wait() override {
    struct kevent events[16];
    if (::kevent(kq_, nullptr, 0, events, 16, nullptr) < 0 && errno != EINTR) return !stop_.stopped();
    if (stop_.stopped()) return false;
    auto start = Clock::now();
    const timespec quiet{0, kQuietMs * 1000000L};
    while (Clock::now() - start < kLongestBurst) {
      int n = ::kevent(kq_, nullptr, 0, events, 16, &quiet);
      if (stop_.stopped()) return false;
      if (n == 0) break;
    }
    watchFile();
    return true;
  }

  void Stop() override { stop_.Stop(); }

 private:
  static int eventsOnly() {
#ifdef O_EVTONLY
    return O_EVTONLY;
#else
    return 0;
#endif
  }

  void watchFile() {
    // Closing the old descriptor drops its event.
    if (file_ >= 0) ::close(file_);
    file_ = ::open(path_.c_str(), eventsOnly() | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file_ < 0) return;  // missing for now: the folder's event tells of its return
    struct kevent change;
    EV_SET(&change, file_, EVFILT_VNODE, EV_ADD | EV_CLEAR,
           NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0, nullptr);
    ::kevent(kq_, &change, 1, nullptr, 0, nullptr);
  }

  const std::string path_;
  std::string dir_, name_;
  int kq_ = -1, dirFd_ = -1, file_ = -1;
  StopPipe stop_;
};

#endif

template <typename W>
kr::Result<std::unique_ptr<FileWatcher>> open(const std::string& path) {
  auto w = std::make_unique<W>(path);
  if (auto err = w->Open()) return err;
  return std::unique_ptr<FileWatcher>(std::move(w));
}

}  // namespace

kr::Result<std::unique_ptr<FileWatcher>> WatchFile(const std::string& path, WatchMethod method) {
  if (method == WatchMethod::kNative) {
#if defined(__linux__)
    return open<InotifyWatcher>(path);
#elif defined(KR_HAVE_KQUEUE)
    return open<KqueueWatcher>(path);
#endif
  }
  if (auto err = checkDir(splitPath(path).first)) return err;
  return open<PollingWatcher>(path);
}

}  // namespace kr_mindmap
