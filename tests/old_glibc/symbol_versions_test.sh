#!/usr/bin/env bash
# What each ELF file given needs of the system at run time, read from its dynamic section and
# version needs: only the C library's files (libc.so.6, libpthread.so.0, libdl.so.2 and the
# loader), and no symbol version but GLIBC_ ones up to GLIBC_2.17; nothing of libstdc++ or
# libgcc_s. A file after --refused must fail the same check (a library built the ordinary way
# here), so that a reading that finds nothing cannot pass.
#
#   symbol_versions_test.sh [--refused FILE]... FILE...
set -euo pipefail

FLOOR_MINOR=17   # GLIBC_2.17
allowed_needed=" libc.so.6 libpthread.so.0 libdl.so.2 ld-linux-x86-64.so.2 "

# Prints one line per fault of the file; nothing when it needs only what the floor allows.
faults_of() {
  local file=$1 needed version versions
  if ! readelf --wide --dynamic "$file" >/dev/null 2>&1; then
    echo "not an ELF file readelf can read"
    return
  fi
  for needed in $(readelf --wide --dynamic "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    case "$allowed_needed" in *" $needed "*) ;; *) echo "needs $needed" ;; esac
  done
  versions=$(readelf --wide --version-info "$file" |
             sed -n '/Version needs section/,/^$/s/.*Name: \([^ ]*\) .*/\1/p' | sort -u)
  # Every program that uses the C library needs its base version: none found is a misreading.
  grep -qx 'GLIBC_2.2.5' <<<"$versions" || echo "no GLIBC_2.2.5 among its version needs"
  for version in $versions; do
    if [[ $version =~ ^GLIBC_2\.([0-9]+)(\.[0-9]+)?$ ]]; then
      [ "${BASH_REMATCH[1]}" -le "$FLOOR_MINOR" ] || echo "needs $version"
    else
      echo "needs $version"
    fi
  done
}

refused=()
checked=()
while [ $# -gt 0 ]; do
  case $1 in
    --refused) refused+=("$2"); shift 2 ;;
    *) checked+=("$1"); shift ;;
  esac
done

status=0
for file in "${checked[@]}"; do
  faults=$(faults_of "$file")
  if [ -n "$faults" ]; then
    echo "FAIL: $file:" >&2
    sed 's/^/  /' <<<"$faults" >&2
    status=1
  else
    echo "ok: $file needs glibc 2.17 at most"
  fi
done
for file in "${refused[@]}"; do
  faults=$(faults_of "$file")
  if [ -z "$faults" ] || grep -q "^not an ELF\|^no GLIBC_2.2.5" <<<"$faults"; then
    echo "FAIL: $file should need more than glibc 2.17 allows, and the check found: ${faults:-nothing}" >&2
    status=1
  else
    echo "ok: $file refused ($(tr '\n' ' ' <<<"$faults"))"
  fi
done
exit "$status"
