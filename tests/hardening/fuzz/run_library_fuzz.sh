#!/usr/bin/env bash
# Runs the library reader fuzzer for a few seconds from real libraries as seeds.
#
#   run_library_fuzz.sh FUZZER SECONDS SEED...   (seeds that do not exist are left out)
#
# Findings are written as crash-*/timeout-* files to $OMBRIX_FUZZ_ARTIFACTS (default:
# ./fuzz-artifacts) and fail the run.
set -euo pipefail
fuzzer=$1 seconds=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-library-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds" "$work/corpus"
n=0
for seed in "$@"; do
  if [ -f "$seed" ]; then
    n=$((n + 1))
    cp "$seed" "$work/seeds/$n"
  fi
done
if [ "$n" -eq 0 ]; then
  echo "run_library_fuzz.sh: no seed library found" >&2
  exit 77
fi
artifacts=${OMBRIX_FUZZ_ARTIFACTS:-$PWD/fuzz-artifacts}
mkdir -p "$artifacts"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"
"$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
  -print_final_stats=1 -artifact_prefix="$artifacts/library-" "$work/corpus" "$work/seeds" \
  2>"$work/log" || {
  tail -n 60 "$work/log" >&2
  exit 1
}
grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/log" || true
echo "library fuzz: no finding"
