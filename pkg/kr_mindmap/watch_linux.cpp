// inotify on the folder (for a name that comes and goes) and on the file
// itself (for a link's target elsewhere), the latter renewed after every
// change since the name may now be another file.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/kr_mindmap/watch_events.h"

namespace kr_mindmap {

namespace {

// Open must succeed before Wait or Rearm is called. stop_ is only a reference, so the pipe has to
// outlive this object; NativeWatcher ensures it by declaring its pipe before the source.
class InotifySource : public EventSource {
 public:
  InotifySource(std::string path, const StopPipe& stop) : path_(std::move(path)), stop_(stop) {}
  ~InotifySource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  kr::Error Open(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return kr::Error::FromErrno("watch", dir, errno);
    dirWatch_ = ::inotify_add_watch(fd_, dir.c_str(),
                                    IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
    if (dirWatch_ < 0) return kr::Error::FromErrno("watch", dir, errno);
    Rearm();
    return kr::Error();
  }

  // A timeout leaves events untouched. kEvent may come with nothing appended, when read dropped
  // every record; the caller then finds no concern and waits on.
  Ready Wait(int timeout_ms, std::vector<WatchEvent>* events) override {
    Ready r = WaitFor(fd_, stop_, timeout_ms);
    if (r == Ready::kEvent) read(events);
    return r;
  }

  // Adding a watch for the same inode returns the same number, so renewing an unchanged file is
  // harmless. Another file gets a new number, and read then drops what the earlier one still
  // reports.
  void Rearm() override {
    // Fails while the name is missing; the folder's watch sees it return.
    fileWatch_ = ::inotify_add_watch(fd_, path_.c_str(),
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  }

 private:
  // Drains the queue: the descriptor is non-blocking, so the loop ends when nothing is left
  // instead of hanging where Stop could not wake it.
  void read(std::vector<WatchEvent>* events) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length, as len counts the name with its padding: "plan.md" is padded to
        // 16 bytes, so at moves by 16 + 16 = 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // Tested first because an overflow record belongs to no watch (wd is -1).
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          events->push_back({WatchEvent::kOverflow, ""});
        } else if (e->wd == fileWatch_ && fileWatch_ >= 0 && (e->mask & IN_IGNORED) == 0) {
          events->push_back({WatchEvent::kFile, ""});
        } else if (e->wd == dirWatch_ && e->len > 0) {
          events->push_back({WatchEvent::kEntry, e->name});
        }
      }
    }
  }

  const std::string path_;
  const StopPipe& stop_;
  int fd_ = -1;
  int dirWatch_ = -1, fileWatch_ = -1;
};

}  // namespace

kr::Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& dir, const std::string& path,
                                                         const StopPipe& stop) {
  auto source = std::make_unique<InotifySource>(path, stop);
  if (auto err = source->Open(dir)) return err;
  return std::unique_ptr<EventSource>(std::move(source));
}

void StatTimes(const struct stat& st, long long* mtime_ns, long long* ctime_ns) {
  *mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  *ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

}  // namespace kr_mindmap
