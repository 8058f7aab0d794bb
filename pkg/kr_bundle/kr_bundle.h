#pragma once

#include <string>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"

namespace kr_bundle {

// A directory of static web files to turn into one web-server executable.
struct Bundle {
  std::string From;      // directory to embed, relative to the working directory
  std::string Name;      // base name of the generated source and executable
  std::string Platform;  // target operating system as the Go toolchain names it

  // Generates NAME.go in the working directory, compiles it with `go build`
  // for Platform and removes it again, printing progress on out.
  // Refuses, before writing anything, a Name starting with "-"; a From that
  // is not a folder inside the working directory ("FROM: not a folder",
  // "FROM: no such folder", "FROM: outside the working folder", an
  // absolute path, the working folder itself); an existing NAME.go; and
  // anything at Executable() that is not an executable (ELF, Mach-O or PE)
  // that the build would replace. When the compiler fails, what it said
  // goes to messages (when given), the source stays for inspection and the
  // error reads "exit status N; NAME.go was kept for inspection". While go
  // build runs, a one-line note is shown on status, when given, and erased
  // when the build ends. A SIGINT, SIGTERM or SIGHUP that comes meanwhile
  // is passed on to go build; once it has ended, the source is removed and
  // Run fails with "interrupted" (kr::StopSignal() names the signal).
  kr::Error Run(kr::Printer& out, kr::Printer* status = nullptr, kr::Printer* messages = nullptr) const;

  // The file go build writes: Name's last element, with ".exe" for windows.
  std::string Executable() const;
};

// A Bundle with the defaults filled in ("dist", "bee", "darwin") and from
// cleaned ("./dist/" is "dist"); prints "___> PLATFORM" on out.
Bundle New(const std::string& from, const std::string& name, const std::string& platform, kr::Printer& out);

// The Go source of the server that embeds directory from and serves it.
// Fails for a name holding a quote, backquote, backslash or newline: the
// Go toolchain cannot embed such a directory, and refusing it up front
// keeps the name from ever reading as program text.
kr::Result<std::string> Program(const std::string& from);

}  // namespace kr_bundle
