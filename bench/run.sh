#!/usr/bin/env bash
# Benchmarks the single-file executable against what users would pick instead. This script
# prepares the machine (the peers, the project, the benchmark's programs, the Wine server) and
# runs build/bench/bin/ombrix-bench, which measures, prints the tables, keeps them in
# build/bench/report*.md and writes them into the generated sections of docs/benchmarks.md.
#
#   bench/run.sh [options]       `bench/run.sh --help` lists them
#   bench/run.sh --profile ...   and then bench/profile.sh: where the Linux unpacking spends its time
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=$ROOT/build/bench
BENCH=$OUT/bin/ombrix-bench

windows=yes
profile=no
build=yes
args=()
for arg in "$@"; do
  case "$arg" in
    --linux-only) windows=no ;;
    --in-use-only) windows=no ;;
    --profile) profile=yes; continue ;;
    -h|--help) [ -x "$BENCH" ] && build=no ;;
  esac
  args+=("$arg")
done

say() { echo "bench: $*" >&2; }

# The peers and GNU time come from Debian's packages, installed here when missing.
ensure_packages() {
  local wanted=(tar zstd zip unzip time coreutils util-linux)
  local missing=() p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    say "missing packages: ${missing[*]}; run as root to install them"
    exit 1
  fi
  say "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -y -q -o DPkg::Lock::Timeout=300 update >/dev/null
  apt-get -y -q -o DPkg::Lock::Timeout=300 install "${missing[@]}" >/dev/null
}

# The project, then the benchmark's programs in each tree (they are not part of the default
# build). A failing test target must not stop a benchmark of products that did build.
build_all() {
  local build_args=() log=$OUT/build.log tree
  [ "$windows" = yes ] || build_args=(--linux-only)
  mkdir -p "$OUT"
  say "building the project (scripts/build.sh ${build_args[*]:-}; log: $log)"
  bash "$ROOT/scripts/build.sh" "${build_args[@]}" >"$log" 2>&1 ||
    say "scripts/build.sh failed; continuing with the products that exist (see $log)"
  for tree in native windows; do
    [ "$tree" = native ] || [ "$windows" = yes ] || continue
    [ -f "$ROOT/build/$tree/CMakeCache.txt" ] || continue
    cmake --build "$ROOT/build/$tree" --target ombrix-bench-all -j "${OMBRIX_JOBS:-$(nproc)}" \
      >>"$log" 2>&1 || { tail -n 30 "$log" >&2; say "the benchmark's programs did not build"; exit 1; }
  done
  if [ ! -x "$ROOT/build/bin/ombrix-pack" ] || [ ! -f "$ROOT/build/lib/ombrix/linux/launcher" ]; then
    tail -n 30 "$log" >&2
    say "the packer or the Linux launcher image is missing"
    exit 1
  fi
}

# A Wine prefix of our own, its server started and stopped at the end: a test suite ending in the
# shared one stops every process in it, and our own end must not stop its tests.
start_wine() {
  # shellcheck source=scripts/wine-env.sh
  . "$ROOT/scripts/wine-env.sh"
  wine_env_init "$OUT" && wine_server_start || { say "no Wine; measuring Linux only"; return 1; }
  trap wine_server_stop EXIT
}

if [ "$build" = yes ]; then
  ensure_packages
  build_all
  if [ "$windows" = yes ] && [ -f "$ROOT/build/lib/ombrix/windows/launcher.exe" ]; then
    start_wine || true
  fi
fi
OMBRIX_ROOT=$ROOT "$BENCH" "${args[@]}"
if [ "$profile" = yes ]; then bash "$ROOT/bench/profile.sh"; fi
