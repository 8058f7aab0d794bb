#pragma once

#include <cstddef>

namespace kr_todo {

// Takes one directory entry: its name and its type as a DT_ constant
// (DT_UNKNOWN where the file system does not say). Returns false to stop.
using EntryFn = bool (*)(void* context, const char* name, unsigned char type);

// Lists the directory open as fd, from where its offset stands, with the
// system's batch read into buf (size bytes): no readdir stream, which would
// stat the directory first for nothing. "." and ".." are entries too.
// Returns 0 once every entry was taken or entry stopped, the errno of a
// failed read, or ENOSYS where the system has no such read (list with
// readdir then; nothing was taken).
int ListInBatches(int fd, char* buf, size_t size, EntryFn entry, void* context);

// The same for any callable bool(const char* name, unsigned char type).
template <typename F>
int ListInBatches(int fd, char* buf, size_t size, F& entry) {
  return ListInBatches(
      fd, buf, size,
      [](void* context, const char* name, unsigned char type) { return (*static_cast<F*>(context))(name, type); },
      &entry);
}

}  // namespace kr_todo
