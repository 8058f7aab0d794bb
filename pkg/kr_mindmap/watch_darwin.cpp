// kqueue on the folder (its entries change when a file is renamed over the
// name, removed or added; kqueue does not say which, so the change filter
// looks at the name) and on the file open under the name, reopened after
// every change since the name may now be another file.
#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "pkg/kr_mindmap/watch_events.h"

namespace kr_mindmap {

namespace {

class KqueueSource : public EventSource {
 public:
  KqueueSource(std::string path, const StopPipe& stop) : path_(std::move(path)), stop_(stop) {}
  ~KqueueSource() override {
    for (int fd : {file_, dirFd_, kq_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  kr::Error Open(const std::string& dir) {
    kq_ = ::kqueue();
    if (kq_ < 0) return kr::Error::FromErrno("watch", dir, errno);
    // O_EVTONLY: watching does not keep the volume from being unmounted.
    dirFd_ = ::open(dir.c_str(), O_EVTONLY | O_CLOEXEC);
    if (dirFd_ < 0) return kr::Error::FromErrno("watch", dir, errno);
    struct kevent changes[2];
    EV_SET(&changes[0], dirFd_, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB, 0, nullptr);
    EV_SET(&changes[1], stop_.fd(), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    if (::kevent(kq_, changes, 2, nullptr, 0, nullptr) < 0) return kr::Error::FromErrno("watch", dir, errno);
    Rearm();
    return kr::Error();
  }

  Ready Wait(int timeout_ms, std::vector<WatchEvent>* events) override {
    struct kevent got[16];
    const timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    for (;;) {
      if (stop_.stopped()) return Ready::kStopped;
      int n = ::kevent(kq_, nullptr, 0, got, 16, timeout_ms < 0 ? nullptr : &limit);
      if (n < 0 && errno == EINTR) continue;
      if (stop_.stopped()) return Ready::kStopped;
      if (n == 0) return Ready::kTimeout;
      if (n < 0) {
        events->push_back({WatchEvent::kOverflow, ""});
        return Ready::kEvent;
      }
      for (int i = 0; i < n; i++) {
        const auto ident = static_cast<int>(got[i].ident);
        if (ident == dirFd_) events->push_back({WatchEvent::kEntry, ""});
        if (ident == file_) events->push_back({WatchEvent::kFile, ""});
      }
      return Ready::kEvent;
    }
  }

  void Rearm() override {
    // Closing the old descriptor drops its events.
    if (file_ >= 0) ::close(file_);
    file_ = ::open(path_.c_str(), O_EVTONLY | O_NONBLOCK | O_CLOEXEC);
    if (file_ < 0) return;  // missing for now: the folder's event tells of its return
    struct kevent change;
    EV_SET(&change, file_, EVFILT_VNODE, EV_ADD | EV_CLEAR,
           NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0, nullptr);
    ::kevent(kq_, &change, 1, nullptr, 0, nullptr);
  }

 private:
  const std::string path_;
  const StopPipe& stop_;
  int kq_ = -1, dirFd_ = -1, file_ = -1;
};

}  // namespace

kr::Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& dir, const std::string& path,
                                                         const StopPipe& stop) {
  auto source = std::make_unique<KqueueSource>(path, stop);
  if (auto err = source->Open(dir)) return err;
  return std::unique_ptr<EventSource>(std::move(source));
}

void StatTimes(const struct stat& st, long long* mtime_ns, long long* ctime_ns) {
  *mtime_ns = st.st_mtimespec.tv_sec * 1000000000LL + st.st_mtimespec.tv_nsec;
  *ctime_ns = st.st_ctimespec.tv_sec * 1000000000LL + st.st_ctimespec.tv_nsec;
}

}  // namespace kr_mindmap
