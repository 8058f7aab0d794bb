// Elsewhere the tests set no extended attributes; ru_maxrss counts KiB
// (the BSDs).
#include <cerrno>

#include "tests/support.h"

namespace support {

int SetXattr(const std::string&, const std::string&, const std::string&) { return ENOTSUP; }

std::optional<std::string> GetXattr(const std::string&, const std::string&) { return std::nullopt; }

long MaxRssKb(const struct rusage& usage) { return usage.ru_maxrss; }

std::string MountNoSymFollow(const std::string&) { return "no nosymfollow mounts on this system"; }

void Unmount(const std::string&) {}

}  // namespace support
