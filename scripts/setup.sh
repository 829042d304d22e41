#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing Ombrix: the mingw-w64 cross compiler,
# Wine (with a virtual X display for the window test), libzstd for the packer and the tests,
# debootstrap for the test on an older system, and the zstd source the launcher's decoder is
# built from (for both systems).
# Safe to run again: on a ready machine it checks, prints nothing and exits in well under a second.
#
#   scripts/setup.sh [--no-wine | --linux-only]
#     --no-wine     everything except Wine (cross builds without running the Windows tests)
#     --linux-only  only what the native Linux build and tests need (the zstd source included)
#   OMBRIX_SETUP=full|no-wine|linux-only does the same from the environment (CI).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZSTD_DIR=$ROOT/build/third_party/zstd
tmp=
SUITE=bookworm
SRC_LIST=/etc/apt/sources.list.d/ombrix-deb-src.sources
# shellcheck source=scripts/apt-mirror.sh
. "$ROOT/scripts/apt-mirror.sh"

mode=${OMBRIX_SETUP:-full}
case "${1:-}" in
  "") ;;
  --no-wine) mode=no-wine ;;
  --linux-only) mode=linux-only ;;
  -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
  *) echo "setup.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac
case "$mode" in full|no-wine|linux-only) ;; *)
  echo "setup.sh: OMBRIX_SETUP must be full, no-wine or linux-only, not '$mode'" >&2; exit 2 ;;
esac

# dpkg-dev and xz-utils fetch and unpack the zstd source, which the launcher's decoder of both
# systems is built from.
# debootstrap: the Debian 11 root in which packed Linux executables are run on an older glibc
# (scripts/debian11-root.sh).
packages=(g++ cmake libgtest-dev libzstd-dev zstd python3.11 libpython3.11-dev dpkg-dev xz-utils
          debootstrap)
if [ "$mode" != linux-only ]; then
  # osslsigncode and openssl: the test that signs a packed Windows executable.
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 osslsigncode openssl)
fi
if [ "$mode" = full ]; then
  # xvfb: the X display on which the progress window's test shows it under Wine.
  packages+=(wine wine64 xvfb)
fi

say() { echo "setup.sh: $*" >&2; }

# One dpkg-query for all names; unknown names only produce a message on stderr.
missing_packages() {
  local installed
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null |
              awk '$2 == "ii" { print $1 }' || true)
  local p
  for p in "${packages[@]}"; do
    grep -qxF "$p" <<<"$installed" || echo "$p"
  done
}

need_zstd_source() {
  [ ! -d "$ZSTD_DIR/lib/decompress" ]
}

require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    say "installing $1 needs root; run this script as root"
    exit 1
  fi
}

# The machine's own apt entry for the main suite, so that the source archive comes from the same
# mirror.
main_suite_mirror() {
  suite_mirror "$SUITE" "$SRC_LIST"
}

add_source_entry() {
  [ -f "$SRC_LIST" ] && return 0
  local entry uri signed
  entry=$(main_suite_mirror | head -n 1)
  uri=${entry%%$'\t'*}
  signed=${entry#*$'\t'}
  if [ -z "$uri" ]; then
    say "no apt entry for the '$SUITE' suite found in /etc/apt/sources.list*; cannot add its sources"
    exit 1
  fi
  say "adding a deb-src entry for $SUITE main"
  {
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $SUITE"
    echo "Components: main"
    if [ -n "$signed" ]; then echo "Signed-By: $signed"; fi
  } >"$SRC_LIST"
}

apt_opts=(-y -q -o DPkg::Lock::Timeout=300)

# The source of the libzstd that apt offers, whichever revision that is: no version is named, so
# the setup keeps working when the archive replaces one revision with the next. Point releases of
# Debian's stable suite keep the upstream version, so this decoder decodes what the installed
# library's compressor writes.
fetch_zstd_source() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # apt drops to _apt for downloads; give it the directory so it need not fall back to root.
  if id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  say "fetching the libzstd source"
  (cd "$tmp" && apt-get "${apt_opts[@]}" source --download-only libzstd >/dev/null)
  local orig=
  for orig in "$tmp"/libzstd_*.orig.tar.xz; do break; done
  if [ ! -f "$orig" ]; then
    say "apt-get source gave no .orig.tar.xz for libzstd"
    exit 1
  fi
  say "unpacking ${orig##*/}"
  # Unpack beside the destination and rename, so an interrupted run never leaves a half tree.
  mkdir -p "$(dirname "$ZSTD_DIR")"
  local stage
  stage=$(mktemp -d "$ZSTD_DIR.partial.XXXXXX")
  tar -xJf "$orig" -C "$stage" --strip-components=1
  if [ ! -d "$stage/lib/decompress" ]; then
    rm -rf "$stage"
    say "$orig has no lib/decompress"
    exit 1
  fi
  chmod 755 "$stage"
  if [ -d "$ZSTD_DIR/lib/decompress" ]; then
    rm -rf "$stage"   # another run finished first
  else
    rm -rf "$ZSTD_DIR"
    mv "$stage" "$ZSTD_DIR"
  fi
  # Whoever owns the checkout (not always root) must be able to clean the build tree.
  chown --reference="$ROOT" "$ROOT/build" 2>/dev/null || true
  chown -R --reference="$ROOT" "$ROOT/build/third_party" 2>/dev/null || true
}

# The plain tool names come from update-alternatives; select the posix variant if none is set.
select_mingw_alternatives() {
  local tool
  for tool in gcc g++; do
    if ! command -v "x86_64-w64-mingw32-$tool" >/dev/null &&
       [ -x "/usr/bin/x86_64-w64-mingw32-$tool-posix" ]; then
      require_root "the mingw-w64 $tool alternative"
      update-alternatives --set "x86_64-w64-mingw32-$tool" "/usr/bin/x86_64-w64-mingw32-$tool-posix" >/dev/null
    fi
  done
}

main() {
  local missing
  missing=$(missing_packages)
  local want_source=0
  if need_zstd_source; then want_source=1; fi

  if [ -n "$missing" ] || [ "$want_source" = 1 ]; then
    local what=${missing:+packages ${missing//$'\n'/ }}
    if [ "$want_source" = 1 ]; then what="${what:+$what and }the zstd source"; fi
    require_root "$what"
    # Two builds started together on a new machine: the second waits, then finds the work done.
    local lock_fd
    exec {lock_fd}>/var/lock/ombrix-setup.lock
    flock "$lock_fd"
    missing=$(missing_packages)
    want_source=0
    if need_zstd_source; then want_source=1; fi
  fi
  if [ -n "$missing" ] || [ "$want_source" = 1 ]; then
    if [ "$want_source" = 1 ]; then add_source_entry; fi
    export DEBIAN_FRONTEND=noninteractive
    say "apt-get update"
    apt-get "${apt_opts[@]}" update >/dev/null {lock_fd}>&-
    if [ -n "$missing" ]; then
      say "installing: ${missing//$'\n'/ }"
      # shellcheck disable=SC2086
      apt-get "${apt_opts[@]}" install $missing >/dev/null {lock_fd}>&-
    fi
  fi

  if [ "$mode" != linux-only ]; then select_mingw_alternatives; fi
  if [ "$want_source" = 1 ]; then fetch_zstd_source; fi

  if [ "$mode" != linux-only ] && ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
    say "x86_64-w64-mingw32-g++ is still missing after installation"
    exit 1
  fi
  if [ "$mode" = full ] && [ ! -x /usr/lib/wine/wine64 ] && ! command -v wine64 >/dev/null; then
    say "wine64 is still missing after installation"
    exit 1
  fi
}

main
