#!/usr/bin/env bash
# Start-up: `kr --help` against a C++ hello world that prints with iostream,
# both built here with the same compiler. Runs alternate between the two;
# the figures are median wall times and their ratio. Goal: kr takes at most
# 1.25 times as long; the status is 1 when it takes longer.
# Environment: KR (the built kr, required), RUNS (default 301).
set -euo pipefail

. "$(cd "$(dirname "$0")" && pwd)/common.bash"

: "${KR:?KR must name the built kr}"
runs=${RUNS:-301}
dir=$(mktemp -d "${TMPDIR:-/tmp}/kr-bench-startup.XXXXXX")
trap 'rm -rf "$dir"' EXIT

cat >"$dir/hello.cpp" <<'CPP'
#include <iostream>
int main() { std::cout << "hello, world\n"; }
CPP
# Runs each command line (separated by "--") runs times, alternating, with
# standard output on /dev/null, and prints each one's median in microseconds.
cat >"$dir/alternate.cpp" <<'CPP'
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>
extern char** environ;
int main(int argc, char** argv) {
  int runs = std::atoi(argv[1]);
  std::vector<std::vector<char*>> cmds(1);
  for (int i = 2; i < argc; i++) {
    if (std::string_view(argv[i]) == "--") { cmds.back().push_back(nullptr); cmds.emplace_back(); continue; }
    cmds.back().push_back(argv[i]);
  }
  cmds.back().push_back(nullptr);
  std::vector<std::vector<double>> times(cmds.size());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (int r = 0; r < runs; r++) {
    for (size_t c = 0; c < cmds.size(); c++) {
      auto start = std::chrono::steady_clock::now();
      pid_t pid;
      if (posix_spawn(&pid, cmds[c][0], &fa, nullptr, cmds[c].data(), environ) != 0) return 1;
      int status;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) { std::fprintf(stderr, "%s failed\n", cmds[c][0]); return 1; }
      times[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  for (auto& t : times) { std::sort(t.begin(), t.end()); std::printf("%.0f\n", t[t.size() / 2]); }
}
CPP
c++ -std=c++20 -O2 -o "$dir/hello" "$dir/hello.cpp"
c++ -std=c++20 -O2 -o "$dir/alternate" "$dir/alternate.cpp"

# kr makes sure its state folder exists: give it a home of its own.
mkdir "$dir/home"
export HOME=$dir/home
"$dir/alternate" "$runs" "$dir/hello" -- "$KR" --help >"$dir/medians"
{ read -r hello; read -r kr; } <"$dir/medians"
ratio=$(awk -v a="$kr" -v b="$hello" 'BEGIN { printf "%.3f", a / b }')
echo "start-up, median of $runs runs: hello world $hello µs, kr --help $kr µs"
bench_goal "kr --help time / a C++ hello world's" "$ratio" 1.25
bench_verdict
