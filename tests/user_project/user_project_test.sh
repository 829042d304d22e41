#!/usr/bin/env bash
# Installs the native build (with the Windows tree's files) into a temporary prefix, builds a
# user's project against that prefix outside the source tree and runs what it packs: the Linux
# executable natively, the Windows one under Wine (skipped without Wine or mingw-w64). A second
# project cross-builds for Windows with a toolchain file of its own, finds the package below the
# toolchain's root and packs with version information, which PE_DUMP reads back.
#
#   user_project_test.sh NATIVE_BUILD_DIR SOURCE_ROOT OUTPUT_DIR PE_DUMP
set -euo pipefail

native=$1
root=$2
output=$3
pe_dump=$4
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
for file in bin/ombrix-pack lib/ombrix/linux/launcher lib/ombrix/linux/launcher-debug \
            lib/cmake/Ombrix/OmbrixConfig.cmake lib/cmake/Ombrix/OmbrixConfigVersion.cmake \
            lib/cmake/Ombrix/OmbrixOnefile.cmake; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done

windows=ON
skip_reason=
if ! command -v x86_64-w64-mingw32-gcc >/dev/null && ! command -v x86_64-w64-mingw32-gcc-posix >/dev/null; then
  windows=OFF skip_reason="mingw-w64 is missing"
elif [ ! -f "$prefix/lib/ombrix/windows/launcher.exe" ]; then
  windows=OFF skip_reason="the Windows launcher was not built"
else
  # shellcheck source=scripts/wine-env.sh
  . "$root/scripts/wine-env.sh"
  if ! wine_env_init "$output" 2>"$work/wine.log"; then
    windows=OFF skip_reason="Wine is missing"
  fi
fi
if [ "$windows" = ON ]; then
  for file in lib/ombrix/windows/launcher.exe lib/ombrix/windows/launcher-debug.exe \
              share/ombrix/resources/ombrix.ico share/ombrix/resources/ombrix.manifest; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
  done
  # Packing needs only the images: what they are linked from stays in the build.
  for file in lib/ombrix/windows/libombrix_launcher.a lib/ombrix/windows/libombrix_zstd.a \
              lib/ombrix/windows/ombrix_resources.o share/ombrix/resources/ombrix.rc; do
    [ ! -e "$prefix/$file" ] || fail "installed though packing does not need it: $file"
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
[ ! -s "$work/cached.err" ] || fail "the cached executable wrote to a standard error that is no terminal: $(cat "$work/cached.err")"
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
# A file of the directory that the build names only through a custom target, and one that
# appears there: each repacks, through the packer's depfile.
echo "second note" >"$work/src/note.txt"
cmake --build "$work/build" >"$work/note.log" 2>&1 || fail "the build after editing note.txt failed"
grep -q Packing "$work/note.log" || fail "an edited file of the directory did not repack: $(cat "$work/note.log")"
echo extra >"$work/build/linux-app/data/extra.txt"
cmake --build "$work/build" >"$work/extra.log" 2>&1 || fail "the build after adding extra.txt failed"
grep -q Packing "$work/extra.log" || fail "a file added to the directory did not repack: $(cat "$work/extra.log")"
cmake --build "$work/build" >"$work/again.log" 2>&1 || fail "the build after the repacks failed"
! grep -q Packing "$work/again.log" || fail "a build without changes packed again after the repacks"
run_linux

if [ "$windows" = ON ]; then
  [ -f "$work/build/bin/tiny-windows.exe" ] || fail "the project made no tiny-windows.exe"
  status=0
  "$WINE" "$work/build/bin/tiny-windows.exe" one two </dev/null >"$work/windows.out" 2>"$work/windows.err" ||
    status=$?
  check_run "the Windows executable" "$work/windows.out" "$status"
  [ ! -s "$work/windows.err" ] || { echo "Windows stderr:" >&2; cat "$work/windows.err" >&2; }
  echo "user_project: the Windows executable ran under Wine"

  # The prefix stands for /usr: its x86_64-w64-mingw32 directory is the toolchain's root, as
  # /usr/x86_64-w64-mingw32 is for Debian's compilers. Nothing names the package's directory.
  cp -r "$here/windows_project" "$work/wsrc"
  cp "$here/project/tiny.c" "$here/project/tiny.def" "$here/project/word.txt" "$work/wsrc/"
  cat >"$work/mingw-w64.cmake" <<EOF_TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH "$prefix/x86_64-w64-mingw32")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF_TOOLCHAIN
  step wconfigure cmake -S "$work/wsrc" -B "$work/wbuild" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$work/mingw-w64.cmake" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  found=$(sed -n 's/^Ombrix_DIR:PATH=//p' "$work/wbuild/CMakeCache.txt")
  [ "$found" = "$prefix/x86_64-w64-mingw32/lib/cmake/Ombrix" ] ||
    fail "the cross-building project found Ombrix in '$found'"
  step wbuild cmake --build "$work/wbuild"
  status=0
  "$WINE" "$work/wbuild/bin/tiny.exe" one two </dev/null >"$work/wtiny.out" 2>"$work/wtiny.err" ||
    status=$?
  check_run "the cross-built Windows executable" "$work/wtiny.out" "$status"
  "$pe_dump" "$work/wbuild/bin/tiny.exe" >"$work/wtiny.pe" 2>&1 || fail "ombrix_pe_dump: $(cat "$work/wtiny.pe")"
  expected_pe="subsystem=3
time_stamp=0
checksum_valid=1
file_version=1.2.3.0
product_version=1.2.3.0
string.CompanyName=Ombrix Users, Inc.
string.FileDescription=tiny\\tool
string.FileVersion=1.2.3
string.LegalCopyright=$(printf '\302\251 2026 J\303\274rgen')
string.ProductName=Tiny \"quoted\" app"
  [ "$(cat "$work/wtiny.pe")" = "$expected_pe" ] ||
    fail "the cross-built executable carries:
$(cat "$work/wtiny.pe")
expected:
$expected_pe"
  echo "user_project: the cross-built Windows executable carries its version information"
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
