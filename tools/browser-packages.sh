#!/usr/bin/env bash
# Fetches the browser packages that the page of `kr mindmap` loads, at the
# exact versions it names, into a cache outside the repository for the
# browser test, which serves them from 127.0.0.1 under the CDN's paths:
#   ${XDG_CACHE_HOME:-~/.cache}/kr-test-npm/npm/<name>@<version>/<file>
# A package already in the cache is not fetched again.
set -euo pipefail

packages=(d3@6.7.0 markmap-lib@0.14.4 markmap-view@0.14.4 markmap-toolbar@0.14.4
          katex@0.16.0 prismjs@1.28.0 webfontloader@1.6.28)

cache="${XDG_CACHE_HOME:-$HOME/.cache}/kr-test-npm/npm"
mkdir -p "$cache"
for p in "${packages[@]}"; do
  dest="$cache/$p"
  [[ -f "$dest/package.json" ]] && continue
  echo "fetching $p into $cache"
  tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  # A tarball from the registry, checked against its published integrity;
  # nothing of it is run.
  (cd "$tmp" && npm pack "$p" --ignore-scripts --silent >"$tmp/name")
  mkdir "$tmp/pkg"
  tar -xzf "$tmp/$(tail -n 1 "$tmp/name")" -C "$tmp/pkg" --strip-components=1
  rm -rf "$dest"
  mv "$tmp/pkg" "$dest"
  rm -rf "$tmp"
  trap - EXIT
done
