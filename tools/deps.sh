#!/usr/bin/env bash
# Installs what building and testing kr needs and is missing on this machine.
# Usage: tools/deps.sh [test|bench]   (test is the default)
# Debian packages come from apt-get; elsewhere the missing names are printed.
set -euo pipefail

want=(cmake g++ make pkg-config ca-certificates
      libre2-dev nlohmann-json3-dev libcpp-httplib-dev libmicrohttpd-dev libssl-dev libcurl4-openssl-dev
      libtomlplusplus-dev libgtest-dev libgmock-dev
      clang libclang-rt-14-dev
      golang-go nodejs npm chromium bsdutils zsh fish)
# kr todo reads files through io_uring on Linux; elsewhere it needs nothing more.
if [[ "$(uname -s)" == Linux ]]; then
  want+=(liburing-dev)
fi
if [[ "${1:-test}" == bench ]]; then
  want+=(libbenchmark-dev ripgrep jq python3 time)
fi

# Packages that another source may provide (a node.js build that bundles npm,
# say): the command on the PATH is enough.
declare -A provides=([nodejs]=node [npm]=npm)

missing=()
if command -v dpkg-query >/dev/null 2>&1; then
  for p in "${want[@]}"; do
    if [[ -n "${provides[$p]:-}" ]] && command -v "${provides[$p]}" >/dev/null 2>&1; then
      continue
    fi
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
fi

if ((${#missing[@]})); then
  if command -v apt-get >/dev/null 2>&1; then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # A fresh machine has no package lists yet; refresh them once if the
    # install cannot find what it needs.
    if ! $sudo apt-get install -y -q "${missing[@]}" >/tmp/kr-apt.log 2>&1; then
      $sudo apt-get update -q >/tmp/kr-apt-update.log 2>&1
      $sudo apt-get install -y -q "${missing[@]}" >/tmp/kr-apt.log 2>&1 ||
        { cat /tmp/kr-apt.log; exit 1; }
    fi
  else
    echo "please install: ${missing[*]}" >&2
    exit 1
  fi
elif ! command -v dpkg-query >/dev/null 2>&1; then
  echo "no dpkg here; make sure these are installed: ${want[*]}" >&2
fi

if [[ "${1:-test}" == test ]]; then
  "$(dirname "$0")/browser-packages.sh"
fi
