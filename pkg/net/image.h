#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/kr/error.h"

namespace net {

// Loading a shared object from bytes in memory: the dynamic loader reads
// files only, so the bytes go into one. dlopen handles are never closed.

// Loads image from an anonymous file in memory (memfd_create), which needs
// no folder at all: Linux only. Elsewhere, and in the portable build, it
// fails with code() ENOSYS and loads nothing.
kr::Result<void*> OpenImageInMemory(std::string_view image, const std::string& name);

// Loads image from a file named name in a new folder below place that only
// this user can enter; file and folder are removed again once it is loaded
// or has failed to load. Errors name the step that failed
// ("mkdtemp /tmp/kr-net.XXXXXX: No such file or directory", "dlopen
// kr-net.so: " and the dynamic loader's message).
kr::Result<void*> OpenImageIn(const std::string& place, std::string_view image, const std::string& name);

// Where a temporary copy may go, in the order tried: $TMPDIR when it is
// set, the system's temporary folder (/tmp), and kr's state folder (~/.korvo,
// private to the user) when there is a home. No place is given twice.
std::vector<std::string> TemporaryPlaces();

// Loads image from a temporary copy in the first of places that takes one
// (OpenImageIn). The error lists every attempt, joined by "; ".
kr::Result<void*> OpenImageInOneOf(const std::vector<std::string>& places, std::string_view image,
                                   const std::string& name);

// Loads image from memory where the system allows it, and otherwise as
// OpenImageInOneOf does; the error lists every attempt.
kr::Result<void*> OpenImage(std::string_view image, const std::string& name, const std::vector<std::string>& places);

// The steps that every way shares: writing image to fd (path names it in
// errors), and loading the file at path (name names it in errors).
kr::Error WriteImage(int fd, std::string_view image, const std::string& path);
kr::Result<void*> DlopenImage(const std::string& path, const std::string& name);

}  // namespace net
