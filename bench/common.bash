# Sourced by the benchmarks (bench/*.sh). Written for bash 3.2 and BSD
# tools as well as GNU ones: macOS has no $EPOCHREALTIME, no date +%N, no
# GNU time and no sha256sum.

bench_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# bench_measure_tool DIR: builds the timer (bench/measure.cpp) into DIR when
# it is missing or older than its source, and names it in $MEASURE.
# "$MEASURE" FIGURES COMMAND... runs COMMAND and writes its wall time in
# microseconds and its peak memory in KB to FIGURES.
bench_measure_tool() {
  MEASURE=$1/measure
  if [[ ! -x $MEASURE || $bench_here/measure.cpp -nt $MEASURE ]]; then
    ${CXX:-c++} -std=c++20 -O2 -o "$MEASURE" "$bench_here/measure.cpp"
  fi
}

# The size of a file in bytes.
bench_file_bytes() { stat -c %s "$1" 2>/dev/null || stat -f %z "$1"; }

# The SHA-256 of standard input, in hexadecimal.
bench_sha256() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum | cut -d' ' -f1
  else
    shasum -a 256 | cut -d' ' -f1
  fi
}

bench_cpus() { nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2; }

# The median of the numbers in a file, one a line.
bench_median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# bench_goal WHAT RATIO LIMIT: prints the figure next to the goal it must
# meet (RATIO at most LIMIT) and remembers a miss for bench_verdict.
bench_missed=0
bench_goal() {
  local verdict=met
  if ! awk -v r="$2" -v l="$3" 'BEGIN { exit !(r <= l) }'; then
    verdict=MISSED
    bench_missed=$((bench_missed + 1))
  fi
  awk -v what="$1" -v r="$2" -v l="$3" -v v="$verdict" \
    'BEGIN { printf "goal: %-44s %6.2fx   at most %.2fx   %s\n", what, r, l, v }'
}

# Ends the benchmark: status 1 when a goal was missed.
bench_verdict() {
  if [[ $bench_missed -gt 0 ]]; then
    echo "$bench_missed goal(s) missed" >&2
    exit 1
  fi
  exit 0
}
