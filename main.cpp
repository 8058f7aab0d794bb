#include <cstdio>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"

int main(int argc, char** argv) {
  auto home = kr::HomeDir();
  if (!home.ok()) {
    std::printf("%s\n", home.error().message().c_str());
    return 1;
  }
  // A state directory that cannot be made is not reported here: the command
  // that needs it reports its own failure to use it.
  (void)kr::EnsureDir(kr::JoinPath(*home, ".korvo"));
  return cmd::Execute(argc, argv);
}
