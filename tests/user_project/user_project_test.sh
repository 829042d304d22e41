#!/usr/bin/env bash
# Installs the native build (with the Windows tree's files) into a temporary prefix, builds a
# user's project against that prefix outside the source tree and runs what it packs: the Linux
# executable natively, the Windows one under Wine (skipped without Wine or mingw-w64).
#
#   user_project_test.sh NATIVE_BUILD_DIR SOURCE_ROOT OUTPUT_DIR
set -euo pipefail

native=$1
root=$2
output=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-user-project.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Runs a step whose output only matters when it fails.
step() {
  local log=$work/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: $*" >&2
    exit 1
  fi
}

step install cmake --install "$native" --prefix "$prefix"
for file in bin/ombrix-pack lib/ombrix/linux/libombrix_launcher.a \
            lib/cmake/Ombrix/OmbrixConfig.cmake lib/cmake/Ombrix/OmbrixConfigVersion.cmake \
            lib/cmake/Ombrix/OmbrixOnefile.cmake; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done

windows=ON
skip_reason=
if ! command -v x86_64-w64-mingw32-gcc >/dev/null && ! command -v x86_64-w64-mingw32-gcc-posix >/dev/null; then
  windows=OFF skip_reason="mingw-w64 is missing"
elif [ ! -f "$prefix/lib/ombrix/windows/libombrix_launcher.a" ]; then
  windows=OFF skip_reason="the Windows launcher was not built"
else
  # shellcheck source=scripts/wine-env.sh
  . "$root/scripts/wine-env.sh"
  if ! wine_env_init "$output" 2>"$work/wine.log"; then
    windows=OFF skip_reason="Wine is missing"
  fi
fi
if [ "$windows" = ON ]; then
  for file in lib/ombrix/windows/libombrix_launcher.a lib/ombrix/windows/libombrix_zstd.a \
              lib/ombrix/windows/ombrix_resources.o share/ombrix/resources/ombrix.rc \
              share/ombrix/resources/ombrix.ico share/ombrix/resources/ombrix.manifest; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
  done
fi

# The user's project lives outside the Ombrix tree and knows only the installed prefix.
cp -r "$here/project" "$work/src"
step configure cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DTINY_WINDOWS="$windows"
found=$(sed -n 's/^Ombrix_DIR:PATH=//p' "$work/build/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/Ombrix" ] || fail "the project found Ombrix in '$found', not in the prefix"
step build cmake --build "$work/build"

# Expected: the data file's word, the argument count and first argument, status 40 + count.
check_run() {
  local what=$1 out=$2 status=$3 word=${4:-parcel}
  local expected="tiny: word=$word arguments=2 first=one"
  local got
  got=$(tr -d '\r' <"$out")
  [ "$got" = "$expected" ] || fail "$what printed '$got', expected '$expected'"
  [ "$status" -eq 42 ] || fail "$what ended with status $status, expected 42"
}

mkdir -p "$work/tmp" "$work/elsewhere"
status=0
run_linux() {
  status=0
  (cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin TMPDIR="$work/tmp" "$work/build/bin/tiny" one two \
     </dev/null >"$work/linux.out" 2>"$work/linux.err") || status=$?
  check_run "the Linux executable" "$work/linux.out" "$status" "$@"
  [ -z "$(ls -A "$work/tmp")" ] || fail "the Linux executable left $(ls -A "$work/tmp") in its TMPDIR"
}
run_linux

# CACHE: the application unpacks into the user's cache folder, and stays there.
status=0
(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin TMPDIR="$work/tmp" XDG_CACHE_HOME="$work/cache" \
   "$work/build/bin/tiny-cached" one two </dev/null >"$work/cached.out" 2>"$work/cached.err") || status=$?
check_run "the cached Linux executable" "$work/cached.out" "$status"
ls -d "$work/cache/ombrix/tiny-cached-"* >/dev/null 2>&1 ||
  fail "the cached executable made no directory in its cache folder"

# Nothing changed: nothing is packed again. A changed input: the executable is packed anew.
cmake --build "$work/build" >"$work/rebuild.log" 2>&1 || fail "the second build failed"
! grep -q Packing "$work/rebuild.log" || fail "a build without changes packed again: $(cat "$work/rebuild.log")"
echo bundle >"$work/src/word.txt"
step changed cmake --build "$work/build"
run_linux bundle
echo parcel >"$work/src/word.txt"
step restored cmake --build "$work/build"

if [ "$windows" = ON ]; then
  [ -f "$work/build/bin/tiny-windows.exe" ] || fail "the project made no tiny-windows.exe"
  status=0
  "$WINE" "$work/build/bin/tiny-windows.exe" one two </dev/null >"$work/windows.out" 2>"$work/windows.err" ||
    status=$?
  check_run "the Windows executable" "$work/windows.out" "$status"
  [ ! -s "$work/windows.err" ] || { echo "Windows stderr:" >&2; cat "$work/windows.err" >&2; }
  echo "user_project: the Windows executable ran under Wine"
else
  [ ! -e "$work/build/bin/tiny-windows.exe" ] || fail "tiny-windows.exe was packed although Windows is off"
  echo "user_project: Windows half skipped ($skip_reason)"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- Linux stdout/stderr:" >&2
  cat "$work/linux.out" "$work/linux.err" >&2
  exit 1
fi
echo "user_project: installed package, user project and its executables work"
