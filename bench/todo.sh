#!/usr/bin/env bash
# kr todo against ripgrep on two trees: real published source (packages
# from the npm registry, unpacked with their own folder structure) and a
# generated tree. For each: the median wall time of alternating runs, peak
# memory, the findings (which must be the same lines as ripgrep's), and a
# plain walk-and-read of the same files on 2 threads as the floor. kr runs
# twice: as built, and built portable (no io_uring, no AVX2: one file at a
# time, 16-byte vectors), the way it runs where neither exists.
# Goal: kr todo as built takes at most 0.40 of ripgrep's time on each tree;
# the status is 1 when it takes longer or finds other lines than ripgrep.
# Needs $KR (the built kr), rg, npm, python3, a C++ compiler and cmake.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.bash"
root=$(cd "$here/.." && pwd)
KR=${KR:?set KR to the kr binary}
RUNS=${RUNS:-7}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kr-bench
mkdir -p "$cache"

# Real source: pinned versions, so that the tree is the same everywhere.
# Their own node_modules-free layout is kept: each package in a folder.
packages=(typescript@5.4.5 core-js@3.37.1 date-fns@2.30.0 lodash@4.17.21 rxjs@7.8.1 aws-sdk@2.1692.0
          three@0.165.0 @types/node@20.14.2 moment@2.30.1 webpack@5.92.0 @babel/types@7.24.7)
real=$cache/todo-real-$(printf '%s\n' "${packages[@]}" | bench_sha256 | cut -c1-12)
if [[ ! -f $real.done ]]; then
  rm -rf "$cache"/todo-real-*
  mkdir -p "$real.tgz" "$real"
  (cd "$real.tgz" && npm pack --silent "${packages[@]}" >/dev/null)
  for t in "$real.tgz"/*.tgz; do
    dir=$real/$(basename "$t" .tgz)
    mkdir -p "$dir"
    tar -xzf "$t" -C "$dir" --strip-components=1
  done
  rm -rf "$real.tgz"
  touch "$real.done"
fi

# The generated tree is made once per version of its generator.
generated=$cache/todo-corpus-$(bench_sha256 <"$here/todo_corpus.py" | cut -c1-12)
if [[ ! -f $generated.done ]]; then
  rm -rf "$cache"/todo-corpus-*
  python3 "$here/todo_corpus.py" "$generated"
  touch "$generated.done"
fi

floor=$cache/todo_floor
${CXX:-c++} -O2 -std=c++20 -pthread "$here/todo_floor.cpp" -o "$floor"
bench_measure_tool "$cache"

# kr built portable (no io_uring, no AVX2), beside the usual build.
portable_build=$root/build-bench-portable
cmake -S "$root" -B "$portable_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_PORTABLE=ON \
  -DKR_BUILD_TESTS=OFF >"$cache/portable-configure.log" 2>&1 ||
  { cat "$cache/portable-configure.log"; exit 1; }
cmake --build "$portable_build" -j"$(bench_cpus)" --target kr_main \
  >"$cache/portable-build.log" 2>&1 || { cat "$cache/portable-build.log"; exit 1; }
KR_PORTABLE_BIN=$portable_build/kr

# ripgrep with kr's rules: the same extensions and skipped folders, no ignore
# files, hidden files too, every file as raw bytes; the pattern is the three
# markers' line-comment form with RE2's blanks.
blank='[\t\f\r ]'
rg_cmd=(rg --no-config --no-ignore --hidden --text --encoding none --line-number
        -g '*.go' -g '*.js' -g '*.ts' -g '!node_modules' -g '!venv'
        -e "^$blank*//$blank*(TODO|FIXME|ISSUE)$blank*:")
kr_cmd=("$KR" todo)
plain_cmd=("$KR_PORTABLE_BIN" todo)
floor_cmd=("$floor" . 2)
names=(kr plain rg floor)

out=$cache/todo-out
mkdir -p "$out"
# One run: prints its wall time in microseconds and its peak memory in KB;
# its output goes to a file (ripgrep stops at the first match when it
# writes to /dev/null).
run() {
  local name=$1; shift
  "$MEASURE" "$out/$name.figures" "$@" >"$out/$name.txt"
  cat "$out/$name.figures"
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
col() { awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$out/times" | median; }

# The findings as "path:line", sorted: kr prints absolute paths at the end
# of each finding, ripgrep relative ones at the start.
kr_found() { grep -aoE " $1/[^ ]*:[0-9]+\$" "$2" | sed "s|^ $1/||" | sort || true; }

status=0
bench() {
  local label=$1 corpus=$2
  cd "$corpus"
  # A warm-up of each fills the page cache.
  for name in "${names[@]}"; do
    cmd="${name}_cmd[@]"
    run "$name" "${!cmd}" >/dev/null
  done
  : >"$out/times"
  for ((i = 0; i < RUNS; i++)); do
    for name in "${names[@]}"; do
      cmd="${name}_cmd[@]"
      echo "$name $(run "$name" "${!cmd}")" >>"$out/times"
    done
  done
  local rg_found kr_found_ plain_found
  rg_found=$(cut -d: -f1,2 "$out/rg.txt" | sort)
  kr_found_=$(kr_found "$corpus" "$out/kr.txt")
  plain_found=$(kr_found "$corpus" "$out/plain.txt")
  local files dirs searched
  files=$(tail -1 "$out/kr.txt" | grep -oE 'search [0-9]+ files' | grep -oE '[0-9]+')
  searched=$(awk '{printf "%.0f", $3 / 1e6}' "$out/floor.txt")
  dirs=$(find . -type d \( -name node_modules -o -name venv \) -prune -o -type d -print | wc -l | tr -d ' ')
  echo
  printf '%s: %s\n' "$label" "$corpus"
  printf '%s files searched in %s folders, %s MB of them; %s MB in all\n' "$files" "$dirs" "$searched" \
    "$(du -sm . | cut -f1)"
  printf '%-22s %10s %8s %9s %12s %9s %9s\n' "median of $RUNS runs" wall "/ rg" "/ floor" "peak memory" "/ rg" findings
  local rg_t fl_t rg_m
  rg_t=$(col rg 2) fl_t=$(col floor 2) rg_m=$(col rg 3)
  for name in "${names[@]}"; do
    local t m n label_
    t=$(col "$name" 2) m=$(col "$name" 3)
    case $name in
      kr) n=$(grep -c . <<<"$kr_found_" || true); label_="kr todo" ;;
      plain) n=$(grep -c . <<<"$plain_found" || true); label_="kr todo, portable" ;;
      rg) n=$(grep -c . <<<"$rg_found" || true); label_="ripgrep" ;;
      floor) n="-"; label_="walk-and-read floor" ;;
    esac
    awk -v l="$label_" -v t="$t" -v rt="$rg_t" -v ft="$fl_t" -v m="$m" -v rm="$rg_m" -v n="$n" 'BEGIN {
      printf "%-22s %9.3fs %8.2f %9.2f %9d KB %9.2f %9s\n", l, t / 1e6, t / rt, t / ft, m, m / rm, n
    }'
  done
  for found in kr_found_ plain_found; do
    if [[ "${!found}" != "$rg_found" ]]; then
      echo "kr ($found) and rg found different lines:" >&2
      diff <(echo "${!found}") <(echo "$rg_found") | head -20 >&2
      status=1
    fi
  done
  bench_goal "kr todo time / ripgrep's, $label" \
    "$(awk -v t="$(col kr 2)" -v rt="$rg_t" 'BEGIN { printf "%.3f", t / rt }')" 0.40
}

bench "real source (npm packages)" "$real"
bench "generated tree" "$generated"
[[ $status -eq 0 ]] || exit 1
bench_verdict
