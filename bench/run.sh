#!/usr/bin/env bash
# Benchmarks the single-file executable against what users would pick instead, all measured in
# the same run on the same corpus and file system, and prints one Markdown table per target
# (Linux natively, Windows under Wine) with the machine it ran on.
#
#   bench/run.sh [options]
#     --reps N         repetitions of each launch and extraction (default 5; BENCH_REPS)
#     --pack-reps N    repetitions of each packing run (default 3; BENCH_PACK_REPS)
#     --level N        zstd level for the packer and its peers (default: the packer's default)
#     --threads N      compression threads for both (default: nproc; BENCH_THREADS)
#     --cpus LIST      run everything on these CPUs only (taskset list, e.g. 0,1 for two cores)
#     --linux-only     skip the Windows target
#     --no-trees       skip the rows of other trees (real ones the machine has or can fetch,
#                      and the scaling pair of 1,000 and 100,000 small files)
#     --tree-reps N    repetitions for those rows (default 3; BENCH_TREE_REPS)
#     --profile        also profile the Linux unpacking (bench/profile.sh) afterwards
#     --warm-runs N    warm runs of the cached mode per repetition, each beside a run of the
#                      ordinary executable (default 3; BENCH_WARM_RUNS)
#     --cached-only    only the cached mode's rows and the ordinary executable they compare
#                      with (both targets unless --linux-only): a minute instead of several
#     --in-use-only    only the sweep's question which directories a process runs from (16
#                      directories, 300 sleeping processes of the user), in seconds
#     --progress-only  only the cost of --progress: the corpus unpacked with and without it
#                      (Linux: standard error a file, and a terminal made by script(1); Windows:
#                      the GUI program's window), both targets unless --linux-only
#
# The corpus (977 files, about 130 MB, shaped like a packaged desktop application) is generated
# once into build/bench/corpus-<hash of its generator>/ and reused; so are the trees of the other
# rows (build/bench/trees-<hash>/). Every extraction goes to
# build/bench/tmp/ (one file system for all tools) and is removed before the next one.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_SRC=$ROOT/bench
OUT=$ROOT/build/bench
BIN=$OUT/bin
TMP=$OUT/tmp
WORK=$OUT/work
REPS=${BENCH_REPS:-5}
PACK_REPS=${BENCH_PACK_REPS:-3}
LEVEL=${BENCH_LEVEL:-}
THREADS=${BENCH_THREADS:-}
CPUS=
WINDOWS=yes
PROFILE=no
TREES=yes
TREE_REPS=${BENCH_TREE_REPS:-3}
WARM_RUNS=${BENCH_WARM_RUNS:-3}
CACHED_ONLY=no
IN_USE_ONLY=no
PROGRESS_ONLY=no

while [ $# -gt 0 ]; do
  case "$1" in
    --reps) REPS=$2; shift ;;
    --pack-reps) PACK_REPS=$2; shift ;;
    --level) LEVEL=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --cpus) CPUS=$2; shift ;;
    --linux-only) WINDOWS=no ;;
    --no-trees) TREES=no ;;
    --tree-reps) TREE_REPS=$2; shift ;;
    --profile) PROFILE=yes ;;
    --warm-runs) WARM_RUNS=$2; shift ;;
    --cached-only) CACHED_ONLY=yes; TREES=no ;;
    --in-use-only) IN_USE_ONLY=yes ;;
    --progress-only) PROGRESS_ONLY=yes; TREES=no ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
  esac
  shift
done

say() { echo "bench: $*" >&2; }

# ---- Tools ---------------------------------------------------------------------------------------

# The peers and GNU time come from Debian's packages, installed here when missing.
ensure_packages() {
  local wanted=(tar zstd zip unzip time coreutils)
  local installed missing=() p
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null |
              awk '$2 == "ii" { print $1 }' || true)
  for p in "${wanted[@]}"; do grep -qxF "$p" <<<"$installed" || missing+=("$p"); done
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

build_project() {
  local args=() log=$OUT/build.log
  [ "$WINDOWS" = yes ] || args=(--linux-only)
  mkdir -p "$OUT"
  say "building the project (scripts/build.sh ${args[*]:-}; log: $log)"
  if ! bash "$ROOT/scripts/build.sh" "${args[@]}" >"$log" 2>&1; then
    # A failing test target must not stop a benchmark of products that did build.
    say "scripts/build.sh failed; continuing with the products that exist (see $log)"
  fi
  if [ ! -x "$ROOT/build/bin/ombrix-pack" ] ||
     [ ! -f "$ROOT/build/lib/ombrix/linux/launcher" ]; then
    tail -n 30 "$log" >&2
    say "the packer or the Linux launcher image is missing"
    exit 1
  fi
}

# Rebuilds a helper when its sources are newer than it.
compile() {
  local output=$1
  shift
  local sources=() arg
  for arg in "$@"; do [ -f "$arg" ] && sources+=("$arg"); done
  local stale=no s
  [ -e "$output" ] || stale=yes
  for s in "${sources[@]}"; do [ "$s" -nt "$output" ] && stale=yes; done
  [ "$stale" = yes ] || return 0
  "${COMMAND[@]}" "$@" -o "$output"
}

build_helpers() {
  mkdir -p "$BIN"
  COMMAND=(g++ -std=c++17 -O2 -Wall -Wextra)
  compile "$BIN/ombrix-bench-corpus" "$BENCH_SRC/corpus.cpp"
  compile "$BIN/ombrix-bench-timer" "$BENCH_SRC/timer.cpp"
  # A static libzstd with the same release as the launcher's own decoder (built from that
  # release's source without the legacy formats), for the in-memory decoding floor.
  compile "$BIN/ombrix-bench-walk" "$BENCH_SRC/walk_model.cpp" -Wl,-Bstatic -lzstd -Wl,-Bdynamic
  # The launcher's own table check code.
  compile "$BIN/ombrix-bench-table" "$BENCH_SRC/table_check.cpp" "$ROOT/payload/table_digest.cpp" -I"$ROOT"
  # The launcher's own check of which directories a process runs from.
  compile "$BIN/ombrix-bench-in-use" "$BENCH_SRC/in_use.cpp" "$ROOT/platform/posix/in_use.cpp" \
    "$ROOT/platform/posix/posix_layer.cpp" "$ROOT/platform/posix/threads.cpp" \
    "$ROOT/platform/utf8.cpp" -I"$ROOT" -lpthread
  COMMAND=(gcc -O2 -Wall -Wextra)
  compile "$BIN/fixture.so" -shared -fPIC -fvisibility=hidden "$BENCH_SRC/fixture.c"
  compile "$BIN/direct" "$BENCH_SRC/direct.c" -ldl
  if [ "$WINDOWS" = yes ]; then
    COMMAND=(x86_64-w64-mingw32-gcc -O2 -Wall -Wextra)
    compile "$BIN/fixture.dll" -shared -static "$BENCH_SRC/fixture.c" "$BENCH_SRC/fixture.def"
    compile "$BIN/direct.exe" -mwindows -static "$BENCH_SRC/direct.c" -lshell32
  fi
}

# ---- Corpus ----------------------------------------------------------------------------------------

MAIN_SIZE=83822080

# add_target TARGET FIXTURE MAIN_NAME: the corpus with this target's main library, and the tiny
# payload of the fixture alone; the other files are hard links to the common ones.
add_target() {
  cp -al "$CORPUS/common" "$CORPUS/$1"
  "$BIN/ombrix-bench-corpus" main "$2" "$CORPUS/$1/$3" "$MAIN_SIZE"
  mkdir -p "$CORPUS/$1-tiny"
  cp "$2" "$CORPUS/$1-tiny/$3"
}

make_corpus() {
  local key
  key=$(cat "$BENCH_SRC/corpus.cpp" "$BENCH_SRC/fixture.c" "$BENCH_SRC/fixture.def" |
        sha256sum | cut -c1-12)
  CORPUS=$OUT/corpus-$key
  if [ ! -f "$CORPUS/.complete" ]; then
    say "generating the corpus into $CORPUS"
    rm -rf "$OUT"/corpus-*   # this one half made, or older generators' corpora
    mkdir -p "$CORPUS"
    "$BIN/ombrix-bench-corpus" tree "$CORPUS/common" >/dev/null
    add_target linux "$BIN/fixture.so" main.so
    say "zipping the corpus (deflate, level 6, one stream per file)"
    (cd "$CORPUS/linux" && zip -q -r -6 -X "$CORPUS/corpus.zip" .)
    : >"$CORPUS/.complete"
  fi
  if [ "$WINDOWS" = yes ] && [ ! -f "$CORPUS/windows-tiny/main.dll" ]; then
    rm -rf "$CORPUS/windows" "$CORPUS/windows-tiny"
    add_target windows "$BIN/fixture.dll" main.dll
  fi
  CORPUS_FILES=$(find "$CORPUS/linux" -type f | wc -l)
  CORPUS_BYTES=$(find "$CORPUS/linux" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  CORPUS_DIRS=$(find "$CORPUS/linux" -mindepth 1 -type d | wc -l)
}

# ---- Measuring -------------------------------------------------------------------------------------

# timed NAME OUTPUT -- COMMAND...: one run; appends the timer's line to $WORK/NAME.runs.
timed() {
  local name=$1 output=$2
  shift 3
  local line
  line=$("$BIN/ombrix-bench-timer" "$output" "$WORK/$name.err" -- "$@")
  local status=${line##*status=}
  if [ "$status" != 0 ]; then
    say "$name failed with status $status: $*"
    cat "$WORK/$name.err" >&2
    return 1
  fi
  echo "$line" >>"$WORK/$name.runs"
}

# field NAME KEY: the KEY values of all recorded runs of NAME, one a line.
field() {
  sed -n "s/.*\\b$2=\\([-0-9]*\\).*/\\1/p" "$WORK/$1.runs"
}

# stats FILE_OR_STDIN: "median min max" of the numbers, one a line.
stats() {
  sort -n | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) { print "nan nan nan"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR]
    }'
}

median_of() { stats | cut -d' ' -f1; }

# Empties the scratch directory; a launcher that left its target directory behind is noted.
clean_tmp() {
  local what=$1
  if [ -n "$(ls -A "$TMP/launcher" 2>/dev/null)" ] && [ "$what" = launcher ]; then
    say "the launcher left files in $TMP/launcher"
    LEFT_BEHIND=yes
  fi
  rm -rf "$TMP"
  mkdir -p "$TMP/launcher"
}

# Entry stamp minus start, in microseconds, for each run of NAME (the fixture's output files).
time_to_entry() {
  local name=$1 i=0 start entry
  while read -r start; do
    i=$((i + 1))
    entry=$(sed -n 's/.*entry_ns=\([0-9]*\).*/\1/p' "$WORK/$name.out.$i")
    echo $(((entry - start) / 1000))
  done < <(field "$name" start_ns)
}

# One launch of a packed executable with the fixture's stamp; output kept per repetition.
launch() {
  local name=$1 rep=$2
  shift 2
  clean_tmp launcher
  TMPDIR=$TMP/launcher timed "$name" "$WORK/$name.out.$rep" -- "$@" stamp
  clean_tmp launcher
}

frame_window() {
  # The payload's frame header: the blob lies 256 bytes into the .ombrix section (the embedded
  # record, payload/embedded_record.h), T at 0, frame at 16 + T.
  local exe=$1 name type start file_offset size rest offset=-1 table fhd wd exponent
  while read -r name type start file_offset size rest; do
    if [ "$name" = .ombrix ]; then
      offset=$((16#$file_offset + 256))
      break
    fi
  done < <(readelf -SW "$exe" | sed -n 's/^ *\[ *[0-9]*\] //p')
  : "$type $start $size $rest"
  if [ "$offset" -lt 0 ]; then
    say "cannot find the payload in $exe"
    exit 1
  fi
  PAYLOAD_OFFSET=$offset
  table=$(od -An -t u8 -j "$offset" -N 8 "$exe" | tr -d ' ')
  PAYLOAD_S=$(od -An -t u8 -j $((offset + 8)) -N 8 "$exe" | tr -d ' ')
  fhd=$(od -An -t u1 -j $((offset + 16 + table + 4)) -N 1 "$exe" | tr -d ' ')
  wd=$(od -An -t u1 -j $((offset + 16 + table + 5)) -N 1 "$exe" | tr -d ' ')
  if [ $((fhd & 0x20)) -ne 0 ]; then
    WINDOW=0   # single segment: the window is the content size
  else
    exponent=$((wd >> 3))
    WINDOW=$(((1 << (10 + exponent)) + ((1 << (10 + exponent)) / 8) * (wd & 7)))
  fi
}

# A Wine prefix of our own, its server started and stopped at the end: a test suite ending in the
# shared one stops every process in it, and our own end must not stop its tests.
start_wine() {
  # shellcheck source=scripts/wine-env.sh
  . "$ROOT/scripts/wine-env.sh"
  wine_env_init "$OUT" || return 1
  wine_server_start || return 1
  trap wine_server_stop EXIT
}

# ---- Cached mode -------------------------------------------------------------------------------------
# pack_cached TARGET MAIN_LIBRARY OUTPUT: the corpus packed for the cached mode.
pack_cached() {
  "$ROOT/build/bin/ombrix-pack" --cache --target "$1" --level "$LEVEL" --threads "$THREADS" \
    "$CORPUS/$1" "$2" -o "$3" >/dev/null
}

# The cached mode's folder in the Wine prefix.
clear_wine_cache() {
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Ombrix
}

# One repetition: a first run into an empty cache folder, then WARM_RUNS warm runs from it, each
# followed by a run of the ordinary executable that loads the same library (the corpus's own
# copy), so that the machine's load falls on both alike.
cached_round_linux() {
  rm -rf "$WORK/cache"
  XDG_CACHE_HOME=$WORK/cache timed cached-first /dev/null -- "$WORK/cached"
  for _ in $(seq "$WARM_RUNS"); do
    XDG_CACHE_HOME=$WORK/cache timed cached-warm /dev/null -- "$WORK/cached"
    timed direct-corpus /dev/null -- "$BIN/direct" "$CORPUS/linux/main.so"
  done
}

# cached_round_windows CORPUS_DLL: the same under Wine; the cache folder is the prefix's own local
# application data folder.
cached_round_windows() {
  clear_wine_cache
  timed wcached-first /dev/null -- "$WINE" "$WORK/cached.exe" || return 1
  for _ in $(seq "$WARM_RUNS"); do
    timed wcached-warm /dev/null -- "$WINE" "$WORK/cached.exe" || return 1
    timed wdirect-corpus /dev/null -- "$WINE" "$BIN/direct.exe" "$1" || return 1
  done
}

# --cached-only: the cached executables, a warm-up round, then REPS rounds per target.
measure_cached_only() {
  say "packing the cached executables (level $LEVEL, $THREADS threads)"
  pack_cached linux main.so "$WORK/cached"
  say "measuring the cached mode on Linux ($REPS repetitions, $WARM_RUNS warm runs each)"
  cached_round_linux
  rm -f "$WORK"/{cached-first,cached-warm,direct-corpus}.runs
  local rep
  for rep in $(seq "$REPS"); do cached_round_linux; done
  rm -rf "$WORK/cache"
  [ "$WINDOWS" = yes ] || return 0
  start_wine || return 1
  pack_cached windows main.dll "$WORK/cached.exe" || return 1
  local corpus_dll="Z:${CORPUS//\//\\}\\windows\\main.dll"
  say "measuring the cached mode under Wine ($REPS repetitions, $WARM_RUNS warm runs each)"
  cached_round_windows "$corpus_dll" || return 1
  rm -f "$WORK"/{wcached-first,wcached-warm,wdirect-corpus}.runs
  for rep in $(seq "$REPS"); do cached_round_windows "$corpus_dll" || return 1; done
  clear_wine_cache
  WINDOWS_DONE=yes
}

# ---- Progress while unpacking ---------------------------------------------------------------------

# pack_progress TARGET MAIN_LIBRARY OUTPUT [OPTION]: the corpus (or, with a name ending in "tiny",
# the tiny payload) packed as the other rows pack it, with OPTION.
pack_progress() {
  local tree=$1
  case "$3" in *tiny*) tree=$1-tiny ;; esac
  "$ROOT/build/bin/ombrix-pack" --target "$1" --level "$LEVEL" --threads "$THREADS" ${4:+"$4"} \
    "$CORPUS/$tree" "$2" -o "$3" >/dev/null
}

# timed_on_terminal NAME REP EXECUTABLE: a launch whose standard error is a terminal, made by
# script(1); the tiny payload run the same way takes its cost out again.
timed_on_terminal() {
  clean_tmp launcher
  TMPDIR=$TMP/launcher SHELL=/bin/sh timed "$1" "$WORK/$1.out.$2" -- \
    script -qfec "'$3' stamp" /dev/null </dev/null
  clean_tmp launcher
}

# --progress-only: each target's corpus with and without --progress and the tiny payload,
# interleaved, REPS rounds after a warm-up. The corpus unpacks in less than half a second, so
# nothing is shown for it: its rows are the walk's reports alone. A tree of many small files
# (60,000 on Linux, 4,000 under Wine, where each costs far more) lasts longer, so that the line
# and the window appear; its rows take at most MANY_REPS rounds.
MANY_REPS=10

# make_many TARGET MAIN_LIBRARY FILES PLAIN WITH_PROGRESS: a tree of FILES small files with the
# tiny payload's main library, packed into $WORK/PLAIN and, with --progress, $WORK/WITH_PROGRESS.
make_many() {
  local dir=$WORK/many-$1
  rm -rf "$dir"
  "$BIN/ombrix-bench-corpus" scaling "$dir" "$3" $(($3 / 10 + 1))
  cp "$CORPUS/$1-tiny/$2" "$dir/$2"
  "$ROOT/build/bin/ombrix-pack" --target "$1" --level "$LEVEL" --threads "$THREADS" \
    "$dir" "$2" -o "$WORK/$4" >/dev/null
  "$ROOT/build/bin/ombrix-pack" --target "$1" --level "$LEVEL" --threads "$THREADS" --progress \
    "$dir" "$2" -o "$WORK/$5" >/dev/null
}

progress_round_linux() {
  launch plain "$1" "$WORK/plain"
  launch progress "$1" "$WORK/progress"
  launch tiny "$1" "$WORK/tiny"
  timed_on_terminal plain-tty "$1" "$WORK/plain"
  timed_on_terminal progress-tty "$1" "$WORK/progress"
  timed_on_terminal tiny-tty "$1" "$WORK/tiny"
  [ "$1" -le "$MANY_REPS" ] || return 0
  timed_on_terminal many-tty "$1" "$WORK/many"
  timed_on_terminal many-progress-tty "$1" "$WORK/many-progress"
}

progress_round_windows() {
  local name
  for name in wplain wprogress wtiny; do
    timed "$name" "$WORK/$name.out.$1" -- "$WINE" "$WORK/$name.exe" stamp || return 1
  done
  [ "$1" -le "$MANY_REPS" ] || return 0
  for name in wmany wmany-progress; do
    timed "$name" "$WORK/$name.out.$1" -- "$WINE" "$WORK/$name.exe" stamp || return 1
  done
}

measure_progress_only() {
  say "packing with and without --progress (level $LEVEL, $THREADS threads)"
  pack_progress linux main.so "$WORK/plain"
  pack_progress linux main.so "$WORK/progress" --progress
  pack_progress linux main.so "$WORK/tiny"
  make_many linux main.so 60000 many many-progress
  say "measuring the cost of --progress on Linux ($REPS repetitions)"
  progress_round_linux 0
  rm -f "$WORK"/*.runs
  local rep
  for rep in $(seq "$REPS"); do progress_round_linux "$rep"; done
  [ "$WINDOWS" = yes ] || return 0
  start_wine || return 1
  pack_progress windows main.dll "$WORK/wplain.exe" || return 1
  pack_progress windows main.dll "$WORK/wprogress.exe" --progress || return 1
  pack_progress windows main.dll "$WORK/wtiny.exe" || return 1
  make_many windows main.dll 4000 wmany.exe wmany-progress.exe || return 1
  say "measuring the cost of --progress under Wine ($REPS repetitions)"
  progress_round_windows 0 || return 1
  rm -f "$WORK"/w*.runs
  for rep in $(seq "$REPS"); do progress_round_windows "$rep" || return 1; done
  WINDOWS_DONE=yes
}

pack_linux() {
  timed pack-linux /dev/null -- "$ROOT/build/bin/ombrix-pack" --target linux --level "$LEVEL" \
    --threads "$THREADS" "$CORPUS/linux" main.so -o "$WORK/app"
  timed tar-zstd /dev/null -- bash -c "tar -C '$CORPUS/linux' -cf - . | zstd -q -$LEVEL -T$THREADS -o '$WORK/corpus.tar.zst' -f"
}

measure_linux() {
  say "packing (level $LEVEL, $THREADS threads, $PACK_REPS repetitions)"
  local rep
  for rep in $(seq "$PACK_REPS"); do pack_linux; done
  "$ROOT/build/bin/ombrix-pack" --target linux --level "$LEVEL" --threads "$THREADS" \
    "$CORPUS/linux-tiny" main.so -o "$WORK/tiny" >/dev/null
  pack_cached linux main.so "$WORK/cached"
  frame_window "$WORK/app"
  printf 'PAYLOAD_OFFSET=%s\nPAYLOAD_S=%s\nWINDOW=%s\n' "$PAYLOAD_OFFSET" "$PAYLOAD_S" "$WINDOW" \
    >"$WORK/payload.env"
  local zip=$CORPUS/corpus.zip tarball=$WORK/corpus.tar.zst
  # The writing-only peer: the same files from an uncompressed tar (read from the page cache).
  tar -C "$CORPUS/linux" -cf "$WORK/corpus.tar" .

  say "warming up"
  launch app 0 "$WORK/app"
  launch tiny 0 "$WORK/tiny"
  rm -f "$WORK"/{app,tiny}.runs
  mkdir -p "$TMP/x"
  tar -I zstd -xf "$tarball" -C "$TMP/x"; clean_tmp peer; mkdir -p "$TMP/x"
  unzip -q "$zip" -d "$TMP/x"; clean_tmp peer

  say "measuring Linux ($REPS repetitions)"
  for rep in $(seq "$REPS"); do
    launch app "$rep" "$WORK/app"
    launch tiny "$rep" "$WORK/tiny"
    timed direct "$WORK/direct.out.$rep" -- "$BIN/direct" "$CORPUS/linux-tiny/main.so" stamp
    mkdir -p "$TMP/x"
    timed tar /dev/null -- tar -I zstd -xf "$tarball" -C "$TMP/x"
    clean_tmp peer; mkdir -p "$TMP/x"
    timed unzip /dev/null -- unzip -q "$zip" -d "$TMP/x"
    clean_tmp peer
    mkdir -p "$TMP/x"
    timed write /dev/null -- tar -xf "$WORK/corpus.tar" -C "$TMP/x"
    clean_tmp peer
    timed zstd-d /dev/null -- zstd -d -q -c "$tarball"
    timed decode /dev/null -- "$BIN/ombrix-bench-walk" decode "$WORK/app" "$PAYLOAD_OFFSET" "$TMP"
    "$BIN/ombrix-bench-table" "$WORK/app" "$PAYLOAD_OFFSET" >>"$WORK/table.runs"
    cached_round_linux
  done
  rm -rf "$WORK/cache"

  # One run under GNU time itself, as a check of the peak that wait4 reported.
  clean_tmp launcher
  GNU_TIME_KB=$(TMPDIR=$TMP/launcher /usr/bin/time -v "$WORK/app" 2>&1 >/dev/null |
                sed -n 's/.*Maximum resident set size (kbytes): //p')
  clean_tmp launcher
}

measure_windows() {
  start_wine || return 1
  say "packing for Windows"
  timed pack-windows /dev/null -- "$ROOT/build/bin/ombrix-pack" --target windows --level "$LEVEL" \
    --threads "$THREADS" "$CORPUS/windows" main.dll -o "$WORK/app.exe" || return 1
  "$ROOT/build/bin/ombrix-pack" --target windows --level "$LEVEL" --threads "$THREADS" \
    "$CORPUS/windows-tiny" main.dll -o "$WORK/tiny.exe" >/dev/null || return 1
  pack_cached windows main.dll "$WORK/cached.exe" || return 1
  local dll="Z:${CORPUS//\//\\}\\windows-tiny\\main.dll"
  local corpus_dll="Z:${CORPUS//\//\\}\\windows\\main.dll"
  say "warming up Wine"
  local rep
  for rep in 0; do
    "$BIN/ombrix-bench-timer" /dev/null "$WORK/warm.err" -- "$WINE" "$WORK/app.exe" >/dev/null
    "$BIN/ombrix-bench-timer" /dev/null "$WORK/warm.err" -- "$WINE" "$WORK/tiny.exe" >/dev/null
    "$BIN/ombrix-bench-timer" /dev/null "$WORK/warm.err" -- "$WINE" "$BIN/direct.exe" "$dll" >/dev/null
    "$BIN/ombrix-bench-timer" /dev/null "$WORK/warm.err" -- "$WINE" "$BIN/direct.exe" "$corpus_dll" >/dev/null
  done
  say "measuring Windows under Wine ($REPS repetitions)"
  # The launcher's target directories go to the prefix's temporary directory.
  local before
  before=$(wine_leftovers)
  for rep in $(seq "$REPS"); do
    timed wapp "$WORK/wapp.out.$rep" -- "$WINE" "$WORK/app.exe" stamp || return 1
    timed wtiny "$WORK/wtiny.out.$rep" -- "$WINE" "$WORK/tiny.exe" stamp || return 1
    timed wdirect "$WORK/wdirect.out.$rep" -- "$WINE" "$BIN/direct.exe" "$dll" stamp || return 1
    cached_round_windows "$corpus_dll" || return 1
  done
  clear_wine_cache
  if [ "$(wine_leftovers)" != "$before" ]; then
    say "the Windows launcher left target directories behind: $(comm -13 <(echo "$before") <(wine_leftovers) | tr '\n' ' ')"
    LEFT_BEHIND=yes
  fi
}

wine_leftovers() {
  local d
  for d in "$WINEPREFIX"/drive_c/users/*/AppData/Local/Temp/onefile_*; do
    [ -e "$d" ] && echo "$d"
  done | sort
}

# ---- Other trees -------------------------------------------------------------------------------------

# The desktop libraries of a real application tree, as the release's packages name them: fetched
# (not installed) when the trees are made; a machine that cannot fetch them has no such row.
DESKTOP_PACKAGES="libllvm14 libqt5core5a libqt5gui5 libqt5widgets5 libgtk-3-0 libgtk-3-common libicu72 libtcl8.6 libtk8.6 tcl8.6 tk8.6"

# KEY|LABEL|SOURCE, one a line: the real trees this machine has as installed Debian packages
# (Python's standard library, zoneinfo), a desktop tree made of fetched Debian packages (SOURCE
# debian:PACKAGES), and the scaling pair that differs only in its number of files and directories
# (SOURCE scaling:FILES:DIRECTORIES).
tree_list() {
  local python
  python=$(ls -d /usr/lib/python3.[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
  [ -n "$python" ] && [ -f "$python/os.py" ] && echo "python|Python standard library ($python)|$python"
  [ -d /usr/share/zoneinfo ] && echo "zoneinfo|zoneinfo (/usr/share/zoneinfo)|/usr/share/zoneinfo"
  [ -f "$TREES_DIR/desktop/.unavailable" ] ||
    echo "desktop|desktop libraries (Debian: LLVM, Qt 5, GTK 3, ICU, Tcl/Tk)|debian:$DESKTOP_PACKAGES"
  echo "scale1k|scaling: 1,000 files in 110 directories|scaling:1000:110"
  echo "scale100k|scaling: 100,000 files in 11,000 directories|scaling:100000:11000"
}

# Unpacks the files of the packages (fetched with apt-get download, nothing installed) into DIR.
# Links are left out: an application carries each library once, under the name of its file.
fetch_debian_tree() {
  local dir=$1 packages=$2 staging deb status=0
  staging=$(mktemp -d)
  mkdir -p "$staging/files"
  # shellcheck disable=SC2086
  download() { (cd "$staging" && apt-get download $packages >/dev/null 2>&1); }
  # A fresh machine may not have the package lists yet.
  download || { [ "$(id -u)" -eq 0 ] &&
    DEBIAN_FRONTEND=noninteractive apt-get -y -q update >/dev/null 2>&1 && download; } || status=1
  for deb in "$staging"/*.deb; do
    [ "$status" -eq 0 ] || break
    dpkg-deb -x "$deb" "$staging/files" || status=1
  done
  if [ "$status" -eq 0 ]; then
    cp -r "$staging/files/." "$dir/"
    find "$dir" ! -type f ! -type d -delete
  fi
  rm -rf "$staging"
  return "$status"
}

# Each tree once per target, with the fixture as its main library: a copy of the source with
# links resolved (the packer packs a link to a file as the file; links to nothing are left out).
make_trees() {
  local key
  key=$({ cat "$BENCH_SRC/corpus.cpp" "$BENCH_SRC/fixture.c"; declare -f tree_list; echo "$DESKTOP_PACKAGES"; } |
        sha256sum | cut -c1-12)
  TREES_DIR=$OUT/trees-$key
  if [ ! -f "$TREES_DIR/.complete" ]; then
    rm -rf "$OUT"/trees-*
    local name label source files dirs
    while IFS='|' read -r name label source; do
      say "preparing the tree $label"
      mkdir -p "$TREES_DIR/$name/linux/tree"
      case $source in
        scaling:*)
          IFS=: read -r _ files dirs <<<"$source"
          "$BIN/ombrix-bench-corpus" scaling "$TREES_DIR/$name/linux/tree" "$files" "$dirs" ;;
        debian:*)
          if ! fetch_debian_tree "$TREES_DIR/$name/linux/tree" "${source#debian:}"; then
            say "cannot fetch the packages of the tree $label; it is left out"
            rm -rf "$TREES_DIR/$name"
            mkdir -p "$TREES_DIR/$name"
            : >"$TREES_DIR/$name/.unavailable"
            continue
          fi ;;
        *)
          cp -rL "$source/." "$TREES_DIR/$name/linux/tree/" 2>/dev/null || true
          find "$TREES_DIR/$name/linux/tree" ! -type f ! -type d -delete ;;
      esac
      cp "$BIN/fixture.so" "$TREES_DIR/$name/linux/main.so"
      tar -C "$TREES_DIR/$name/linux" -cf "$TREES_DIR/$name/tree.tar" .
    done < <(tree_list)
    : >"$TREES_DIR/.complete"
  fi
  if [ "$WINDOWS" = yes ]; then
    local name label source
    while IFS='|' read -r name label source; do
      [ -f "$TREES_DIR/$name/windows/main.dll" ] && continue
      rm -rf "$TREES_DIR/$name/windows"
      mkdir -p "$TREES_DIR/$name/windows"
      cp -al "$TREES_DIR/$name/linux/tree" "$TREES_DIR/$name/windows/tree"
      cp "$BIN/fixture.dll" "$TREES_DIR/$name/windows/main.dll"
    done < <(tree_list)
  fi
}

measure_trees() {
  local name label source rep
  while IFS='|' read -r name label source; do
    say "trees: $label"
    "$ROOT/build/bin/ombrix-pack" --target linux --level "$LEVEL" --threads "$THREADS" \
      "$TREES_DIR/$name/linux" main.so -o "$WORK/tree-$name" >/dev/null
    zstd -q -"$LEVEL" -T"$THREADS" -f "$TREES_DIR/$name/tree.tar" -o "$WORK/tree-$name.tar.zst"
    frame_window "$WORK/tree-$name"
    echo "$PAYLOAD_OFFSET $PAYLOAD_S $WINDOW" >"$WORK/tree-$name.frame"
    launch "tree-$name" 0 "$WORK/tree-$name"
    rm -f "$WORK/tree-$name.runs"
    for rep in $(seq "$TREE_REPS"); do
      launch "tree-$name" "$rep" "$WORK/tree-$name"
      launch "tree-tiny-$name" "$rep" "$WORK/tiny"
      mkdir -p "$TMP/x"
      timed "tree-tar-$name" /dev/null -- tar -I zstd -xf "$WORK/tree-$name.tar.zst" -C "$TMP/x"
      clean_tmp peer; mkdir -p "$TMP/x"
      timed "tree-write-$name" /dev/null -- tar -xf "$TREES_DIR/$name/tree.tar" -C "$TMP/x"
      clean_tmp peer
      timed "tree-decode-$name" /dev/null -- "$BIN/ombrix-bench-walk" decode "$WORK/tree-$name" "$PAYLOAD_OFFSET" "$TMP"
    done
  done < <(tree_list)
}

# Under Wine every file costs a few hundred microseconds to make and to remove: the 100,000-file
# tree would take most of the benchmark's time, so Wine gets the trees of up to 20,000 files.
WINE_TREE_MAX_FILES=20000

wine_trees() {
  local name label source
  while IFS='|' read -r name label source; do
    [ "$(find "$TREES_DIR/$name/windows" -type f | wc -l)" -le "$WINE_TREE_MAX_FILES" ] &&
      echo "$name|$label|$source"
  done < <(tree_list)
}

measure_trees_windows() {
  local name label source rep
  while IFS='|' read -r name label source; do
    say "trees under Wine: $label"
    "$ROOT/build/bin/ombrix-pack" --target windows --level "$LEVEL" --threads "$THREADS" \
      "$TREES_DIR/$name/windows" main.dll -o "$WORK/tree-$name.exe" >/dev/null || return 1
    "$BIN/ombrix-bench-timer" /dev/null "$WORK/warm.err" -- "$WINE" "$WORK/tree-$name.exe" >/dev/null
    for rep in $(seq "$TREE_REPS"); do
      timed "wtree-$name" "$WORK/wtree-$name.out.$rep" -- "$WINE" "$WORK/tree-$name.exe" stamp || return 1
      timed "wtree-tiny-$name" "$WORK/wtree-tiny-$name.out.$rep" -- "$WINE" "$WORK/tiny.exe" stamp || return 1
    done
  done < <(wine_trees)
}

# ---- Which directories a process runs from -------------------------------------------------------

# The sweep's check before it removes anything, with no directory in use (every process is
# read) and 300 sleeping processes of the user: once started before the directories were made, as
# a session's processes are older than a killed run's directory (their program and working
# directory are read), once after them, the worst case (everything is read). Run as root, it runs
# as nobody: root's own processes (the kernel's threads, every service) are not the user's 300.
# On the CPUs the run has (the check reads the processes on up to 8 threads), two and one.
measure_in_use() {
  local work as=()
  work=$(mktemp -d "$OUT/in-use.XXXXXX")
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$work"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  local cpus order
  cpus=$(taskset -cp $$ | sed 's/.*: //')
  # The first two and the first one of the CPUs this run may use.
  IN_USE_TWO=$(cpu_list_head "$cpus" 2)
  for order in older newer; do
    "${as[@]}" "$BIN/ombrix-bench-in-use" "$work" 300 16 "$order" >"$WORK/in-use.all.$order" ||
      return 1
    taskset -c "$IN_USE_TWO" "${as[@]}" "$BIN/ombrix-bench-in-use" "$work" 300 16 "$order" \
      >"$WORK/in-use.two.$order" || return 1
    taskset -c "$(cpu_list_head "$cpus" 1)" "${as[@]}" "$BIN/ombrix-bench-in-use" "$work" 300 16 \
      "$order" >"$WORK/in-use.one.$order" || return 1
  done
  rmdir "$work"
}

# cpu_list_head LIST N: the first N CPUs of a taskset list ("0-3,8"), comma-separated.
cpu_list_head() {
  tr ',' '\n' <<<"$1" | awk -F- -v n="$2" '
    { last = NF > 1 ? $2 : $1; for (c = $1; c <= last && taken < n; c++) { out = out (taken ? "," : "") c; taken++ } }
    END { print out }'
}

in_use_row() {
  local line median min max processes
  line=$(cat "$WORK/in-use.$1")
  median=$(sed -n 's/.*check_ns=\([0-9]*\).*/\1/p' <<<"$line")
  min=$(sed -n 's/.*min_ns=\([0-9]*\).*/\1/p' <<<"$line")
  max=$(sed -n 's/.*max_ns=\([0-9]*\).*/\1/p' <<<"$line")
  processes=$(sed -n 's/.*user_processes=\([0-9]*\).*/\1/p' <<<"$line")
  echo "| $2 | $(ms "$(us "$median")") ms | $(ms "$(us "$min")")–$(ms "$(us "$max")") ms | $3 | $processes processes of the user read, 101 checks |"
}

report_in_use() {
  echo
  echo "### Which directories a process runs from (Linux)"
  echo
  echo "A sweep asks it once for all the directories it would remove: 16 directories nobody uses," \
       "so that every process of the user is read, with 300 sleeping processes running. Processes" \
       "started before the directories were made (a session's processes and a killed run's" \
       "directory) are read for their program and working directory; those started after them" \
       "(the worst case) for their mappings and descriptors too."
  echo
  echo "| Check | Median | Min–max | Goal | Note |"
  echo "|---|---|---|---|---|"
  in_use_row all.older "16 directories, 300 older processes, $(nproc) CPUs (up to 8 threads)" "< 5 ms"
  in_use_row two.older "16 directories, 300 older processes, two CPUs (two threads)" "< 5 ms"
  in_use_row one.older "16 directories, 300 older processes, one CPU (one thread)" "< 5 ms"
  in_use_row all.newer "16 directories, 300 newer processes, $(nproc) CPUs (up to 8 threads)" "-"
  in_use_row two.newer "16 directories, 300 newer processes, two CPUs (two threads)" "-"
  in_use_row one.newer "16 directories, 300 newer processes, one CPU (one thread)" "-"
}

# ---- Report ----------------------------------------------------------------------------------------

ms() { awk -v v="$1" 'BEGIN { printf (v >= 100000 || v <= -100000 ? "%.0f" : "%.1f"), v / 1000 }'; }
mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1024 }'; }
us() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1000 }'; }  # nanoseconds as microseconds
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
thousands() { echo "$1" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta'; }
first() { echo "${1%% *}"; }
lowest() { local rest=${1#* }; echo "${rest%% *}"; }

# row LABEL "median min max" [NOTE]
row() {
  local label=$1 median min max
  read -r median min max <<<"$2"
  echo "| $label | $(ms "$median") ms | $(ms "$min")–$(ms "$max") | ${3:-} |"
}

# cached_rows FIRST WARM DIRECT_CORPUS: the cached mode's rows, the warm run beside an ordinary
# executable that loads the same (the corpus's) library.
cached_rows() {
  local s_first s_warm s_corpus direct
  s_first=$(field "$1" wall_us | stats)
  s_warm=$(field "$2" wall_us | stats)
  s_corpus=$(field "$3" wall_us | stats)
  direct=$(first "$s_corpus")
  row "cached mode, first run" "$s_first" "unpack into the cache folder, publish, run; nothing removed"
  row "cached mode, warm run" "$s_warm" \
      "one process, one identity check per file, no unpacking: $(ms "$(awk -v a="$(first "$s_warm")" -v b="$direct" 'BEGIN { print a - b }')") ms more than the ordinary executable below ($(ratio "$(first "$s_warm")" "$direct") times); $WARM_RUNS per repetition"
  row "ordinary executable loading the corpus's library" "$s_corpus" \
      "what the warm run is compared with: the same library, run right after each warm run"
}

# cached_ratio_rows WARM DIRECT_CORPUS RATIO_GOAL DIFFERENCE_GOAL [COLUMNS]: the warm run against
# the ordinary executable loading the same library, as a ratio and as a difference, of the
# medians and of the minima. With COLUMNS 3 (a table without a target column) a goal follows
# its row's label.
cached_ratio_rows() {
  local s_warm s_corpus ratio_label difference_label median_difference min_difference
  s_warm=$(field "$1" wall_us | stats)
  s_corpus=$(field "$2" wall_us | stats)
  ratio_label="cached mode, warm run / ordinary executable loading the corpus's library"
  difference_label="cached mode, warm run − ordinary executable loading the corpus's library"
  median_difference=$(awk -v a="$(first "$s_warm")" -v b="$(first "$s_corpus")" 'BEGIN { print a - b }')
  min_difference=$(awk -v a="$(lowest "$s_warm")" -v b="$(lowest "$s_corpus")" 'BEGIN { print a - b }')
  if [ "${5:-4}" = 3 ]; then
    [ -z "$3" ] || ratio_label="$ratio_label (goal $3)"
    [ -z "$4" ] || difference_label="$difference_label (goal $4)"
    ratio_row "$ratio_label" "$s_warm" "$s_corpus" | sed 's/ |  |$/ |/'
    echo "| $difference_label | **$(ms "$median_difference") ms** | $(ms "$min_difference") ms |"
  else
    ratio_row "$ratio_label" "$s_warm" "$s_corpus" "$3"
    echo "| $difference_label | **$(ms "$median_difference") ms** | $(ms "$min_difference") ms | $4 |"
  fi
}

# ratio_row LABEL "stats A" "stats B" [TARGET]: A/B of the medians and of the minima.
ratio_row() {
  echo "| $1 | **$(ratio "$(first "$2")" "$(first "$3")")** | $(ratio "$(lowest "$2")" "$(lowest "$3")") | ${4:-} |"
}

machine() {
  local cpu mem os fs cpus
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
  os=$(. /etc/os-release && echo "$PRETTY_NAME")
  fs=$(stat -f -c %T "$OUT")
  cpus="$(nproc) of $(nproc --all) CPUs"
  echo "Machine: $cpus ($cpu), $mem, Linux $(uname -r), $os; scratch file system $fs" \
       "(\`build/bench/tmp\`), load average before the run $LOAD_BEFORE. $REPS repetitions" \
       "(packing: $PACK_REPS), tools interleaved; median and min–max."
  echo "Tools: $(zstd --version | sed 's/^\*\** *//; s/ *\*\**$//; s/, by .*//'), $(tar --version | head -1)," \
       "$(unzip -v | head -1 | sed 's/ of .*//; s/,.*//'), $(zip -v | sed -n 2p | sed 's/This is //; s/ (.*//')."
}

# Per repetition: time to the entry (stamp minus start), then the time after it; the tiny
# payload's medians of both are subtracted from the large payload's, run by run.
split_runs() {
  local big=$1 tiny=$2 tte_tiny after_tiny
  time_to_entry "$big" >"$WORK/$big.tte"
  time_to_entry "$tiny" >"$WORK/$tiny.tte"
  paste <(field "$big" wall_us) "$WORK/$big.tte" | awk '{ print $1 - $2 }' >"$WORK/$big.after"
  paste <(field "$tiny" wall_us) "$WORK/$tiny.tte" | awk '{ print $1 - $2 }' >"$WORK/$tiny.after"
  tte_tiny=$(median_of <"$WORK/$tiny.tte")
  after_tiny=$(median_of <"$WORK/$tiny.after")
  awk -v t="$tte_tiny" '{ print $1 - t }' "$WORK/$big.tte" >"$WORK/$big.unpack"
  awk -v t="$after_tiny" '{ print $1 - t }' "$WORK/$big.after" >"$WORK/$big.removal"
}

# stamp_field NAME KEY: a value the fixture printed, over all repetitions of NAME.
stamp_field() {
  local f
  for f in "$WORK/$1".out.[1-9]*; do sed -n "s/.*\\b$2=\\([-0-9]*\\).*/\\1/p" "$f"; done
}

report_linux() {
  local size_tar size_exe size_tiny size_zip
  size_exe=$(stat -c %s "$WORK/app")
  size_tiny=$(stat -c %s "$WORK/tiny")
  size_tar=$(stat -c %s "$WORK/corpus.tar.zst")
  size_zip=$(stat -c %s "$CORPUS/corpus.zip")
  split_runs app tiny

  local s_app s_unpack s_removal s_tar s_unzip s_zd s_dec s_tiny s_direct s_pack s_tarz
  s_app=$(field app wall_us | stats)
  s_unpack=$(stats <"$WORK/app.unpack")
  s_removal=$(stats <"$WORK/app.removal")
  s_tar=$(field tar wall_us | stats)
  s_unzip=$(field unzip wall_us | stats)
  s_zd=$(field zstd-d wall_us | stats)
  s_dec=$(field decode wall_us | stats)
  local s_write s_floor
  s_write=$(field write wall_us | stats)
  s_floor=$(stats_max decode write)
  s_tiny=$(field tiny wall_us | stats)
  s_direct=$(field direct wall_us | stats)
  s_pack=$(field pack-linux wall_us | stats)
  # The table check, in nanoseconds, against the unpacking in microseconds.
  local s_table table_bytes table_share
  s_table=$(field table check_ns | stats)
  table_bytes=$(field table table_bytes | head -n 1)
  table_share=$(awk -v c="$(first "$s_table")" -v u="$(first "$s_unpack")" \
                'BEGIN { if (u <= 0) print "-"; else printf "%.3f %%", c / 10 / u }')
  s_tarz=$(field tar-zstd wall_us | stats)

  local s_rss own_peak own_file target_kb
  s_rss=$(field app maxrss_kb | stats)
  own_peak=$(stamp_field app launcher_peak_kb | median_of)
  own_file=$(stamp_field app launcher_file_kb | median_of)
  target_kb=$(((WINDOW + 16 * 1048576) / 1024))

  echo
  echo "### Linux x86-64 (native)"
  echo
  machine
  echo "Corpus: $(thousands "$CORPUS_FILES") files in $CORPUS_DIRS directories," \
       "$(thousands "$CORPUS_BYTES") bytes (main library $(thousands "$MAIN_SIZE") bytes);" \
       "zstd level $LEVEL, $THREADS threads: payload stream $(thousands "$PAYLOAD_S") bytes" \
       "($(ratio "$CORPUS_BYTES" "$PAYLOAD_S"):1), frame window $(mib $((WINDOW / 1024))) MiB."
  echo
  echo "| Ratio (lower is better for the single file) | Medians | Minima | Target |"
  echo "|---|---|---|---|"
  ratio_row "unpacking / \`tar -I zstd -xf\`" "$s_unpack" "$s_tar" "≤ 1.10"
  ratio_row "unpacking / \`unzip\` (deflate zip)" "$s_unpack" "$s_unzip"
  ratio_row "unpacking / \`zstd -d\` to /dev/null" "$s_unpack" "$s_zd"
  ratio_row "unpacking / in-memory decoding of the same frame (libzstd of the launcher's release)" "$s_unpack" "$s_dec"
  ratio_row "unpacking / max(decoding, writing only), run by run" "$s_unpack" "$s_floor" "≤ 1.10"
  echo "| peak memory / (frame window + 16 MiB) | **$(ratio "$(first "$s_rss")" "$target_kb")** | $(ratio "$(lowest "$s_rss")" "$target_kb") | ≤ 1.00 ($(mib "$target_kb") MiB) |"
  ratio_row "tiny payload, whole run / ordinary executable" "$s_tiny" "$s_direct"
  ratio_row "packer / \`tar -cf - \\| zstd -$LEVEL -T$THREADS\`" "$s_pack" "$s_tarz"
  echo "| payload stream size / \`.tar.zst\` size | $(ratio "$PAYLOAD_S" "$size_tar") | | |"
  echo "| entry table check / unpacking | **$table_share** | | < 1 % |"
  cached_ratio_rows cached-warm direct-corpus "" "≤ +2 ms"
  echo
  echo "| Measurement | Median | Min–max | Note |"
  echo "|---|---|---|---|"
  row "single file: whole run" "$s_app" "unpack, start the hosting instance, run, remove"
  row "– unpacking" "$s_unpack" "time to the entry minus the tiny payload's"
  row "– removal of the target directory" "$s_removal" "time after the entry minus the tiny payload's"
  row "\`tar -I zstd -xf\` of the .tar.zst" "$s_tar"
  row "\`unzip -q\` of the deflate zip" "$s_unzip" "zip of $(thousands "$size_zip") bytes, level 6"
  row "\`zstd -d -c\` of the .tar.zst to /dev/null" "$s_zd"
  row "decoding the payload frame in memory" "$s_dec" "same calls and buffer as the launcher, no files"
  row "writing only: \`tar -xf\` of the uncompressed tar" "$s_write" "the same files from the page cache, nothing to decode"
  local t_median t_min t_max
  read -r t_median t_min t_max <<<"$s_table"
  echo "| entry table check | $(us "$t_median") µs | $(us "$t_min")–$(us "$t_max") | SHA-256 of the header and the $(thousands "$table_bytes")-byte table, before anything is written; median of 101 checks per run |"
  row "tiny payload: whole run" "$s_tiny" "only the fixture library in the payload"
  row "ordinary executable loading the same library" "$s_direct" \
      "launcher's own cost: $(ms "$(awk -v a="$(first "$s_tiny")" -v b="$(first "$s_direct")" 'BEGIN { print a - b }')") ms"
  cached_rows cached-first cached-warm direct-corpus
  row "packer: \`ombrix-pack\`" "$s_pack" \
      "executable $(thousands "$size_exe") bytes; with the tiny payload $(thousands "$size_tiny")"
  row "\`tar -cf - \\| zstd -$LEVEL -T$THREADS\`" "$s_tarz" "$(thousands "$size_tar") bytes"
  local rss rss_min rss_max
  read -r rss rss_min rss_max <<<"$s_rss"
  echo "| peak memory (max RSS, wait4) | $(mib "$rss") MiB | $(mib "$rss_min")–$(mib "$rss_max") | launcher instance alone $(mib "$own_peak") MiB, of which still mapped from its own file at the end $(mib "$own_file") MiB; hosting instance $(mib "$(stamp_field app peak_kb | median_of)") MiB; GNU time -v: $(mib "${GNU_TIME_KB:-0}") MiB |"
}

report_windows() {
  split_runs wapp wtiny
  local s_app s_unpack s_removal s_tiny s_direct s_pack s_tar s_unzip s_zd s_dec s_rss
  s_app=$(field wapp wall_us | stats)
  s_unpack=$(stats <"$WORK/wapp.unpack")
  s_removal=$(stats <"$WORK/wapp.removal")
  s_tiny=$(field wtiny wall_us | stats)
  s_direct=$(field wdirect wall_us | stats)
  s_pack=$(field pack-windows wall_us | stats)
  s_tar=$(field tar wall_us | stats)
  s_unzip=$(field unzip wall_us | stats)
  s_zd=$(field zstd-d wall_us | stats)
  s_dec=$(field decode wall_us | stats)
  s_rss=$(field wapp maxrss_kb | stats)
  local wine_version
  wine_version=$("$WINE" --version 2>/dev/null || echo Wine)
  echo
  echo "### Windows x86-64 under Wine ($wine_version) — not a Windows machine"
  echo
  echo "Same machine, corpus and repetitions; launcher, fixture DLL and the ordinary executable are" \
       "mingw-w64 builds run by Wine, the peers are the native Linux runs above. The target" \
       "directory lies in the temporary directory of the benchmark's own Wine prefix" \
       "(\`build/bench/wine-prefix\`), on the same file system."
  echo
  echo "| Ratio | Medians | Minima |"
  echo "|---|---|---|"
  ratio_row "unpacking / native \`tar -I zstd -xf\`" "$s_unpack" "$s_tar" | sed 's/ |$//'
  ratio_row "unpacking / native \`unzip\`" "$s_unpack" "$s_unzip" | sed 's/ |$//'
  ratio_row "unpacking / native \`zstd -d\`" "$s_unpack" "$s_zd" | sed 's/ |$//'
  ratio_row "unpacking / native in-memory decoding" "$s_unpack" "$s_dec" | sed 's/ |$//'
  ratio_row "tiny payload, whole run / ordinary executable (both under Wine)" "$s_tiny" "$s_direct" | sed 's/ |$//'
  cached_ratio_rows wcached-warm wdirect-corpus "≤ 1.30" "" 3
  echo
  echo "| Measurement (under Wine) | Median | Min–max | Note |"
  echo "|---|---|---|---|"
  row "single file: whole run" "$s_app"
  row "– unpacking" "$s_unpack" "time to the entry minus the tiny payload's"
  row "– removal of the target directory" "$s_removal" "time after the entry minus the tiny payload's"
  row "tiny payload: whole run" "$s_tiny"
  row "ordinary executable loading the same DLL" "$s_direct" \
      "launcher's own cost: $(ms "$(awk -v a="$(first "$s_tiny")" -v b="$(first "$s_direct")" 'BEGIN { print a - b }')") ms"
  cached_rows wcached-first wcached-warm wdirect-corpus
  row "packer: \`ombrix-pack --target windows\` (one run)" "$s_pack" \
      "executable $(thousands "$(stat -c %s "$WORK/app.exe")") bytes"
  local rss rss_min rss_max
  read -r rss rss_min rss_max <<<"$s_rss"
  echo "| peak memory (max RSS of the launcher's Wine process) | $(mib "$rss") MiB | $(mib "$rss_min")–$(mib "$rss_max") | includes Wine's own libraries; hosting instance's peak working set $(mib "$(stamp_field wapp peak_kb | median_of)") MiB |"
}

# --cached-only: the cached rows of both tables, each target's warm run against its own ordinary
# executable.
report_cached_only() {
  echo "## Benchmarks: the cached mode"
  echo
  machine
  echo "Corpus: $(thousands "$CORPUS_FILES") files in $CORPUS_DIRS directories," \
       "$(thousands "$CORPUS_BYTES") bytes; zstd level $LEVEL; $WARM_RUNS warm runs per repetition."
  echo
  cached_only_section "Linux x86-64 (native)" "Measurement" cached-first cached-warm \
    direct-corpus "" "≤ +2 ms"
  [ "$WINDOWS_DONE" = yes ] || return 0
  echo
  cached_only_section \
    "Windows x86-64 under Wine ($("$WINE" --version 2>/dev/null || echo Wine)) — not a Windows machine" \
    "Measurement (under Wine)" wcached-first wcached-warm wdirect-corpus "≤ 1.30" ""
}

# progress_rows WITHOUT WITH TINY LABEL NOTE: the unpacking without and with --progress (each the
# time to the entry minus the tiny payload's), and the difference as a share of the unpacking.
progress_rows() {
  split_runs "$1" "$3"
  split_runs "$2" "$3"
  local s_without s_with
  s_without=$(stats <"$WORK/$1.unpack")
  s_with=$(stats <"$WORK/$2.unpack")
  row "unpacking without --progress$4" "$s_without"
  row "unpacking with --progress$4" "$s_with" "$5"
  echo "| cost of --progress$4 | **$(awk -v a="$(first "$s_with")" -v b="$(first "$s_without")" 'BEGIN { printf "%+.1f %%", 100 * (a - b) / b }')** | minima $(awk -v a="$(lowest "$s_with")" -v b="$(lowest "$s_without")" 'BEGIN { printf "%+.1f %%", 100 * (a - b) / b }') | goal under 1 % |"
}

report_progress_only() {
  echo "## Benchmarks: the cost of --progress"
  echo
  machine
  echo "Corpus: $(thousands "$CORPUS_FILES") files in $CORPUS_DIRS directories," \
       "$(thousands "$CORPUS_BYTES") bytes; zstd level $LEVEL. Unpacking: the time to the" \
       "application's entry minus the same for the tiny payload (run the same way), median" \
       "of its runs. The corpus unpacks in less than half a second: nothing is shown, the" \
       "walk's reports are all its rows measure. The small files' trees ($MANY_REPS" \
       "repetitions) last long enough for the line and the window to appear."
  echo
  echo "### Linux x86-64 (native)"
  echo
  echo "| Measurement | Median | Min–max | Note |"
  echo "|---|---|---|---|"
  progress_rows plain progress tiny ", corpus, standard error a file" ""
  progress_rows plain-tty progress-tty tiny-tty ", corpus, standard error a terminal" \
    "run through script(1), as the tiny payload is"
  progress_rows many-tty many-progress-tty tiny-tty ", 60,000 small files, standard error a terminal" \
    "the line shown and erased"
  [ "$WINDOWS_DONE" = yes ] || return 0
  echo
  echo "### Windows x86-64 under Wine ($("$WINE" --version 2>/dev/null || echo Wine)) — not a Windows machine"
  echo
  echo "| Measurement (under Wine) | Median | Min–max | Note |"
  echo "|---|---|---|---|"
  progress_rows wplain wprogress wtiny ", corpus, GUI program" \
    "shorter than the delay: no thread, no window"
  progress_rows wmany wmany-progress wtiny ", 4,000 small files, GUI program" \
    "the window shown (no display: Wine's null driver)"
}

# cached_only_section TITLE MEASUREMENT_HEADING FIRST WARM DIRECT RATIO_GOAL DIFFERENCE_GOAL: one
# target's two cached-mode tables.
cached_only_section() {
  echo "### $1"
  echo
  echo "| Ratio | Medians | Minima | Goal |"
  echo "|---|---|---|---|"
  cached_ratio_rows "$4" "$5" "$6" "$7"
  echo
  echo "| $2 | Median | Min–max | Note |"
  echo "|---|---|---|---|"
  cached_rows "$3" "$4" "$5"
}

# stats_max A B: per repetition the larger of two runs' times, as "median min max".
stats_max() {
  paste <(field "$1" wall_us) <(field "$2" wall_us) | awk '{ print ($1 > $2 ? $1 : $2) }' | stats
}

# per_file_us "stats" FILES: the median as microseconds per file.
per_file_us() { awk -v v="$(first "$1")" -v n="$2" 'BEGIN { printf "%.1f", v / n }'; }

report_trees() {
  local name label source files dirs bytes s_unpack s_tar s_write s_dec s_floor s_rss s_removal
  local offset stream window target_kb
  echo
  echo "### Other trees (Linux x86-64, native)"
  echo
  echo "Each tree packed at level $LEVEL with the fixture library as its main library, $TREE_REPS" \
       "repetitions. *Writing only* is \`tar -xf\` of the same tree as an uncompressed tar" \
       "(from the page cache), *decoding* the payload frame in memory with the launcher's" \
       "buffer; the floor is the larger of the two, run by run."
  echo
  echo "| Tree | Files | Directories | Unpacking | / \`tar -I zstd -xf\` (target ≤ 0.80) | / max(decoding, writing only) (target ≤ 1.10) | Per file | Peak memory / (window + 16 MiB) | Removal |"
  echo "|---|---|---|---|---|---|---|---|---|"
  while IFS='|' read -r name label source; do
    files=$(find "$TREES_DIR/$name/linux" -type f | wc -l)
    dirs=$(find "$TREES_DIR/$name/linux" -mindepth 1 -type d | wc -l)
    split_runs "tree-$name" "tree-tiny-$name"
    s_unpack=$(stats <"$WORK/tree-$name.unpack")
    s_removal=$(stats <"$WORK/tree-$name.removal")
    s_tar=$(field "tree-tar-$name" wall_us | stats)
    s_floor=$(stats_max "tree-decode-$name" "tree-write-$name")
    s_rss=$(field "tree-$name" maxrss_kb | stats)
    read -r offset stream window <"$WORK/tree-$name.frame"
    target_kb=$(((window + 16 * 1048576) / 1024))
    echo "$name $files $(first "$s_unpack")" >>"$WORK/tree-per-file"
    echo "| $label | $(thousands "$files") | $(thousands "$dirs") | $(ms "$(first "$s_unpack")") ms (min $(ms "$(lowest "$s_unpack")")) |" \
         "**$(ratio "$(first "$s_unpack")" "$(first "$s_tar")")** (min $(ratio "$(lowest "$s_unpack")" "$(lowest "$s_tar")")) |" \
         "**$(ratio "$(first "$s_unpack")" "$(first "$s_floor")")** (min $(ratio "$(lowest "$s_unpack")" "$(lowest "$s_floor")")) |" \
         "$(per_file_us "$s_unpack" "$files") µs | $(ratio "$(first "$s_rss")" "$target_kb") | $(ms "$(first "$s_removal")") ms |"
  done < <(tree_list)
  local small large
  small=$(awk '$1 == "scale1k" { printf "%.3f", $3 / $2 }' "$WORK/tree-per-file")
  large=$(awk '$1 == "scale100k" { printf "%.3f", $3 / $2 }' "$WORK/tree-per-file")
  echo
  echo "Cost per file at 100,000 files / at 1,000 (medians; target ≤ 1.20): **$(ratio "$large" "$small")**."
}

report_trees_windows() {
  local name label source files s_unpack s_removal
  echo
  echo "### Other trees under Wine (Windows x86-64 launcher) — Wine's figures, not a Windows machine"
  echo
  echo "| Tree | Files | Unpacking | Per file | Removal | Per file |"
  echo "|---|---|---|---|---|---|"
  while IFS='|' read -r name label source; do
    files=$(find "$TREES_DIR/$name/windows" -type f | wc -l)
    split_runs "wtree-$name" "wtree-tiny-$name"
    s_unpack=$(stats <"$WORK/wtree-$name.unpack")
    s_removal=$(stats <"$WORK/wtree-$name.removal")
    echo "| $label | $(thousands "$files") | $(ms "$(first "$s_unpack")") ms (min $(ms "$(lowest "$s_unpack")")) | $(per_file_us "$s_unpack" "$files") µs |" \
         "$(ms "$(first "$s_removal")") ms (min $(ms "$(lowest "$s_removal")")) | $(per_file_us "$s_removal" "$files") µs |"
  done < <(wine_trees)
  echo
  echo "Trees of more than $(thousands "$WINE_TREE_MAX_FILES") files are not run under Wine (time)."
}

# ---- Main --------------------------------------------------------------------------------------------

ensure_packages
# The in-use check is the launcher's own code, built with the helpers.
if [ "$IN_USE_ONLY" = yes ]; then WINDOWS=no; else build_project; fi
if [ "$WINDOWS" = yes ] && [ ! -f "$ROOT/build/lib/ombrix/windows/launcher.exe" ]; then
  say "no Windows launcher image; measuring Linux only"
  WINDOWS=no
fi
build_helpers
if [ -n "$CPUS" ]; then taskset -cp "$CPUS" $$ >/dev/null; fi
THREADS=${THREADS:-$(nproc)}
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -z "$LEVEL" ] && [ "$IN_USE_ONLY" = no ]; then
  LEVEL=$("$ROOT/build/bin/ombrix-pack" --help | sed -n 's/.*(default: \(-\{0,1\}[0-9]*\)).*/\1/p' | head -1)
fi
if [ "$IN_USE_ONLY" = yes ]; then
  mkdir -p "$WORK"
  measure_in_use || { say "the in-use measurement failed"; exit 1; }
  REPORT=$OUT/report-in-use.md
  { echo "## Benchmarks: the in-use check"; report_in_use; } | tee "$REPORT"
  say "report written to $REPORT"
  exit 0
fi
make_corpus
if [ "$TREES" = yes ]; then make_trees; fi
rm -rf "$WORK" "$TMP"
mkdir -p "$WORK" "$TMP/launcher"
if [ "$CACHED_ONLY" = yes ]; then
  WINDOWS_DONE=no
  measure_cached_only || say "the Windows measurement failed; see $WORK/*.err"
  REPORT=$OUT/report-cached.md
  report_cached_only | tee "$REPORT"
  say "report written to $REPORT"
  exit 0
fi
if [ "$PROGRESS_ONLY" = yes ]; then
  WINDOWS_DONE=no
  measure_progress_only || say "the Windows measurement failed; see $WORK/*.err"
  REPORT=$OUT/report-progress.md
  report_progress_only | tee "$REPORT"
  say "report written to $REPORT"
  exit 0
fi
measure_linux
IN_USE_DONE=no
if measure_in_use; then IN_USE_DONE=yes; else say "the in-use measurement failed"; fi
if [ "$TREES" = yes ]; then
  # The corpus's frame, for its own report.
  saved_frame=("$PAYLOAD_OFFSET" "$PAYLOAD_S" "$WINDOW")
  measure_trees
  PAYLOAD_OFFSET=${saved_frame[0]} PAYLOAD_S=${saved_frame[1]} WINDOW=${saved_frame[2]}
fi
WINDOWS_DONE=no
if [ "$WINDOWS" = yes ]; then
  if measure_windows; then WINDOWS_DONE=yes; else say "the Windows measurement failed; see $WORK/*.err"; fi
  if [ "$WINDOWS_DONE" = yes ] && [ "$TREES" = yes ]; then
    measure_trees_windows || { say "the Windows tree measurement failed; see $WORK/*.err"; TREES_WINDOWS_FAILED=yes; }
  fi
fi
clean_tmp peer

REPORT=$OUT/report.md
{
  echo "## Benchmarks"
  report_linux
  if [ "$IN_USE_DONE" = yes ]; then report_in_use; fi
  if [ "$TREES" = yes ]; then report_trees; fi
  if [ "$WINDOWS_DONE" = yes ]; then report_windows; fi
  if [ "$WINDOWS_DONE" = yes ] && [ "$TREES" = yes ] && [ "${TREES_WINDOWS_FAILED:-no}" = no ]; then
    report_trees_windows
  fi
  if [ "${LEFT_BEHIND:-no}" = yes ]; then
    echo
    echo "Note: a launcher left its target directory behind (see the messages above)."
  fi
} | tee "$REPORT"
say "report written to $REPORT"
if [ "$PROFILE" = yes ]; then bash "$BENCH_SRC/profile.sh"; fi
