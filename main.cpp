#include <cstdio>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"

int main(int argc, char** argv) {
  auto state = kr::StateDir();
  if (!state.ok()) {
    std::printf("%s\n", state.error().message().c_str());
    return 1;
  }
  // A state directory that cannot be made is not reported here: the command
  // that needs it reports its own failure to use it.
  (void)kr::EnsureDir(*state);
  cmd::WatchStdout();
  return cmd::Execute(argc, argv);
}
