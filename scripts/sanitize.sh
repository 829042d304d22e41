#!/usr/bin/env bash
# Sanitizer runs of the Linux side, each in a build tree of its own:
#
#   build/sanitize         AddressSanitizer + UndefinedBehaviorSanitizer on everything it builds:
#                          the unit tests, the fault sweep and (with clang) the payload fuzzer on
#                          the fake platform; the launcher archive and the packer, which packs the
#                          normal tree's fixture payloads again into build/sanitize/apps; the
#                          normal tree's Linux integration tests then run those applications.
#   build/sanitize-thread  ThreadSanitizer on the unit tests that race cleanup and on the walk's
#                          (each also with a second thread decoding, and with several threads
#                          writing), and on the launcher
#                          archive and packer, whose applications run the Linux integration tests
#                          once more (the real signal thread against the main thread).
#
# The compiler is clang when it has the sanitizers, else gcc. It is called through a small
# wrapper (build/sanitize*/tools/c++) that adds the sanitizer options to every compile and link,
# so that the packer of the tree, which links executables with the compiler it was built with,
# links the sanitized launcher archive correctly too. Only the targets needed are built.
#
# Needs the normal tree built first (scripts/build.sh): its fixture payloads and its integration
# test program are reused. Run by scripts/test.sh after the main suite.
#
#   scripts/sanitize.sh                 build what is needed and run everything
#   scripts/sanitize.sh --fuzzer-only   only build the payload fuzzer and the packer (scripts/fuzz.sh)
set -euo pipefail
fuzzer_only=no
if [ "${1:-}" = --fuzzer-only ]; then fuzzer_only=yes; fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${OMBRIX_JOBS:-$(nproc)}
NATIVE=$ROOT/build/native
ASAN_TREE=$ROOT/build/sanitize
TSAN_TREE=$ROOT/build/sanitize-thread
HARDENING=$ROOT/tests/hardening

if [ "$fuzzer_only" = no ] && [ ! -x "$NATIVE/tests/integration/ombrix_integration_tests" ]; then
  echo "sanitize.sh: build the normal tree first (scripts/build.sh)" >&2
  exit 1
fi

# clang when it links sanitized programs here, else gcc; OMBRIX_SANITIZE_COMPILER=gcc|clang chooses.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' >"$probe/probe.cpp"
links_sanitized() {
  "$1" -fsanitize=address,undefined "$probe/probe.cpp" -o "$probe/a" 2>/dev/null &&
    "$1" -fsanitize=thread "$probe/probe.cpp" -o "$probe/t" 2>/dev/null
}
choice=${OMBRIX_SANITIZE_COMPILER:-}
if [ "$choice" != gcc ] && command -v clang++ >/dev/null && links_sanitized clang++; then
  cxx=$(command -v clang++) cc=$(command -v clang)
elif [ "$choice" != clang ] && command -v g++ >/dev/null && links_sanitized g++; then
  cxx=$(command -v g++) cc=$(command -v gcc)
else
  echo "sanitize.sh: no compiler here links programs with the address and thread sanitizers" >&2
  exit 1
fi

# One word for a POSIX shell, in single quotes, whatever it holds.
sh_word() {
  local quote="'\\''"
  printf "'%s'" "${1//\'/$quote}"
}

# The wrapper script: the compiler with the sanitizer options, then the caller's arguments.
write_wrapper() {
  local file=$1 compiler=$2 word
  shift 2
  {
    echo '#!/bin/sh'
    printf 'exec %s' "$(sh_word "$compiler")"
    for word in "$@"; do printf ' %s' "$(sh_word "$word")"; done
    printf ' "$@"\n'
  } >"$file"
  chmod +x "$file"
}

# tree sanitizer-options...: writes the wrappers and configures the tree.
configure() {
  local tree=$1 sanitizer=$2
  shift 2
  # A tree made with another compiler starts afresh: its cache names that compiler's features.
  if [ -f "$tree/tools/compiler" ] && [ "$(cat "$tree/tools/compiler")" != "$cxx" ]; then rm -rf "$tree"; fi
  # So does one made with another generator, which cmake would refuse.
  if [ -n "${CMAKE_GENERATOR:-}" ] && [ -f "$tree/CMakeCache.txt" ] &&
     ! grep -qxF "CMAKE_GENERATOR:INTERNAL=$CMAKE_GENERATOR" "$tree/CMakeCache.txt"; then rm -rf "$tree"; fi
  mkdir -p "$tree/tools"
  echo "$cxx" >"$tree/tools/compiler"
  write_wrapper "$tree/tools/c++" "$cxx" "$@"
  write_wrapper "$tree/tools/cc" "$cc" "$@"
  # Configured on every run, also a tree kept from before: a build tool that has not seen a newly
  # added target would not know its name.
  cmake -S "$ROOT" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    -DCMAKE_CXX_COMPILER="$tree/tools/c++" -DCMAKE_C_COMPILER="$tree/tools/cc" \
    -DOMBRIX_OUTPUT_DIR="$tree/out" -DOMBRIX_HARDENING_SANITIZER="$sanitizer" \
    >"$tree.configure.log" 2>&1 || {
    cat "$tree.configure.log" >&2
    exit 1
  }
}

configure "$ASAN_TREE" address -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
if [ "$fuzzer_only" = yes ]; then
  if ! grep -qs 'CMAKE_CXX_COMPILER_ID "Clang"' "$ASAN_TREE"/CMakeFiles/*/CMakeCXXCompiler.cmake; then
    echo "sanitize.sh: the payload fuzzer needs clang with libFuzzer" >&2
    exit 1
  fi
  cmake --build "$ASAN_TREE" -j "$JOBS" --target ombrix_fuzz_payload ombrix-pack >/dev/null
  exit 0
fi
configure "$TSAN_TREE" thread -fsanitize=thread
asan_targets=(ombrix_launcher ombrix-pack ombrix_unit_tests ombrix_fault_sweep ombrix_library_reader_tests)
# The fuzzer needs clang's libFuzzer; with gcc its test only reports that it was skipped.
if grep -qs 'CMAKE_CXX_COMPILER_ID "Clang"' "$ASAN_TREE"/CMakeFiles/*/CMakeCXXCompiler.cmake; then
  asan_targets+=(ombrix_fuzz_payload ombrix_fuzz_libraries)
fi

# tree targets...: builds quietly; the log is shown when the build fails. No options of one build
# tool: the tree may be made with Make or with Ninja.
build() {
  local tree=$1
  shift
  cmake --build "$tree" -j "$JOBS" --target "$@" >"$tree.build.log" 2>&1 || {
    cat "$tree.build.log" >&2
    return 1
  }
}
# Both trees at once: each has serial stretches (linking, precompiled headers) the other fills.
build "$ASAN_TREE" "${asan_targets[@]}" &
asan_build=$!
build "$TSAN_TREE" ombrix_cleanup_race_tests ombrix_launcher ombrix-pack &
tsan_build=$!
wait "$asan_build"
wait "$tsan_build"

# The normal tree's Linux fixture payloads, packed with each tree's sanitized packer and launcher.
packs=()
for tree in "$ASAN_TREE" "$TSAN_TREE"; do
  mkdir -p "$tree/apps/linux"
  for payload in "$NATIVE"/tests/fixtures/payloads/linux/*/; do
    mains=()
    for library in "$payload"lib*.so; do
      [ "$(basename "$library")" = libombrix_fixture_dep.so ] || mains+=("$(basename "$library")")
    done
    if [ "${#mains[@]}" -ne 1 ]; then
      echo "sanitize.sh: cannot tell the main library of $payload" >&2
      exit 1
    fi
    # --no-check: some fixtures are broken on purpose, to show the launcher's failures. Symbols
    # kept: the sanitizers' reports and suppressions name the launcher's functions.
    "$tree/out/bin/ombrix-pack" --level 3 --no-check --keep-debug-info "$payload" "${mains[0]}" \
      -o "$tree/apps/linux/$(basename "$payload")" &
    packs+=($!)
  done
done
for pack in "${packs[@]}"; do wait "$pack"; done

# All runs at once; each writes its own log.
logs=$ASAN_TREE/logs
rm -rf "$logs"
mkdir -p "$logs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan_env=(ASAN_OPTIONS=detect_leaks=1
          "LSAN_OPTIONS=suppressions=$HARDENING/lsan.supp:print_suppressions=0")
# ThreadSanitizer needs its memory layout; some kernels randomise mappings beyond what it allows.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi

rm -f "$ASAN_TREE/tests/hardening/fuzz-artifacts/last-run.txt"
declare -A runs
env "${asan_env[@]}" "$ASAN_TREE/tests/unit/ombrix_unit_tests" >"$logs/unit.log" 2>&1 &
runs[unit]=$!
env "${asan_env[@]}" ctest --test-dir "$ASAN_TREE" -L hardening --output-on-failure -j "$JOBS" \
  --timeout 180 </dev/null >"$logs/hardening.log" 2>&1 &
runs[hardening]=$!
env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "${norandom[@]}" \
  "$TSAN_TREE/tests/hardening/ombrix_cleanup_race_tests" >"$logs/race.log" 2>&1 &
runs[race]=$!
# The Linux integration tests against each tree's applications, one tree after the other (one
# ctest at a time in the normal tree). Reports of the launcher processes go to files, so that none
# is lost where a test does not look at a process's output or status.
reports=$logs/launcher-reports
mkdir -p "$reports"
integration() {
  local status=0
  env "${asan_env[@]}" OMBRIX_IT_APPS_DIR="$ASAN_TREE/apps" \
    ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    ctest --test-dir "$NATIVE" -L integration -E '[Ww]indows|Wine' --output-on-failure -j "$JOBS" \
    --timeout 180 </dev/null >"$logs/integration.log" 2>&1 || status=1
  # ThreadSanitizer keeps a file of its own, as large as the program's read-only data (the
  # payload), in the temporary directory: the test that watches that directory for the run's
  # first entry would stop the launcher too early, and the one that fills a small file system
  # would find it full before the first file. Nor does it always deliver a signal to a handler the
  # application installed (now and then one never reaches it): the tests whose application must
  # see the signal it ignores run in the other trees only.
  env OMBRIX_IT_APPS_DIR="$TSAN_TREE/apps" TSAN_OPTIONS="halt_on_error=1:log_path=$reports/tsan" \
    "${norandom[@]}" ctest --test-dir "$NATIVE" -L integration \
    -E '[Ww]indows|Wine|SignalDuringUnpacking|FullFileSystem|Signals\.EndTheApplication.*ignored|SecondRequestDuringTheGracePeriod' \
    --output-on-failure -j "$JOBS" --timeout 180 \
    </dev/null >"$logs/integration-thread.log" 2>&1 || status=1
  return "$status"
}
integration &
runs[integration]=$!

# The lines of a log that match, on one line; nothing when there are none.
lines() { { grep -E "$1" "$2" 2>/dev/null || true; } | tr '\n' ' '; }

failed=0
for run in unit hardening race integration; do
  status=0
  wait "${runs[$run]}" || status=$?
  if [ "$run" = integration ] && [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports of launcher processes:" >>"$logs/integration.log"
    cat "$reports"/* >>"$logs/integration.log"
    status=1
  fi
  if [ "$status" -eq 0 ]; then
    result=passed
  else
    result=FAILED
    failed=1
    echo "---- $run ($logs/$run.log)" >&2
    tail -n 100 "$logs/$run.log" >&2
    if [ "$run" = integration ] && [ -f "$logs/integration-thread.log" ]; then
      tail -n 100 "$logs/integration-thread.log" >&2
    fi
  fi
  case $run in
    unit) what="unit tests, ASan+UBSan: $(lines '^\[  PASSED  \]|FAILED TEST' "$logs/unit.log")" ;;
    hardening) what="fault sweep and fuzzer, ASan+UBSan: $(lines 'tests passed|\(Skipped\)' "$logs/hardening.log")$(lines . "$ASAN_TREE/tests/hardening/fuzz-artifacts/last-run.txt")" ;;
    race) what="cleanup races, TSan: $(lines '^\[  PASSED  \]|FAILED TEST' "$logs/race.log")" ;;
    integration) what="Linux integration tests on the launcher with ASan+UBSan: $(lines 'tests passed' "$logs/integration.log")with TSan: $(lines 'tests passed' "$logs/integration-thread.log")" ;;
  esac
  echo "sanitize: $result: $what"
done
exit "$failed"
