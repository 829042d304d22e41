#!/usr/bin/env bash
# Packed Linux executables run on Debian 11 (glibc 2.31): in the root that ROOT_SCRIPT makes once
# under build/, with /proc mounted in a private mount namespace for each run (the launcher finds
# itself and its parent there) and unmounted again. Checked: the exit status, the output of the
# main library, the run directory removed after a default-mode run, the cache directory kept and
# used again by a cached executable's warm run, and the images' start-up and unwinder on their own
# (UNWIND_PROBE). Needs root; without it the test is skipped (exit 77), except in CI, where it
# fails, as it does whenever the root cannot be made.
#
#   debian11_run_test.sh ROOT_SCRIPT APP CACHED_APP UNWIND_PROBE
set -euo pipefail

root_script=$1
app=$2
cached_app=$3
unwind_probe=$4

if [ "$(id -u)" -ne 0 ]; then
  if [ -n "${CI:-}" ]; then
    echo "FAIL: the Debian 11 runs need root (chroot and a mount namespace)" >&2
    exit 1
  fi
  echo "debian11_runs: needs root (chroot and a mount namespace); skipped"
  exit 77
fi
if ! root=$(bash "$root_script"); then
  echo "FAIL: no Debian 11 root to run in (see the message above)" >&2
  exit 1
fi

# The files of this run, as the root sees them and as this system does.
work=/ombrix-test/$$
host_work=$root$work
rm -rf "$host_work"
mkdir -p "$host_work/cache"
trap 'rm -rf "$host_work"' EXIT
cp "$app" "$host_work/app"
cp "$cached_app" "$host_work/cached_app"
cp "$unwind_probe" "$host_work/unwind_probe"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# in_root COMMAND...: runs it in the root with a clean environment, its output in $output and its
# exit status in $status.
in_root() {
  set +e
  output=$(unshare --mount --propagation private -- sh -c '
      root=$1; shift
      mount -t proc proc "$root/proc" || exit 125
      chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root "$@" </dev/null 2>&1
      status=$?
      umount "$root/proc"
      exit $status' sh "$root" "$@")
  status=$?
  set -e
}

# expect WHAT STATUS LINE...: the last run ended with STATUS and printed each LINE.
expect() {
  local what=$1 want=$2 line
  shift 2
  if [ "$status" != "$want" ]; then fail "$what: exit status $status, expected $want; output:"$'\n'"$output"; return; fi
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$output" || fail "$what: no line '$line' in:"$'\n'"$output"
  done
}

library_of() { sed -n 's/^library=//p' <<<"$output"; }

# Default mode: the run directory below the root's /tmp, removed when the application has ended;
# the empty argument is left out.
in_root "$work/app" 42 "two words" ""
expect "default mode" 42 "argc=3" "argv[1]=42" "argv[2]=two words" "directory=$work"
library=$(library_of)
case $library in
  /tmp/onefile_*/libombrix_old_glibc_fixture.so)
    if [ -e "$root$(dirname "$library")" ]; then fail "default mode: run directory ${library%/*} left behind"; fi ;;
  *) fail "default mode: library path '$library' is not in a run directory below /tmp" ;;
esac

# Cached mode: the first run unpacks into the cache folder, the second starts from it.
cache_library=
for run in first warm; do
  in_root XDG_CACHE_HOME="$work/cache" "$work/cached_app" 7
  expect "cached mode, $run run" 7 "argc=2" "argv[1]=7" "directory=$work"
  library=$(library_of)
  case $library in
    "$work/cache/ombrix/$(basename "$cached_app")"-*/libombrix_old_glibc_fixture.so) ;;
    *) fail "cached mode, $run run: library path '$library' is not in the cache folder" ;;
  esac
  if [ ! -f "$root$library" ]; then fail "cached mode, $run run: $library is gone after the run"; fi
  if [ "$run" = warm ] && [ "$library" != "$cache_library" ]; then
    fail "cached mode: the warm run used $library, the first run $cache_library"
  fi
  cache_library=$library
done

in_root "$work/unwind_probe"
expect "start-up and unwinder" 0 "constructed caught"

if mountpoint -q "$root/proc"; then fail "$root/proc is still mounted after the runs"; fi
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "debian11_runs: $(chroot "$root" /usr/bin/ldd --version | head -n 1): all runs as expected"
