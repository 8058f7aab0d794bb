// Runs one command and writes "WALL_MICROSECONDS PEAK_KB" to a file: the
// wall time from just before the start to the end, and the command's peak
// resident memory. The benchmarks use it instead of the shell's clock and
// GNU time, which macOS does not have (its bash has no $EPOCHREALTIME, its
// date no %N, its time no -f). The command inherits standard input, output
// and error, so the caller's redirections apply to it.
//
// Usage: measure FIGURES_FILE COMMAND [ARGUMENT...]
// The exit status is the command's; a command ended by a signal gives 128
// plus its number.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measure FIGURES_FILE COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int err = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (err != 0) {
    std::fprintf(stderr, "measure: %s: %s\n", argv[2], std::strerror(err));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 1;
    }
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  long peak_kb = usage.ru_maxrss;
#if defined(__APPLE__)
  peak_kb /= 1024;  // bytes there, kilobytes elsewhere
#endif
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "measure: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::fprintf(out, "%lld %ld\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
               peak_kb);
  if (std::fclose(out) != 0) return 1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
