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

kr::Error githubProxy::proxyCmd(kr::Printer& out, bool stream, int* status) const {
  int ignored = 0;
  if (status == nullptr) status = &ignored;
  std::string full = cmd + " " + proxyUrl();
  out.Println("run =>  " + full);
  // A clone can take a while: show what runs before its output arrives.
  out.Flush();
  kr::ProcessEnd end;
  auto ran = kr::RunProcess({"sh", "-c", full},
                            {.capture_output = !stream, .inherit_output = stream, .forward_stop_signals = true},
                            &end);
  // What the command said is printed whether it failed or not: a failure
  // is explained there ("fatal: repository not found").
  if (!stream && end.status >= 0) out.Println(ran.ok() ? *ran : end.output);
  *status = ran.ok() ? 0 : end.status >= 0 ? end.status : 1;
  return ran.error();
}

}  // namespace kr_github
