// Directory listing through getdents64, Linux's batch read of entries.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/kr_todo/list.h"

namespace kr_todo {

int ListInBatches(int fd, char* buf, size_t size, EntryFn entry, void* context) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      // Stopping here drops the rest of the batch: the offset of fd is already past it, so a later
      // call would miss those entries.
      if (!entry(context, d->d_name, d->d_type)) return 0;
      // Records vary in length with their names, so d_reclen gives the step to the next.
      at += d->d_reclen;
    }
  }
}

}  // namespace kr_todo
