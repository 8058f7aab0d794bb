// Without a change notification the watcher polls.
#include "pkg/kr_mindmap/watch_events.h"

namespace kr_mindmap {

kr::Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string&, const std::string&,
                                                         const StopPipe&) {
  return std::unique_ptr<EventSource>();
}

// POSIX.1-2008 names.
void StatTimes(const struct stat& st, long long* mtime_ns, long long* ctime_ns) {
  *mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  *ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

}  // namespace kr_mindmap
