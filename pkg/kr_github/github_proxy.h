#pragma once

#include <string>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"

namespace kr_github {

// The download proxy that fetches a GitHub address appended to it as its path.
inline constexpr char kProxyPrefix[] = "https://ghproxy.com/";

// A shell command line split before its last word, the GitHub address.
struct githubProxy {
  std::string cmd;  // the words before the address, joined by single spaces
  std::string url;  // the last word

  // The address routed through the proxy: kProxyPrefix followed by url.
  std::string proxyUrl() const;

  // Prints "run =>  " and the rewritten command line on out, runs that line
  // with "sh -c", and prints its combined standard output and error followed
  // by a newline, whether it succeeded or not. With stream set the shell
  // writes to this process's standard output and error itself, as it goes,
  // and nothing is collected. A shell that exits unsuccessfully is returned
  // as the error ("exit status N", "signal: NAME"), and *status, when
  // given, is set to its exit status (128 + N for signal N); to 1 when it
  // could not start or wrote more than 64 MiB (it is stopped then, and
  // nothing of it is printed); to 0 on success. SIGINT, SIGTERM and SIGHUP
  // are passed on to the shell, and waited for.
  kr::Error proxyCmd(kr::Printer& out, bool stream = false, int* status = nullptr) const;
};

githubProxy Proxy(std::string cmd, std::string url);

// Splits a command line on single spaces (two spaces in a row make an empty
// word): the last word is the address, the words before it are the command.
githubProxy ParseCommandLine(const std::string& line);

}  // namespace kr_github
