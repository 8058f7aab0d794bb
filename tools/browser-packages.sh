#!/usr/bin/env bash
# Unpacks the browser packages that the page of `kr mindmap` loads, at the
# exact versions it names, into a cache outside the repository for the
# browser tests, which serve them under the CDN's paths:
#   ${XDG_CACHE_HOME:-~/.cache}/kr-test-npm/npm/<name>@<version>/<file>
# The tarballs come the way the build gets them (tools/npm.cmake): from the
# npm registry into ${XDG_CACHE_HOME:-~/.cache}/kr-npm, each checked against
# the integrity pkg/kr_mindmap/npm.lock pins. Nothing of them is run. A
# package already unpacked is left as it is.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
lock=$root/pkg/kr_mindmap/npm.lock
tarballs="${XDG_CACHE_HOME:-$HOME/.cache}/kr-npm"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kr-test-npm/npm"

missing=()
while read -r name version _; do
  case $name in '' | '#'*) continue ;; esac
  [[ -f "$cache/$name@$version/package.json" ]] || missing+=("$name@$version")
done <"$lock"
[[ ${#missing[@]} -eq 0 ]] && exit 0

cmake -DLOCK="$lock" -DCACHE="$tarballs" -P "$root/tools/npm.cmake"
mkdir -p "$cache"
for p in "${missing[@]}"; do
  echo "unpacking $p into $cache"
  tmp=$(mktemp -d "$cache/.unpack.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  tar -xzf "$tarballs/${p%@*}-${p##*@}.tgz" -C "$tmp"
  rm -rf "${cache:?}/$p"
  mv "$tmp/package" "$cache/$p"
  rm -rf "$tmp"
  trap - EXIT
done
