#!/usr/bin/env bash
# `kr json pretty FILE` against Go's json.Indent (bench/json_indent.go, the
# same in-place rewrite), `jq .` and `python3 -m json.tool`, on a document
# of about 50 MB that bench/json_doc.py writes outside the repository.
# Runs alternate between the tools; the figures are median wall times,
# their ratios, and peak resident memory. Goals: kr takes at most 0.25 of
# Go's time and at most 1.2 times the document's size in memory; the
# status is 1 when one is missed.
# Environment: KR (the built kr, required), RUNS (default 7),
# KR_BENCH_DIR (default $TMPDIR/kr-bench-json or /tmp/kr-bench-json).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.bash"
: "${KR:?KR must name the built kr}"
runs=${RUNS:-7}
dir=${KR_BENCH_DIR:-${TMPDIR:-/tmp}/kr-bench-json}
mkdir -p "$dir"
doc=$dir/doc.json

if [[ ! -s $doc || $here/json_doc.py -nt $doc ]]; then
  echo "writing $doc"
  python3 "$here/json_doc.py" "$doc.tmp"
  mv "$doc.tmp" "$doc"
fi
go build -o "$dir/json_indent" "$here/json_indent.go"
bench_measure_tool "$dir"
doc_bytes=$(bench_file_bytes "$doc")

# The output must be Indent's, byte for byte.
cp "$doc" "$dir/kr.json"
if ! "$KR" json pretty "$dir/kr.json" >"$dir/kr.log" 2>&1 || [[ -s $dir/kr.log ]]; then
  echo "kr failed: $(cat "$dir/kr.log")" >&2
  exit 1
fi
"$dir/json_indent" "$doc" "$dir/go.json"
if ! cmp -s "$dir/kr.json" "$dir/go.json"; then
  echo "kr's output differs from json.Indent's: $(cmp "$dir/kr.json" "$dir/go.json" || true)" >&2
  exit 1
fi
echo "output identical to json.Indent's ($(bench_file_bytes "$dir/kr.json") bytes)"

tools=(kr go jq python)
label() {
  case $1 in
    kr) echo "kr json pretty" ;;
    go) echo "Go json.Indent" ;;
    jq) echo "jq ." ;;
    python) echo "python3 -m json.tool" ;;
  esac
}

# run TOOL: one timed run; appends microseconds and peak KB to its lists.
run() {
  local tool=$1
  case $tool in
    kr | go) cp "$doc" "$dir/work.json" ;;
  esac
  # Every run starts with nothing left to write back: otherwise the copy
  # above is flushed during the run, by whichever tool syncs its output.
  sync
  case $tool in
    kr) "$MEASURE" "$dir/figures" "$KR" json pretty "$dir/work.json" >/dev/null ;;
    go) "$MEASURE" "$dir/figures" "$dir/json_indent" "$dir/work.json" "$dir/work.json" ;;
    jq) "$MEASURE" "$dir/figures" jq . "$doc" >"$dir/jq.out" ;;
    python) "$MEASURE" "$dir/figures" python3 -m json.tool "$doc" "$dir/python.out" ;;
  esac
  local us kb
  read -r us kb <"$dir/figures"
  echo "$us" >>"$dir/$tool.times"
  echo "$kb" >>"$dir/$tool.mem"
}

peak() { sort -n "$1" | tail -n 1; }

for t in "${tools[@]}"; do rm -f "$dir/$t.times" "$dir/$t.mem"; done
for ((i = 1; i <= runs; i++)); do
  for t in "${tools[@]}"; do run "$t"; done
done

kr_us=$(bench_median "$dir/kr.times")
awk -v b="$doc_bytes" -v r="$runs" 'BEGIN { printf "document %.1f MB, %d runs of each tool, alternating\n", b / 1e6, r }'
printf '%-22s %10s %10s %10s %11s\n' tool "wall s" "kr/tool" "peak MB" "peak/doc"
for t in "${tools[@]}"; do
  awk -v name="$(label "$t")" -v us="$(bench_median "$dir/$t.times")" -v kr="$kr_us" \
    -v kb="$(peak "$dir/$t.mem")" -v b="$doc_bytes" \
    'BEGIN { printf "%-22s %10.3f %10.3f %10.1f %11.2f\n", name, us / 1e6, kr / us, kb * 1024 / 1e6, kb * 1024 / b }'
done
rm -f "$dir/work.json" "$dir/jq.out" "$dir/python.out" "$dir/kr.json" "$dir/go.json" "$dir/figures"

bench_goal "kr json pretty time / Go json.Indent's" \
  "$(awk -v kr="$kr_us" -v go="$(bench_median "$dir/go.times")" 'BEGIN { printf "%.3f", kr / go }')" 0.25
bench_goal "kr json pretty peak memory / document size" \
  "$(awk -v kb="$(peak "$dir/kr.mem")" -v b="$doc_bytes" 'BEGIN { printf "%.3f", kb * 1024 / b }')" 1.2
bench_verdict
