#!/bin/sh
# Compiles kr's sources and tests (syntax only) as they would be compiled on
# macOS, as far as a Linux machine can stand in for one: clang with libc++,
# the system named macOS (__APPLE__, no __linux__), each platform piece from
# its macOS file (or its POSIX one where it has none), and macOS's own
# declarations where they differ from Linux's (include/ here). A use of
# what only Linux has fails to compile. It cannot see what macOS lacks
# beyond the names poisoned in include/kr_macos_prelude.h, nor run anything.
# Usage: tools/macos/check.sh [C++ compiler]  (clang++ unless given)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cxx=${1:-clang++}

if ! printf '#include <vector>\n' | "$cxx" -x c++ -std=c++20 -stdlib=libc++ -fsyntax-only - 2>/dev/null; then
  echo "tools/macos/check.sh: $cxx cannot compile with libc++ here (Debian: libc++-dev; tools/deps.sh installs it)" >&2
  exit 1
fi

# Files that do not compile as on macOS yet, each until it takes its platform
# calls from tests/support.h: they are compiled and must still fail, so that
# one that has been mended is taken off this list and checked from then on.
pending=""

# The sources a macOS build compiles: NAME_linux.cpp never, NAME_posix.cpp
# only where there is no NAME_darwin.cpp.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$root"
for f in main.cpp cmd/*.cpp pkg/*/*.cpp tests/*.cpp; do
  case $f in
    *_linux.cpp) continue ;;
    *_posix.cpp) [ -e "${f%_posix.cpp}_darwin.cpp" ] && continue ;;
  esac
  echo "$f"
done >"$work/list"

flags="-std=c++20 -stdlib=libc++ -Wall -Wextra -Werror -Wno-missing-field-initializers -I$here/include -I."
# The prelude once, as a precompiled header.
# shellcheck disable=SC2086 # flags are words
if ! out=$("$cxx" -x c++-header $flags "$here/include/kr_macos_prelude.h" -o "$work/prelude.pch" 2>&1); then
  printf '%s\n' "$out"
  echo "tools/macos/check.sh: the stand-in headers do not compile" >&2
  exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)
# Each file on its own, below the tests beside it in priority; a failure is
# printed whole, the rest is quiet.
# shellcheck disable=SC2016 # expanded by the inner shell
xargs -P "$jobs" -I{} sh -c '
  case " $3 " in *" {} "*) pending=1 ;; *) pending=0 ;; esac
  if out=$(nice "$0" -x c++ $1 -fsyntax-only -include-pch "$2" -DKR_BINARY=\"kr\" -DKR_SOURCE_DIR=\".\" \
           -DKR_BUILD_DIR=\"build\" -DKR_CMAKE=\"cmake\" -DKR_NET_IMAGE=\"kr-net.so\" -DKR_NET_IMAGE_FILE=\"kr-net.so\" "{}" 2>&1); then
    [ $pending = 0 ] || { printf "== %s\ncompiles now: take it off the pending list in tools/macos/check.sh\n" "{}"; exit 1; }
  else
    [ $pending = 1 ] || { printf "== %s\n%s\n" "{}" "$out"; exit 1; }
  fi
' "$cxx" "$flags" "$work/prelude.pch" "$pending" <"$work/list" ||
  { echo "tools/macos/check.sh: failed for the files above" >&2; exit 1; }
echo "tools/macos/check.sh: $(wc -l <"$work/list" | tr -d ' ') files checked; all compile as on macOS but the pending $pending"
