#!/usr/bin/env bash
# Runs the payload fuzzer from a seed corpus of real blobs that ombrix-pack makes here and now.
#
#   run_fuzz.sh short FUZZER PACKER            the test suite's run: 20 s from the seeds alone
#   run_fuzz.sh long FUZZER PACKER SECONDS DIR  a long run that keeps its corpus in DIR
#                                                (OMBRIX_FUZZ_JOBS fuzzing processes, default 1)
#
# Findings (crash, overread, undefined behaviour, an ending other than the launcher's own messages, a hang
# over 10 s per input) are written as crash-*/timeout-* files to $OMBRIX_FUZZ_ARTIFACTS
# (default: ./fuzz-artifacts) and fail the run.
set -euo pipefail
mode=$1 fuzzer=$2 packer=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Seeds: small applications packed the way users pack theirs, at both ends of the level range.
seed_app() {
  local dir=$work/apps/$1
  mkdir -p "$dir"
  shift
  for file in "$@"; do
    local name=${file%%=*} content=${file#*=}
    mkdir -p "$(dirname "$dir/$name")"
    printf '%s' "$content" >"$dir/$name"
  done
}
seed_app main main.so=MAIN
seed_app tree main.so=MAIN data/a.txt=alpha data/empty= "data/deep/b.txt=bravo bravo bravo" top.txt=top
seed_app chunks main.so=M big.bin="$(head -c 40000 /dev/zero | tr '\0' 'z')"
mkdir -p "$work/seeds"
n=0
for app in main tree chunks; do
  for level in 1 19; do
    n=$((n + 1))
    "$packer" --blob-only --no-check --level "$level" --threads 0 "$work/apps/$app" main.so -o "$work/seeds/$n.blob"
  done
done

artifacts=${OMBRIX_FUZZ_ARTIFACTS:-$PWD/fuzz-artifacts}
mkdir -p "$artifacts"
# The fake platform keeps every handle it issued (to see uses after close): no leak checks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"
common=(-timeout=10 -rss_limit_mb=2048 -max_len=8192 -detect_leaks=0 -print_final_stats=1
        -artifact_prefix="$artifacts/")
case $mode in
  short)
    mkdir -p "$work/corpus"
    "$fuzzer" "${common[@]}" -seed=1 -max_total_time=20 "$work/corpus" "$work/seeds" 2>"$work/log" || {
      tail -n 60 "$work/log" >&2
      exit 1
    }
    ;;
  long)
    seconds=$4 corpus=$5
    mkdir -p "$corpus"
    # Jobs in child processes that come and go: the fake platform's handles, kept for the life of
    # a process, cannot pile up over a long run. OMBRIX_FUZZ_JOBS of them at a time.
    "$fuzzer" "${common[@]}" -fork="${OMBRIX_FUZZ_JOBS:-1}" -max_total_time="$seconds" \
      "$corpus" "$work/seeds" 2>"$work/log" || {
      tail -n 60 "$work/log" >&2
      exit 1
    }
    ;;
  *)
    echo "run_fuzz.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac
# The figures of the run, also kept beside the artifacts for the scripts that report them.
{
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$work/log" ||
    grep -E '^#[0-9]+: cov:' "$work/log" | tail -n 1
  echo "fuzz: no finding"
} | tee "$artifacts/last-run.txt"
