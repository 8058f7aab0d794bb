#include "pkg/kr_mindmap/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "pkg/kr_mindmap/watch_events.h"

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

kr::Error checkDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return kr::Error::FromErrno("watch", dir, errno);
  if (!S_ISDIR(st.st_mode)) return kr::Error::FromErrno("watch", dir, ENOTDIR);
  return kr::Error();
}

// Looks at the name a few times a second: the change filter's own test of
// an event that names no entry, made on a timer.
class PollingWatcher : public FileWatcher {
 public:
  explicit PollingWatcher(const std::string& path) : filter_(path) {}
  kr::Error Open() { return stop_.Open(); }

  bool Wait() override {
    for (;;) {
      if (WaitFor(-1, stop_, kPollMs) == Ready::kStopped) return false;
      if (!filter_.Concerns({WatchEvent::kEntry, ""})) continue;
      // Changed: wait until it holds still.
      auto start = Clock::now();
      for (;;) {
        if (WaitFor(-1, stop_, kQuietMs) == Ready::kStopped) return false;
        if (!filter_.Look() || Clock::now() - start >= kLongestBurst) break;
      }
      return true;
    }
  }

  void Stop() override { stop_.Stop(); }

 private:
  ChangeFilter filter_;
  StopPipe stop_;
};

// The system's notification, through the change filter.
class NativeWatcher : public FileWatcher {
 public:
  explicit NativeWatcher(const std::string& path) : path_(path), filter_(path) {}

  // False in *native when the build has no notification.
  kr::Error Open(bool* native) {
    if (auto err = stop_.Open()) return err;
    auto source = OpenEventSource(splitPath(path_).first, path_, stop_);
    if (!source.ok()) return source.error();
    source_ = std::move(*source);
    *native = source_ != nullptr;
    return kr::Error();
  }

  bool Wait() override {
    std::vector<WatchEvent> events;
    for (;;) {
      events.clear();
      if (source_->Wait(-1, &events) == Ready::kStopped) return false;
      if (!concerns(events)) continue;
      // Let the burst settle; what else it brings need not be looked at.
      auto start = Clock::now();
      while (Clock::now() - start < kLongestBurst) {
        events.clear();
        Ready r = source_->Wait(kQuietMs, &events);
        if (r == Ready::kStopped) return false;
        if (r == Ready::kTimeout) break;
      }
      source_->Rearm();
      filter_.Look();
      return true;
    }
  }

  void Stop() override { stop_.Stop(); }

 private:
  bool concerns(const std::vector<WatchEvent>& events) {
    bool any = false;
    // Every event goes through, so that a look is taken for the last one.
    for (const WatchEvent& e : events) any = filter_.Concerns(e) || any;
    return any;
  }

  const std::string path_;
  ChangeFilter filter_;
  StopPipe stop_;
  std::unique_ptr<EventSource> source_;
};

}  // namespace

kr::Error StopPipe::Open() {
  if (::pipe(fds_) != 0) return kr::Error::FromErrno("watch", "pipe", errno);
  for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return kr::Error();
}

StopPipe::~StopPipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void StopPipe::Stop() {
  stopped_ = true;
  char c = 0;
  while (::write(fds_[1], &c, 1) < 0 && errno == EINTR) {
  }
}

Ready WaitFor(int fd, const StopPipe& stop, int timeout_ms) {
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

Signature Signature::Of(const std::string& path) {
  struct stat st;
  Signature s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  StatTimes(st, &s.mtime_ns, &s.ctime_ns);
  return s;
}

ChangeFilter::ChangeFilter(std::string path) : path_(std::move(path)), last_(Signature::Of(path_)) {
  name_ = splitPath(path_).second;
}

bool ChangeFilter::Concerns(const WatchEvent& event) {
  switch (event.kind) {
    case WatchEvent::kFile:
    case WatchEvent::kOverflow:
      return true;
    case WatchEvent::kEntry:
      return event.name.empty() ? Look() : event.name == name_;
  }
  return true;
}

bool ChangeFilter::Look() {
  Signature now = Signature::Of(path_);
  bool changed = !(now == last_);
  last_ = now;
  return changed;
}

kr::Result<std::unique_ptr<FileWatcher>> WatchFile(const std::string& path, WatchMethod method) {
  if (auto err = checkDir(splitPath(path).first)) return err;
  if (method == WatchMethod::kNative) {
    auto w = std::make_unique<NativeWatcher>(path);
    bool native = false;
    if (auto err = w->Open(&native)) return err;
    if (native) return std::unique_ptr<FileWatcher>(std::move(w));
  }
  auto w = std::make_unique<PollingWatcher>(path);
  if (auto err = w->Open()) return err;
  return std::unique_ptr<FileWatcher>(std::move(w));
}

}  // namespace kr_mindmap
