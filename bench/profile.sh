#!/usr/bin/env bash
# Where the Linux launcher's unpacking spends its time, on the corpus of bench/run.sh:
#  1. perf, sampling CPU time (software clock, kernel included) with DWARF call stacks, each
#     sample put in one class: decoding, checksum, each copy, each system call, page faults,
#     directory cache, removal;
#  2. perf's system call counters;
#  3. callgrind (instruction counts, user space only) on the same corpus at one tenth of its
#     size: same files and names, so per-file work weighs ten times as much as in the full one;
#  4. the walk model (ombrix-bench-walk) in its variants, interleaved, against the launcher:
#     what writing from the output buffer and dropping consumed input would change.
# Run bench/run.sh once first (it builds the helpers, the corpus and the executables).
#
#   bench/profile.sh            report to stdout and build/bench/profile.md
#   BENCH_REPS=N                repetitions of each variant in part 4 (default 7)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=$ROOT/build/bench
BIN=$OUT/bin
WORK=$OUT/work
PROF=$OUT/profile
TMP=$OUT/tmp
LEVEL=${BENCH_LEVEL:-}
THREADS=${BENCH_THREADS:-$(nproc)}
REPS=${BENCH_REPS:-7}

say() { echo "profile: $*" >&2; }

if [ ! -x "$WORK/app" ] || [ ! -x "$BIN/ombrix-bench-walk" ] || [ ! -f "$WORK/payload.env" ]; then
  say "run bench/run.sh first"
  exit 1
fi
for tool in perf valgrind callgrind_annotate; do
  if ! command -v "$tool" >/dev/null; then
    pkg=$tool
    [ "$tool" = perf ] && pkg=linux-perf
    [ "$tool" = callgrind_annotate ] && pkg=valgrind
    if [ "$(id -u)" -ne 0 ]; then say "$tool is missing (Debian package $pkg)"; exit 1; fi
    say "installing $pkg"
    DEBIAN_FRONTEND=noninteractive apt-get -y -q update >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get -y -q install "$pkg" >/dev/null
  fi
done
if [ -z "$LEVEL" ]; then
  LEVEL=$("$ROOT/build/bin/ombrix-pack" --help | sed -n 's/.*(default: \(-\{0,1\}[0-9]*\)).*/\1/p' | head -1)
fi

# shellcheck source=/dev/null
. "$WORK/payload.env"
rm -rf "$PROF" "$TMP"
mkdir -p "$PROF" "$TMP/launcher"

# ---- 1. Sampled CPU time -----------------------------------------------------------------------------

FREQ=4000
say "perf record (cpu-clock, $FREQ Hz, DWARF stacks)"
TMPDIR=$TMP/launcher perf record -q -e cpu-clock -F "$FREQ" --call-graph dwarf,16384 \
  -o "$PROF/perf.data" -- "$WORK/app" stamp >/dev/null 2>"$PROF/perf-record.log"
rm -rf "$TMP"; mkdir -p "$TMP/launcher"

# One class per sample, from its whole stack; the first process is the launcher instance.
perf script -i "$PROF/perf.data" -F pid,period,ip,sym 2>/dev/null | awk '
  function classify(   s) {
    s = stack
    if (pid != launcher) return "hosting instance (its whole life)"
    if (s ~ / (remove_tree|open_directory_listing|next_directory_entry|query_path_kind|delete_file|remove_directory|cleanup) /)
      return "removal of the target directory (after the application)"
    if (s ~ / (ksys_write|__x64_sys_write) /) return "kernel: write() of the chunks"
    if (s ~ / (do_sys_openat2|__x64_sys_openat) /) return "kernel: openat() creating each file"
    if (s ~ / (do_mkdirat|__x64_sys_mkdir|__x64_sys_mkdirat) /) return "kernel: mkdir()"
    if (s ~ / (__x64_sys_close|__fput|task_work_run|filp_close) /) return "kernel: close()"
    if (s ~ / (do_exit|do_group_exit|exit_mmap) /) return "kernel: process exit"
    if (s ~ / (__do_sys_clone|__x64_sys_clone3?|__x64_sys_vfork|__x64_sys_execve|__x64_sys_wait4|kernel_clone) /)
      return "kernel: starting and waiting for the hosting instance"
    if (s ~ / (asm_exc_page_fault|exc_page_fault) /) {
      if (s ~ / ZSTD_/) return "page faults while decoding (input pages, window)"
      return "page faults (other)"
    }
    if (s ~ / ZSTD_XXH64/) return "user: content checksum (XXH64)"
    if (leaf ~ /mem(move|cpy)/) {
      if (second == "ZSTD_decompressStream") return "user: copy decoder window -> 128 KiB output buffer"
      if (second ~ /^(unpack_payload|read_stream_bytes|unpack_entry)$/) return "user: copy output buffer -> 32 KiB chunk"
    }
    if (s ~ / (ZSTD_|HUF_|FSE_)/ || (leaf == "[unknown]" && nframes == 1)) return "user: zstd decoding"
    if (s ~ / (create_parent_directories|create_directory_cached|text_equal) /) return "user: directory cache (parents of each file)"
    if (s ~ / (native_from_text|utf8|posix_path)/) return "user: path conversion to native bytes"
    if (kernel) return "kernel: other"
    return "user: other"
  }
  function flush() {
    if (nframes == 0) return
    if (launcher == "") launcher = pid
    c = classify(); total += period; sum[c] += period
    nframes = 0; stack = " "; kernel = 0
  }
  BEGIN { stack = " " }
  /^ *[0-9]+ +[0-9]+ *$/ { flush(); pid = $1; period = $2; next }
  /^$/ { flush(); next }
  {
    sym = $2; if (sym == "") sym = "[unknown]"
    sub(/\+0x[0-9a-f]+$/, "", sym)
    if ($1 ~ /^ffffffff/) kernel = 1
    nframes++
    if (nframes == 1) leaf = sym
    if (nframes == 2) second = sym
    stack = stack sym " "
  }
  END {
    flush()
    printf "| Where | CPU ms | Share |\n|---|---|---|\n"
    n = 0
    for (c in sum) order[++n] = c
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sum[order[j]] > sum[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
    for (i = 1; i <= n; i++) printf "| %s | %.1f | %.1f %% |\n", order[i], sum[order[i]] / 1e6, 100 * sum[order[i]] / total
    printf "| **total sampled** | **%.1f** | |\n", total / 1e6
  }' >"$PROF/classes.md"

# ---- 2. System calls ---------------------------------------------------------------------------------

say "perf stat (system calls)"
events=write,openat,close,mkdirat,mkdir,newfstatat,getdents64,unlinkat,munmap,madvise
TMPDIR=$TMP/launcher perf stat -x, \
  -e "$(echo "$events" | sed 's/\([a-z0-9]*\)/syscalls:sys_enter_\1/g')" \
  -- "$WORK/app" stamp 2>"$PROF/syscalls.csv" >/dev/null || true
rm -rf "$TMP"; mkdir -p "$TMP/launcher"

# ---- 3. Instruction counts on a corpus one tenth the size -------------------------------------------

SMALL=$OUT/profile-corpus
if [ ! -x "$SMALL/app" ] || [ "$BIN/ombrix-bench-corpus" -nt "$SMALL/app" ]; then
  say "making the one-tenth corpus"
  rm -rf "$SMALL"
  mkdir -p "$SMALL"
  "$BIN/ombrix-bench-corpus" tree "$SMALL/tree" 10 >/dev/null
  "$BIN/ombrix-bench-corpus" main "$BIN/fixture.so" "$SMALL/tree/main.so" 8382208
  "$ROOT/build/bin/ombrix-pack" --target linux --level "$LEVEL" --threads "$THREADS" \
    "$SMALL/tree" main.so -o "$SMALL/app" >/dev/null
fi
say "callgrind on the one-tenth corpus"
# Only the launcher instance runs under callgrind. Its child, started from /proc/self/exe, is
# then the instrumenting tool itself and refuses to run: the exit status is not the fixture's.
TMPDIR=$TMP/launcher valgrind --tool=callgrind --callgrind-out-file="$PROF/callgrind.out" \
  "$SMALL/app" stamp >/dev/null 2>"$PROF/callgrind.log" || true
rm -rf "$TMP"; mkdir -p "$TMP/launcher"
callgrind_annotate --inclusive=yes --threshold=100 "$PROF/callgrind.out" >"$PROF/inclusive.txt" 2>/dev/null
callgrind_annotate --tree=caller "$PROF/callgrind.out" >"$PROF/callers.txt" 2>/dev/null

# ---- 4. The walk model's variants against the launcher -----------------------------------------------

say "walk model variants ($REPS repetitions, interleaved)"
variants="launcher walk direct release both decode"
for rep in $(seq "$REPS"); do
  for v in $variants; do
    rm -rf "$TMP"; mkdir -p "$TMP/launcher" "$TMP/model"
    if [ "$v" = launcher ]; then
      line=$(TMPDIR=$TMP/launcher "$BIN/ombrix-bench-timer" "$PROF/stamp" /dev/null -- "$WORK/app" stamp)
      start=${line#*start_ns=}; start=${start%% *}
      entry=$(sed -n 's/.*entry_ns=\([0-9]*\).*/\1/p' "$PROF/stamp")
      # To the application's entry: the unpacking and a start of the hosting instance.
      echo "launcher wall_us=$(((entry - start) / 1000)) ${line#* start_ns=* }" >>"$PROF/model.runs"
    else
      echo "$v $("$BIN/ombrix-bench-timer" /dev/null /dev/null -- "$BIN/ombrix-bench-walk" "$v" \
        "$WORK/app" "$PAYLOAD_OFFSET" "$TMP/model")" >>"$PROF/model.runs"
    fi
  done
done
rm -rf "$TMP"; mkdir -p "$TMP/launcher"

model_rows() {
  local v wall rss base
  base=$(awk '$1 == "walk" { sub(/.*wall_us=/, ""); print $1 + 0 }' "$PROF/model.runs" | sort -n | head -1)
  for v in $variants; do
    wall=$(awk -v v="$v" '$1 == v { sub(/.*wall_us=/, ""); print $1 + 0 }' "$PROF/model.runs" | sort -n |
           awk '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m, a[1] }')
    rss=$(awk -v v="$v" '$1 == v { sub(/.*maxrss_kb=/, ""); print $1 + 0 }' "$PROF/model.runs" | sort -n | tail -1)
    echo "$v $wall $rss $base"
  done | awk '
    BEGIN {
      what["launcher"] = "the launcher itself, start to the entry"
      what["walk"] = "model: as the launcher (output buffer -> chunk -> write)"
      what["direct"] = "model: write from the output buffer when the chunk lies in it whole"
      what["release"] = "model: drop consumed input pages (madvise, every MiB)"
      what["both"] = "model: both changes"
      what["decode"] = "model: decoding only, no files (floor)"
    }
    { printf "| %s | %.1f ms | %.1f ms | %+.1f %% | %.1f MiB |\n", what[$1], $2 / 1000, $3 / 1000, 100 * ($3 - $5) / $5, $4 / 1024 }'
}

total_ir=$(sed -n 's/^ *\([0-9,]*\) (100.0%)  PROGRAM TOTALS.*/\1/p' "$PROF/inclusive.txt" | tr -d ,)
# inclusive NAME_REGEX: the largest inclusive count of a function matching it.
inclusive() {
  awk -v re="$1" '$0 ~ re { v = $1; gsub(",", "", v); if (v + 0 > m) m = v + 0 } END { print m + 0 }' \
    "$PROF/inclusive.txt"
}
# from_caller CALLEE CALLER: instructions CALLEE spent when called from CALLER.
from_caller() {
  awk -v callee="$1" -v caller="$2" '
    /^$/ { n = 0; next }
    { line[++n] = $0 }
    $0 ~ ("\\*  .*" callee) {
      for (i = 1; i < n; i++) if (line[i] ~ ("< [^ ]*" caller)) { v = line[i]; sub(/^ */, "", v); sub(/ .*/, "", v); gsub(",", "", v); s += v }
    }
    END { print s + 0 }' "$PROF/callers.txt"
}
ir_row() {
  awk -v label="$1" -v v="$2" -v t="$total_ir" 'BEGIN { printf "| %s | %.1f M | %.1f %% |\n", label, v / 1e6, 100 * v / t }'
}
walk=$(inclusive 'unpack_payload')
decode=$(inclusive '\?\?\?:ZSTD_decompressStream ')
xxh=$(inclusive 'ZSTD_XXH64_update')
flush=$(from_caller '__memcpy' 'ZSTD_decompressStream')
chunk=$(from_caller '__memcpy' 'unpack_payload')
dirs=$(inclusive 'create_parent_directories')
lookups=$(inclusive ':text_equal')
opens=$(inclusive ':open_file_for_writing')
writes=$(inclusive ':write_file\(PlatformFile')
removal=$(inclusive ':cleanup\(\)')
{
  echo "## Profile of the Linux unpacking"
  echo
  echo "### CPU time by class (perf, cpu-clock at $FREQ Hz, one run of the full corpus)"
  echo
  cat "$PROF/classes.md"
  echo
  echo "### System calls of one run (launcher and hosting instance)"
  echo
  echo "| Call | Count |"
  echo "|---|---|"
  awk -F, '$3 ~ /sys_enter_/ { sub(/.*sys_enter_/, "", $3); if ($1 + 0 > 0) print "| " $3 " | " $1 " |" }' "$PROF/syscalls.csv"
  echo
  echo "### Instructions (callgrind, user space, corpus at one tenth: same 977 files, 13 MB)"
  echo
  echo "| Part | Instructions | Share |"
  echo "|---|---|---|"
  ir_row "whole launcher instance" "$total_ir"
  ir_row "payload walk (unpacking)" "$walk"
  ir_row "– zstd decoding incl. its window flush and checksum" "$decode"
  ir_row "  – of which XXH64 checksum" "$xxh"
  ir_row "  – of which memcpy window -> output buffer" "$flush"
  ir_row "– memcpy output buffer -> chunk (walk)" "$chunk"
  ir_row "– create_parent_directories (per file)" "$dirs"
  ir_row "  – of which text_equal in the known-directory cache" "$lookups"
  ir_row "– open_file_for_writing (path conversion, open)" "$opens"
  ir_row "– write_file" "$writes"
  ir_row "removal of the target directory (remove_tree)" "$removal"
  echo
  echo "### The walk model against the launcher (full corpus, $REPS interleaved repetitions)"
  echo
  echo "| Variant | Median | Minimum | Minimum vs model walk | Peak memory (max RSS) |"
  echo "|---|---|---|---|---|"
  model_rows
} | tee "$OUT/profile.md"
say "profile written to $OUT/profile.md (raw data in $PROF)"
