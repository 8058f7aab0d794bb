#!/bin/sh
# Installs what is missing on this machine for building kr (build), for
# building and testing it (test, the default) or for the benchmarks (bench):
# Debian packages through apt-get, Homebrew formulas on macOS. Elsewhere it
# prints what is missing and fails.
# Usage: tools/deps.sh [build|test|bench]
# Plain POSIX sh: it runs under dash, and under macOS's bash 3.2 or sh.
set -eu

mode=${1:-test}
case $mode in
  build | test | bench) ;;
  *) echo "usage: tools/deps.sh [build|test|bench]" >&2; exit 2 ;;
esac

# One line per need: the mode that first needs it ("linux": building, on
# Linux), the Debian package, the Homebrew formula ("-" where macOS has it
# or the need is Linux's own), and how to see that it is there otherwise
# ("cmd:NAME" a command on the PATH, "h:FILE" a header; "-" none). On
# macOS a formula counts as there when Homebrew lists it or its probe finds
# the thing (Homebrew's pkg-config, for one, is the formula pkgconf).
needs() {
  cat <<'TABLE'
build cmake                cmake          cmd:cmake
build g++                  -              cmd:c++
build make                 -              cmd:make
build pkg-config           pkgconf        cmd:pkg-config
build ca-certificates      -              -
build libre2-dev           re2            h:re2/re2.h
build nlohmann-json3-dev   nlohmann-json  h:nlohmann/json.hpp
build libmicrohttpd-dev    libmicrohttpd  h:microhttpd.h
build libssl-dev           -              h:openssl/ssl.h
build libcurl4-openssl-dev -              h:curl/curl.h
build libtomlplusplus-dev  tomlplusplus   h:toml++/toml.h
build libcmark-dev         cmark          h:cmark.h
build zlib1g-dev           -              h:zlib.h
linux liburing-dev         -              h:liburing.h
test  libgtest-dev         googletest     h:gtest/gtest.h
test  libcpp-httplib-dev   cpp-httplib    h:httplib.h
test  libgmock-dev         -              h:gmock/gmock.h
test  clang                llvm           cmd:clang++
test  libc++-dev           -              -
test  libclang-rt-14-dev   -              -
test  golang-go            go             cmd:go
test  nodejs               node           cmd:node
test  npm                  -              cmd:npm
test  chromium             -              cmd:chromium
test  bsdutils             -              cmd:script
test  zsh                  -              cmd:zsh
test  fish                 fish           cmd:fish
bench libbenchmark-dev     google-benchmark h:benchmark/benchmark.h
bench ripgrep              ripgrep        cmd:rg
bench jq                   jq             cmd:jq
bench python3              -              cmd:python3
TABLE
}

system=$(uname -s)

# The lines of needs() that this mode and system want.
wanted() {
  needs | while read -r when debian brew probe; do
    case $when in
      build) ;;
      linux) [ "$system" = Linux ] || continue ;;
      test) [ "$mode" = build ] && continue ;;
      bench) [ "$mode" = bench ] || continue ;;
    esac
    echo "$debian $brew $probe"
  done
}

# Whether probe finds its thing on this system.
found() {
  case $1 in
    -) return 0 ;;
    cmd:*) command -v "${1#cmd:}" >/dev/null 2>&1 ;;
    h:*)
      for dir in /usr/include /usr/local/include /usr/include/*-linux-gnu /opt/homebrew/include; do
        [ -e "$dir/${1#h:}" ] && return 0
      done
      return 1 ;;
  esac
}

# A Chromium-family browser for the page test: on the PATH, or in one of
# the places macOS keeps applications (tests/support.cpp looks in the same).
browser() {
  for name in chromium chromium-browser google-chrome google-chrome-stable; do
    command -v "$name" 2>/dev/null && return 0
  done
  for app in "Google Chrome.app/Contents/MacOS/Google Chrome" "Chromium.app/Contents/MacOS/Chromium" \
             "Microsoft Edge.app/Contents/MacOS/Microsoft Edge" "Brave Browser.app/Contents/MacOS/Brave Browser"; do
    for dir in /Applications "$HOME/Applications"; do
      [ -x "$dir/$app" ] && { echo "$dir/$app"; return 0; }
    done
  done
  return 1
}

missing=""
if [ "$system" = Darwin ]; then
  if ! command -v brew >/dev/null 2>&1; then
    echo "Homebrew is needed to install what kr needs: install it, then run tools/deps.sh again" >&2
    exit 1
  fi
  formulas=$(brew list --formula -1 2>/dev/null || true)
  for line in $(wanted | awk '$2 != "-" { print $2 "," $3 }'); do
    f=${line%%,*}
    printf '%s\n' "$formulas" | grep -qx "$f" && continue
    # The probe alone would take Apple's clang for Homebrew's llvm, which
    # the fuzz step needs for its libFuzzer.
    [ "$f" != llvm ] && [ "${line#*,}" != - ] && found "${line#*,}" && continue
    missing="$missing $f"
  done
  if [ -n "$missing" ]; then
    echo "installing:$missing"
    # shellcheck disable=SC2086 # one word per formula
    brew install $missing
  fi
  if [ "$mode" = test ] && ! browser >/dev/null; then
    echo "missing: a Chromium-family browser for the page test (Google Chrome, Chromium, Microsoft Edge" \
         "or Brave in /Applications or ~/Applications, or chromium on the PATH): install one, then run" \
         "tools/deps.sh again" >&2
    exit 1
  fi
elif command -v dpkg-query >/dev/null 2>&1; then
  for line in $(wanted | awk '{ print $1 "," $3 }'); do
    p=${line%%,*}
    # node.js from elsewhere (a build that bundles npm, say) will do.
    case $p in nodejs | npm) found "${line#*,}" && continue ;; esac
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    if ! command -v apt-get >/dev/null 2>&1; then
      echo "please install:$missing" >&2
      exit 1
    fi
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    # A fresh machine has no package lists yet; refresh them once if the
    # install cannot find what it needs.
    # shellcheck disable=SC2086 # one word per package
    if ! $sudo apt-get install -y -q $missing >/tmp/kr-apt.log 2>&1; then
      $sudo apt-get update -q >/tmp/kr-apt-update.log 2>&1
      $sudo apt-get install -y -q $missing >/tmp/kr-apt.log 2>&1 || { cat /tmp/kr-apt.log; exit 1; }
    fi
  fi
else
  for line in $(wanted | awk '{ print $1 "," $3 }'); do
    found "${line#*,}" || missing="$missing ${line%%,*}(${line#*,})"
  done
  if [ -n "$missing" ]; then
    echo "missing here, as Debian names them (and what was looked for):$missing" >&2
    exit 1
  fi
fi

if [ "$mode" = test ]; then
  "$(dirname "$0")/browser-packages.sh"
fi
