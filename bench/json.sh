#!/usr/bin/env bash
# `kr json pretty FILE` against Go's json.Indent (bench/json_indent.go, the
# same in-place rewrite), `jq .` and `python3 -m json.tool`, on a document
# of about 50 MB that bench/json_doc.py writes outside the repository.
# Runs alternate between the tools; the figures are median wall times,
# their ratios, and peak resident memory (from /usr/bin/time).
# Environment: KR (the built kr, required), RUNS (default 7),
# KR_BENCH_DIR (default $TMPDIR/kr-bench-json or /tmp/kr-bench-json).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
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
doc_bytes=$(stat -c %s "$doc" 2>/dev/null || stat -f %z "$doc")

# The output must be Indent's, byte for byte.
cp "$doc" "$dir/kr.json"
"$KR" json pretty "$dir/kr.json" >"$dir/kr.log"
if [[ -s $dir/kr.log ]]; then
  echo "kr failed: $(cat "$dir/kr.log")" >&2
  exit 1
fi
"$dir/json_indent" "$doc" "$dir/go.json"
if ! cmp -s "$dir/kr.json" "$dir/go.json"; then
  echo "kr's output differs from json.Indent's: $(cmp "$dir/kr.json" "$dir/go.json" || true)" >&2
  exit 1
fi
echo "output identical to json.Indent's ($(stat -c %s "$dir/kr.json" 2>/dev/null || stat -f %z "$dir/kr.json") bytes)"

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
  local start end
  start=$(date +%s%N)
  case $tool in
    kr) /usr/bin/time -f %M -o "$dir/mem" "$KR" json pretty "$dir/work.json" >/dev/null ;;
    go) /usr/bin/time -f %M -o "$dir/mem" "$dir/json_indent" "$dir/work.json" "$dir/work.json" ;;
    jq) /usr/bin/time -f %M -o "$dir/mem" jq . "$doc" >"$dir/jq.out" ;;
    python) /usr/bin/time -f %M -o "$dir/mem" python3 -m json.tool "$doc" "$dir/python.out" ;;
  esac
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$dir/$tool.times"
  tail -n 1 "$dir/mem" >>"$dir/$tool.mem"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
peak() { sort -n "$1" | tail -n 1; }

for t in "${tools[@]}"; do rm -f "$dir/$t.times" "$dir/$t.mem"; done
for ((i = 1; i <= runs; i++)); do
  for t in "${tools[@]}"; do run "$t"; done
done

kr_us=$(median "$dir/kr.times")
awk -v b="$doc_bytes" -v r="$runs" 'BEGIN { printf "document %.1f MB, %d runs of each tool, alternating\n", b / 1e6, r }'
printf '%-22s %10s %10s %10s %11s\n' tool "wall s" "kr/tool" "peak MB" "peak/doc"
for t in "${tools[@]}"; do
  awk -v name="$(label "$t")" -v us="$(median "$dir/$t.times")" -v kr="$kr_us" \
    -v kb="$(peak "$dir/$t.mem")" -v b="$doc_bytes" \
    'BEGIN { printf "%-22s %10.3f %10.3f %10.1f %11.2f\n", name, us / 1e6, kr / us, kb * 1024 / 1e6, kb * 1024 / b }'
done
rm -f "$dir/work.json" "$dir/jq.out" "$dir/python.out" "$dir/kr.json" "$dir/go.json"
