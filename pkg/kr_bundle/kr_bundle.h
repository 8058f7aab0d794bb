#pragma once

#include <string>

#include "pkg/kr/error.h"

namespace kr_bundle {

// A directory of static web files to turn into one web-server executable.
struct Bundle {
  std::string From;      // directory to embed, relative to the working directory
  std::string Name;      // base name of the generated source and executable
  std::string Platform;  // target operating system as the Go toolchain names it

  // Generates NAME.go in the working directory, compiles it with `go build`
  // for Platform and removes it again, printing progress on standard output.
  // Refuses to touch an existing NAME.go. When the compiler fails the source
  // stays for inspection and the error reads "exit status N".
  kr::Error Run() const;
};

// A Bundle with the defaults filled in ("dist", "bee", "darwin"); prints
// "___> PLATFORM".
Bundle New(const std::string& from, const std::string& name, const std::string& platform);

// The Go source of the server that embeds directory from and serves it.
// Fails for a name holding a quote, backquote, backslash or newline: the
// Go toolchain cannot embed such a directory, and refusing it up front
// keeps the name from ever reading as program text.
kr::Result<std::string> Program(const std::string& from);

}  // namespace kr_bundle
