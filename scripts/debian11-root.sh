#!/usr/bin/env bash
# Makes a minimal Debian 11 root (bullseye, glibc 2.31) under build/debian11-root, once: the test
# that runs packed Linux executables on a system older than this one runs them in it. Later
# calls find it made and return at once; two calls at the same time make it once.
# debootstrap (installed by scripts/setup.sh) fetches it from the mirror of the machine's own apt
# sources: an entry for bullseye if there is one, else the one of the main suite.
#
#   scripts/debian11-root.sh    prints the root's path; status 1 with the reason when it cannot
#                               be made here (not root, no debootstrap, the suite not fetched)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARGET=$ROOT/build/debian11-root
SUITE=bullseye
MAIN_SUITE=bookworm
# shellcheck source=scripts/apt-mirror.sh
. "$ROOT/scripts/apt-mirror.sh"

say() { echo "debian11-root.sh: $*" >&2; }

# The root is complete once its C library is there: the partial tree is renamed into place last.
made() { [ -e "$TARGET/usr/bin/ldd" ] && [ -e "$TARGET/etc/debian_version" ]; }

if made; then
  echo "$TARGET"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  say "making the Debian 11 root needs root"
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  say "debootstrap is missing; run scripts/setup.sh"
  exit 1
fi

mkdir -p "$ROOT/build"
exec {lock}>"$ROOT/build/debian11-root.lock"
flock "$lock"
if made; then
  echo "$TARGET"
  exit 0
fi

entry=$(suite_mirror "$SUITE" | head -n 1)
if [ -z "$entry" ]; then entry=$(suite_mirror "$MAIN_SUITE" | head -n 1); fi
uri=${entry%%$'\t'*}
keyring=${entry#*$'\t'}
if [ -z "$uri" ]; then
  say "no apt entry for '$SUITE' or '$MAIN_SUITE' in /etc/apt/sources.list*: no mirror to fetch $SUITE from"
  exit 1
fi
options=(--variant=minbase --arch=amd64)
if [ -n "$keyring" ] && [ -f "$keyring" ]; then options+=("--keyring=$keyring"); fi

partial=$(mktemp -d "$TARGET.partial.XXXXXX")
trap 'rm -rf --one-file-system "$partial"' EXIT
log=$ROOT/build/debian11-root.log
say "fetching Debian $SUITE (minbase) from $uri"
# In a mount namespace of its own: what debootstrap mounts in the new root (/proc, /sys) goes
# away with it, also when it is interrupted.
if ! unshare --mount --propagation private -- \
     debootstrap "${options[@]}" "$SUITE" "$partial" "$uri" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  say "debootstrap of '$SUITE' from $uri failed (log: $log)"
  exit 1
fi
chmod 755 "$partial"
rm -rf --one-file-system "$TARGET"
mv "$partial" "$TARGET"
trap - EXIT
echo "$TARGET"
