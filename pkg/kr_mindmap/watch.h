#pragma once

#include <memory>
#include <string>

#include "pkg/kr/error.h"

namespace kr_mindmap {

enum class WatchMethod {
  kNative,   // the system's change notification: inotify on Linux, kqueue on macOS
  kPolling,  // a look at the file's metadata a few times a second, anywhere
};

// Follows a file by its name: writes to it, a new file renamed over it (as
// editors save), its removal and its return all count as changes.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;

  // Blocks until the file may have changed, then returns true once the
  // burst of changes has settled (or after half a second of them). Returns
  // false once Stop has been called. Spurious wake-ups happen: compare the
  // content. Call from one thread at a time.
  virtual bool Wait() = 0;

  // Makes Wait return false, now and from then on; any thread.
  virtual void Stop() = 0;
};

// Starts watching path. kNative falls back to kPolling where the build has
// no notification (other systems, the portable build). Fails when the
// folder of path cannot be watched:
// "watch docs: No such file or directory".
kr::Result<std::unique_ptr<FileWatcher>> WatchFile(const std::string& path, WatchMethod method);

}  // namespace kr_mindmap
