#!/usr/bin/env bash
# kr todo against ripgrep on a generated source tree: median wall time of
# each (alternating runs), their peak memory, their findings (which must be
# the same lines), and a plain walk-and-read of the same files on 2 threads
# as the floor: one open, read and close system call per file. (kr batches
# those calls through io_uring on Linux, so it can come in under the floor.)
# Needs $KR (the built kr), rg, python3, g++ and GNU time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
KR=${KR:?set KR to the kr binary}
RUNS=${RUNS:-7}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kr-bench
mkdir -p "$cache"

# The corpus is made once per version of its generator.
stamp=$(sha256sum "$here/todo_corpus.py" | cut -c1-12)
corpus=$cache/todo-corpus-$stamp
if [[ ! -f $corpus.done ]]; then
  rm -rf "$cache"/todo-corpus-*
  python3 "$here/todo_corpus.py" "$corpus"
  touch "$corpus.done"
fi
floor=$cache/todo_floor
g++ -O2 -std=c++20 -pthread "$here/todo_floor.cpp" -o "$floor"

# ripgrep with kr's rules: the same extensions and skipped folders, no ignore
# files, hidden files too, every file as raw bytes; the pattern is the three
# markers' line-comment form with RE2's blanks.
blank='[\t\f\r ]'
rg_cmd=(rg --no-config --no-ignore --hidden --text --encoding none --line-number
        -g '*.go' -g '*.js' -g '*.ts' -g '!node_modules' -g '!venv'
        -e "^$blank*//$blank*(TODO|FIXME|ISSUE)$blank*:")
kr_cmd=("$KR" todo)
floor_cmd=("$floor" . 2)

out=$cache/todo-out
mkdir -p "$out"
cd "$corpus"
# Wall time of one run in microseconds, its output in a file (ripgrep stops
# at the first match when it writes to /dev/null). Bash's clock needs no fork.
wall() {
  local name=$1; shift
  local start=$EPOCHREALTIME
  "$@" >"$out/$name.txt"
  local end=$EPOCHREALTIME
  echo $(( (${end/./} - ${start/./}) ))
}
# Peak resident memory in KB, from GNU time, in runs of their own.
peak() {
  local name=$1; shift
  /usr/bin/time -f %M -o "$out/$name.mem" "$@" >"$out/$name.txt"
  cat "$out/$name.mem"
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# A warm-up of each fills the page cache.
for name in kr rg floor; do
  cmd="${name}_cmd[@]"
  wall "$name" "${!cmd}" >/dev/null
done
: >"$out/times"
for ((i = 0; i < RUNS; i++)); do
  for name in kr rg floor; do
    cmd="${name}_cmd[@]"
    echo "$name $(wall "$name" "${!cmd}") $(peak "$name" "${!cmd}")" >>"$out/times"
  done
done

# The findings as "path:line", sorted: kr prints absolute paths at the end
# of each finding, ripgrep relative ones at the start.
kr_found=$(grep -aoE " $corpus/[^ ]*:[0-9]+\$" "$out/kr.txt" | sed "s|^ $corpus/||" | sort)
rg_found=$(cut -d: -f1,2 "$out/rg.txt" | sort)
kr_n=$(grep -c . <<<"$kr_found" || true)
rg_n=$(grep -c . <<<"$rg_found" || true)

col() { awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$out/times" | median; }
kr_t=$(col kr 2) rg_t=$(col rg 2) fl_t=$(col floor 2)
kr_m=$(col kr 3) rg_m=$(col rg 3) fl_m=$(col floor 3)
files=$(tail -1 "$out/kr.txt" | grep -oE 'search [0-9]+ files')

searched=$(awk '{printf "%.0f", $3 / 1e6}' "$out/floor.txt")
printf 'corpus: %s (%s, %s MB of them; %s MB in all)\n' "$corpus" "$files" "$searched" "$(du -sm "$corpus" | cut -f1)"
awk -v runs="$RUNS" -v kt="$kr_t" -v rt="$rg_t" -v ft="$fl_t" -v km="$kr_m" -v rm="$rg_m" -v fm="$fl_m" 'BEGIN {
  printf "median of %d runs: kr %.3fs  rg %.3fs  walk-and-read floor %.3fs\n", runs, kt / 1e6, rt / 1e6, ft / 1e6
  printf "kr/rg %.2f   kr/floor %.2f\n", kt / rt, kt / ft
  printf "peak memory: kr %d KB  rg %d KB (kr/rg %.2f)  floor %d KB\n", km, rm, km / rm, fm
}'
printf 'findings: kr %d  rg %d\n' "$kr_n" "$rg_n"
if [[ "$kr_found" != "$rg_found" ]]; then
  echo "kr and rg found different lines:" >&2
  diff <(echo "$kr_found") <(echo "$rg_found") | head -20 >&2
  exit 1
fi
