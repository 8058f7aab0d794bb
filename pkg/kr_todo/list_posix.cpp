// Elsewhere directories are read with readdir only.
#include <cerrno>

#include "pkg/kr_todo/list.h"

namespace kr_todo {

int ListInBatches(int, char*, size_t, EntryFn, void*) { return ENOSYS; }

}  // namespace kr_todo
