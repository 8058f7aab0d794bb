#include <cstdio>

#include "cmd/cmd.h"
#include "pkg/kr/kr.h"

int main(int argc, char** argv) {
  auto state = kr::StateDir();
  if (!state.ok()) {
    std::fprintf(stderr, "%s\n", state.error().message().c_str());
    return 1;
  }
  // A state directory that cannot be made is not reported here: the command
  // that needs it reports its own failure to use it. A home that does not
  // exist is not made either: HOME names a folder of the user's, and a
  // mistyped one must not appear on disk.
  (void)kr::EnsureDirOnly(*state);
  cmd::WatchStdout();
  return cmd::Execute(argc, argv);
}
