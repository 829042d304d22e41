#!/usr/bin/env bash
# Writes tools/pack/windows_system_dlls.inc: the DLLs that Windows itself provides, which the
# packer lets a DLL import without carrying them. The list comes from the mingw-w64 toolchain,
# which ships one import library for each DLL of Windows and keeps them up to date; each names
# its DLL. Left out, because they are not on every Windows machine: the C and C++ runtimes that
# applications redistribute (msvcr80 to msvcr120, the *_app store runtimes, debug runtimes), the
# DirectX SDK's redistributable DLLs (d3dx*, d3dcsx*, d3dcompiler before 47, xinput1_1 to 1_3, x3daudio,
# xapofx), the toolchain's own libwinpthread-1.dll, and kernel-mode modules (.sys, .exe), which
# no application DLL can import. Added: a few DLLs of every Windows that mingw-w64 has no import
# library for.
#
#   scripts/windows-system-dlls.sh [--check]
#     --check  compare with the file in the tree instead of writing it (status 1 when they differ,
#              77 when the toolchain is missing)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=$ROOT/tools/pack/windows_system_dlls.inc
LIBDIR=${OMBRIX_MINGW_LIBDIR:-/usr/x86_64-w64-mingw32/lib}
DLLTOOL=${OMBRIX_DLLTOOL:-x86_64-w64-mingw32-dlltool}

check=no
case "${1:-}" in
  "") ;;
  --check) check=yes ;;
  *) echo "windows-system-dlls.sh: unknown option '$1'" >&2; exit 2 ;;
esac

if ! command -v "$DLLTOOL" >/dev/null || [ ! -d "$LIBDIR" ]; then
  echo "windows-system-dlls.sh: needs $DLLTOOL and $LIBDIR (scripts/setup.sh installs them)" >&2
  exit 77
fi

names() {
  local lib
  for lib in "$LIBDIR"/lib*.a; do
    # Archives that are no import library (the C runtime's static parts) name no DLL.
    "$DLLTOOL" --identify "$lib" 2>/dev/null || true
  done
  printf '%s\n' cryptbase.dll d3d10_1.dll kernelbase.dll
}

generate() {
  echo "// The DLLs that Windows provides, lower case and sorted: made by scripts/windows-system-dlls.sh"
  echo "// from the mingw-w64 import libraries; do not edit by hand. API-set names (api-ms-win-*,"
  echo "// ext-ms-win-*) are matched by their prefix and are not listed."
  names | tr 'A-Z' 'a-z' | LC_ALL=C sort -u |
    grep -E '\.(dll|drv|ocx|cpl)$' |
    grep -v -E '^(api|ext)-ms-' |
    grep -v -E '^msvcr[0-9]|_app\.dll$|^x3daudio|^xapofx' |
    grep -v -E '^d3dx|^d3dcsx|^d3dcompiler(_(3[0-9]|4[0-6]))?\.dll$|^xinput1_[123]\.dll$' |
    grep -v -E '^libwinpthread' |
    sed 's/.*/"&",/'
}

if [ "$check" = yes ]; then
  if ! diff -u "$OUT" <(generate); then
    echo "windows-system-dlls.sh: $OUT is out of date with the toolchain's import libraries; run scripts/windows-system-dlls.sh" >&2
    exit 1
  fi
  exit 0
fi
generate >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
echo "windows-system-dlls.sh: $(grep -c '^"' "$OUT") names in $OUT" >&2
