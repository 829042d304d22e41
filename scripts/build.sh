#!/usr/bin/env bash
# Builds both targets into build/: the native tree (packer, Linux launcher, tests) and the
# Windows cross tree (Windows launcher, its zstd decoder, resources, fixture DLLs).
# Products land in build/bin and build/lib/ombrix/<target>, laid out like an installation.
#
#   scripts/build.sh [--linux-only]
#   OMBRIX_BUILD_TYPE  CMake build type of both trees (default Release); a tree made with another
#                      one is configured again
#   CMAKE_GENERATOR    as for cmake itself (Unix Makefiles or Ninja); a tree made with another
#                      generator is made afresh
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

# The value of one entry of a tree's CMake cache; empty when the tree or the entry is missing.
cached() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -n 1
}

configure() {
  local tree=$1 dir=$ROOT/build/$1
  shift
  # A generator cannot be changed in place: cmake refuses the tree.
  if [ -n "${CMAKE_GENERATOR:-}" ] && [ -f "$dir/CMakeCache.txt" ] &&
     [ "$(cached "$dir" CMAKE_GENERATOR)" != "$CMAKE_GENERATOR" ]; then
    echo "build.sh: the $tree tree was made with '$(cached "$dir" CMAKE_GENERATOR)'; making it afresh with '$CMAKE_GENERATOR'" >&2
    rm -rf "$dir"
  fi
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cached "$dir" CMAKE_BUILD_TYPE)" != "$BUILD_TYPE" ]; then
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
      -DOMBRIX_OUTPUT_DIR="$ROOT/build" "$@" >"$ROOT/build/$tree.configure.log" 2>&1 || {
      cat "$ROOT/build/$tree.configure.log" >&2
      exit 1
    }
  fi
}

# Quiet unless something fails: the log of each tree stays in build/<tree>.build.log. No options
# of one build tool: the tree may be made with Make or with Ninja.
build_tree() {
  local tree=$1
  echo "build.sh: building the $tree tree" >&2
  cmake --build "$ROOT/build/$tree" -j "$JOBS" \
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
