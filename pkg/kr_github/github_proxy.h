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
  // by a newline. A shell that cannot start or exits unsuccessfully is
  // returned as the error ("exit status N") and its output is not printed.
  kr::Error proxyCmd(kr::Printer& out) const;
};

githubProxy Proxy(std::string cmd, std::string url);

// Splits a command line on single spaces (two spaces in a row make an empty
// word): the last word is the address, the words before it are the command.
githubProxy ParseCommandLine(const std::string& line);

}  // namespace kr_github
