#!/usr/bin/env bash
# The CMake package on both hosts: installed into a temporary prefix, it gives Ombrix::pack as
# bin/ombrix-pack on a Linux host and as bin/ombrix-pack.exe on a Windows one, whose rules run
# that packer and depend on the Windows launcher images installed beside it. A Windows host is
# stood in for by setting CMAKE_HOST_WIN32 before find_package(); the project is configured,
# not built.
#
#   host_package_test.sh NATIVE_BUILD_DIR
set -euo pipefail

native=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-host-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$native" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}
if [ ! -f "$prefix/lib/ombrix/windows/launcher.exe" ]; then
  echo "host_package: skipped, the Windows tree was not built"
  exit 0
fi
# The Windows tree makes both: one installed without the other is a fault of the install rules.
[ -f "$prefix/bin/ombrix-pack.exe" ] || { echo "FAIL: not installed: bin/ombrix-pack.exe" >&2; exit 1; }

for host in linux windows; do
  packer=$prefix/bin/ombrix-pack
  windows_host=OFF
  if [ "$host" = windows ]; then
    packer=$prefix/bin/ombrix-pack.exe
    windows_host=ON
  fi
  build=$work/build-$host
  cmake -S "$here/host_package" -B "$build" -G "Unix Makefiles" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DOMBRIX_TEST_WINDOWS_HOST=$windows_host \
    >"$work/configure-$host.log" 2>&1 || {
    cat "$work/configure-$host.log" >&2
    fail "the project does not configure on a $host host"
    continue
  }
  expected="$packer
$packer"
  [ "$(cat "$build/picked.txt")" = "$expected" ] ||
    fail "$host host: the package picked '$(cat "$build/picked.txt")', expected $packer"
  rules=$build/CMakeFiles/app.dir/build.make
  grep -qF "$packer --target windows" "$rules" ||
    fail "$host host: the packing rule does not run $packer: $(grep -F ombrix-pack "$rules" | head -n 3)"
  grep -qF "$prefix/lib/ombrix/windows/launcher.exe" "$rules" ||
    fail "$host host: the packing rule does not depend on the installed Windows launcher image"
done

[ "$failures" -eq 0 ] || exit 1
echo "host_package: the package picks the packer of its host"
