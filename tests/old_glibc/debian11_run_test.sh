#!/usr/bin/env bash
# Packed Linux executables run on Debian 11 (glibc 2.31): in the root that ROOT_SCRIPT makes once
# under build/, with /proc mounted in a private mount namespace for each run (the launcher finds
# itself and its parent there) and unmounted again. Checked: the exit status, the output of the
# main library, the run directory removed after a default-mode run, the cache directory kept and
# used again by a cached executable's warm run, the same under OLD_KERNEL (no renameat2 and no
# getrandom, as on the kernels of the oldest systems), and the images' start-up and unwinder on
# their own (UNWIND_PROBE). Needs root; without it the test is skipped (exit 77), except in CI,
# where it fails, as it does whenever the root cannot be made.
#
#   debian11_run_test.sh ROOT_SCRIPT APP CACHED_APP UNWIND_PROBE OLD_KERNEL
set -euo pipefail

root_script=$1
app=$2
cached_app=$3
unwind_probe=$4
old_kernel=$5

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
mkdir -p "$host_work/cache" "$host_work/old-kernel-cache"
trap 'rm -rf "$host_work"' EXIT
cp "$app" "$host_work/app"
cp "$cached_app" "$host_work/cached_app"
cp "$unwind_probe" "$host_work/unwind_probe"
cp "$old_kernel" "$host_work/old_kernel"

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

# default_mode WHAT [PREFIX...]: the run directory below the root's /tmp, removed when the
# application has ended; the empty argument is left out. PREFIX runs the executable.
default_mode() {
  local what=$1 library
  shift
  in_root "$@" "$work/app" 42 "two words" ""
  expect "$what" 42 "argc=3" "argv[1]=42" "argv[2]=two words" "directory=$work"
  library=$(library_of)
  case $library in
    /tmp/onefile_*/libombrix_old_glibc_fixture.so)
      if [ -e "$root$(dirname "$library")" ]; then fail "$what: run directory ${library%/*} left behind"; fi ;;
    *) fail "$what: library path '$library' is not in a run directory below /tmp" ;;
  esac
}

# cached_mode WHAT CACHE [PREFIX...]: the first run unpacks into the cache folder below CACHE,
# the second starts from it.
cached_mode() {
  local what=$1 cache=$2 run library first_library=
  shift 2
  for run in first warm; do
    in_root XDG_CACHE_HOME="$cache" "$@" "$work/cached_app" 7
    expect "$what, $run run" 7 "argc=2" "argv[1]=7" "directory=$work"
    library=$(library_of)
    # The final directory, <name>-<key>: not an unpacking that was never published.
    if [[ ! $library =~ ^$cache/ombrix/$(basename "$cached_app")-[0-9a-f]{32}/libombrix_old_glibc_fixture\.so$ ]]; then
      fail "$what, $run run: library path '$library' is not in the cache's directory of the executable"
    fi
    if [ ! -f "$root$library" ]; then fail "$what, $run run: $library is gone after the run"; fi
    if [ "$run" = warm ] && [ "$library" != "$first_library" ]; then
      fail "$what: the warm run used $library, the first run $first_library"
    fi
    first_library=$library
  done
}

default_mode "default mode"
cached_mode "cached mode" "$work/cache"
# As on the kernels of the oldest systems: the random device instead of getrandom, a plain rename
# instead of renameat2 where the cached mode publishes its directory.
default_mode "default mode, kernel without getrandom" "$work/old_kernel"
cached_mode "cached mode, kernel without renameat2" "$work/old-kernel-cache" "$work/old_kernel"

in_root "$work/unwind_probe"
expect "start-up and unwinder" 0 "constructed caught"

if mountpoint -q "$root/proc"; then fail "$root/proc is still mounted after the runs"; fi
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "debian11_runs: $(chroot "$root" /usr/bin/ldd --version | head -n 1): all runs as expected"
