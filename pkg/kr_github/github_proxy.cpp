#include "pkg/kr_github/github_proxy.h"

#include <utility>

#include "pkg/kr/process.h"

namespace kr_github {

githubProxy Proxy(std::string cmd, std::string url) {
  return githubProxy{std::move(cmd), std::move(url)};
}

githubProxy ParseCommandLine(const std::string& line) {
  size_t last = line.rfind(' ');
  if (last == std::string::npos) return Proxy("", line);
  return Proxy(line.substr(0, last), line.substr(last + 1));
}

std::string githubProxy::proxyUrl() const { return kProxyPrefix + url; }

kr::Error githubProxy::proxyCmd(kr::Printer& out) const {
  std::string full = cmd + " " + proxyUrl();
  out.Println("run =>  " + full);
  // A clone can take a while: show what runs before its output arrives.
  out.Flush();
  auto output = kr::RunProcess({"sh", "-c", full}, {.capture_output = true});
  if (!output.ok()) return output.error();
  out.Println(*output);
  return kr::Error();
}

}  // namespace kr_github
