#pragma once

#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace net {

// Where OpenImage puts the bytes for the dynamic loader to read.
enum class ImageFile {
  // An anonymous file in memory (memfd_create): Linux only.
  kMemory,
  // A file in a new folder under $TMPDIR (or /tmp) that only this user can
  // enter; file and folder are removed again once the image is loaded.
  kTemporary,
};

// Loads the shared object whose bytes are image, under the file name name,
// and returns its dlopen handle, which is never closed. Errors name the step
// that failed ("mkdtemp /tmp/kr-net.XXXXXX: No such file or directory",
// "dlopen kr-net.so: " and the dynamic loader's message).
kr::Result<void*> OpenImage(std::string_view image, const std::string& name, ImageFile where);

}  // namespace net
