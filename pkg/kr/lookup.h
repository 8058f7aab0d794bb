#pragma once

#include <cstddef>
#include <string>

#include "pkg/kr/error.h"

namespace kr {

// False only when a lookup of path itself reports that nothing is there.
// Unlike IsExist, a symbolic link counts by itself, dangling or not, so a
// check made before creating path never lets the write land where the link
// points.
bool IsExistNoFollow(const std::string& path);

// The first n bytes of the regular file at path, or all of it when it is
// shorter. A symbolic link is not followed, and nothing that is not a
// regular file is opened for longer than it takes to see that (a FIFO never
// blocks it). Errors read "open PATH: reason", "read PATH: reason" or
// "PATH is not a regular file".
Result<std::string> ReadHead(const std::string& path, size_t n);

}  // namespace kr
