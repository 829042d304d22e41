#!/usr/bin/env bash
# Builds both targets into build/: the native tree (packer, Linux launcher, tests) and the
# Windows cross tree (Windows launcher, its zstd decoder, resources, fixture DLLs).
# Products land in build/bin and build/lib/ombrix/<target>, laid out like an installation.
#
#   scripts/build.sh [--linux-only]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${OMBRIX_JOBS:-$(nproc)}
BUILD_TYPE=${OMBRIX_BUILD_TYPE:-Release}
windows=yes
if [ "${1:-}" = --linux-only ]; then windows=no; fi

if [ "$windows" = yes ]; then
  "$ROOT/scripts/setup.sh"
else
  "$ROOT/scripts/setup.sh" --linux-only
fi

configure() {
  local tree=$1
  shift
  if [ ! -f "$ROOT/build/$tree/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$ROOT/build/$tree" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
      -DOMBRIX_OUTPUT_DIR="$ROOT/build" "$@" >"$ROOT/build/$tree.configure.log" 2>&1 || {
      cat "$ROOT/build/$tree.configure.log" >&2
      exit 1
    }
  fi
}

# Quiet unless something fails: the log of each tree stays in build/<tree>.build.log.
build_tree() {
  local tree=$1
  echo "build.sh: building the $tree tree" >&2
  cmake --build "$ROOT/build/$tree" -j "$JOBS" -- --no-print-directory -s \
    >"$ROOT/build/$tree.build.log" 2>&1 || {
    tail -n 60 "$ROOT/build/$tree.build.log" >&2
    echo "build.sh: the $tree build failed; full log in build/$tree.build.log" >&2
    exit 1
  }
}

mkdir -p "$ROOT/build"
# The Windows tree first: native tests pack its launcher archive and fixture DLLs.
if [ "$windows" = yes ]; then
  configure windows -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake"
  build_tree windows
fi
configure native
build_tree native
