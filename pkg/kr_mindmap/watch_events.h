#pragma once

// The parts of FileWatcher that every system shares, and the one piece each
// system's change notification provides (watch_linux.cpp: inotify,
// watch_darwin.cpp: kqueue; watch_posix.cpp: none, so polling).

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/kr/error.h"

namespace kr_mindmap {

// The read end of a pipe that Stop writes to, so that a thread blocked in
// poll or kevent wakes up.
class StopPipe {
 public:
  kr::Error Open();
  ~StopPipe();
  void Stop();
  bool stopped() const { return stopped_; }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
};

enum class Ready { kEvent, kTimeout, kStopped };

// Waits up to timeout_ms (-1: no limit) for fd (-1: none) to be readable.
Ready WaitFor(int fd, const StopPipe& stop, int timeout_ms);

// What a look at a name tells: enough to notice a write (size, times) and a
// replacement (device, inode).
struct Signature {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Signature&) const = default;

  // stat(path), following links; exists is false when that fails.
  static Signature Of(const std::string& path);
};

// The modification and status change times of st, in nanoseconds (the
// field names differ between systems).
void StatTimes(const struct stat& st, long long* mtime_ns, long long* ctime_ns);

// One thing a change notification reports.
struct WatchEvent {
  enum Kind {
    kFile,      // the file open under the name was written, changed, moved or removed
    kEntry,     // an entry of the folder came, went or changed
    kOverflow,  // events were lost
  } kind;
  // For kEntry, the entry's name where the system tells it (inotify); ""
  // where it does not (kqueue only says that the folder changed).
  std::string name;
};

// The decision whether events concern the watched file, the same for every
// system, so that a change to another file in the folder wakes nobody.
class ChangeFilter {
 public:
  // Takes the first look at path.
  explicit ChangeFilter(std::string path);

  // An event on the file itself concerns it, and so do lost events. An
  // entry event concerns it when it names the file's name, or, naming no
  // entry, when what the name leads to has changed since the last look
  // (which it then takes).
  bool Concerns(const WatchEvent& event);

  // Looks at the name again; true when it differs from the last look.
  bool Look();

 private:
  const std::string path_;
  std::string name_;
  Signature last_;
};

// A system's change notification for one name: on the folder, for a name
// that comes and goes, and on the file open under the name.
class EventSource {
 public:
  virtual ~EventSource() = default;

  // Waits up to timeout_ms (-1: no limit) for events and appends them to
  // events; kStopped once the watcher's stop pipe has been written.
  virtual Ready Wait(int timeout_ms, std::vector<WatchEvent>* events) = 0;

  // Follows the file now under the name, after a change that may have put
  // another file there. A name that is missing for now is left to the
  // folder's events.
  virtual void Rearm() = 0;
};

// The system's notification for path in its folder dir, or nullptr where
// this build has none. Errors read "watch DIR: REASON".
kr::Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& dir, const std::string& path,
                                                         const StopPipe& stop);

}  // namespace kr_mindmap
