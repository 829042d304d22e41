#!/usr/bin/env bash
# One launch of a packed Linux application with both instances under valgrind memcheck (see
# spawn_relay.c for why a native relay sits between them). Passes when the application ran with
# its arguments, its exit status came back through every instance, memcheck found no error in
# either instance and the temporary directory is empty again.
#
#   memcheck_launch.sh APPLICATION RELAY_LIBRARY SUPPRESSIONS
set -euo pipefail
app=$1 relay=$2 suppressions=$3
valgrind=$(command -v valgrind) || {
  echo "valgrind is not installed" >&2
  exit 77
}
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-memcheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/temp"
# Memcheck errors give status 99; leaks are not errors here: the launcher keeps the strings it
# gave the environment for the rest of the process, as it must.
options="-q --error-exitcode=99 --leak-check=no --suppressions=$suppressions --log-file=$work/memcheck.%p.log"
env TMPDIR="$work/temp" LD_PRELOAD="$relay" OMBRIX_VALGRIND_RELAY=1 \
  OMBRIX_VALGRIND_HOSTING="$valgrind --trace-children=yes $options" OMBRIX_FIXTURE_EXIT=7 \
  "$valgrind" --trace-children=no $options "$app" "first argument" second \
  >"$work/out" 2>"$work/err" </dev/null &
launcher=$!
status=0
wait "$launcher" || status=$?
fail() {
  echo "memcheck launch: $1" >&2
  for log in "$work"/memcheck.*.log; do echo "--- $log" >&2; cat "$log" >&2; done
  echo "--- stdout" >&2; cat "$work/out" >&2
  echo "--- stderr" >&2; cat "$work/err" >&2
  exit 1
}
[ "$status" -eq 7 ] || fail "exit status $status, not the application's 7"
grep -qx 'argv\[1\]=first argument' "$work/out" || fail "the application did not get its arguments"
grep -qx 'argv\[2\]=second' "$work/out" || fail "the application did not get its arguments"
# The application prints the hosting instance's process id.
hosting=$(sed -n 's/^pid=//p' "$work/out")
[ -f "$work/memcheck.$launcher.log" ] || fail "the launcher instance did not run under memcheck"
[ -n "$hosting" ] && [ -f "$work/memcheck.$hosting.log" ] || fail "the hosting instance did not run under memcheck"
# Also a log per process that valgrind forked on the way to an untraced start; all must be empty.
logs=("$work"/memcheck.*.log)
for log in "${logs[@]}"; do [ ! -s "$log" ] || fail "memcheck reported errors"; done
[ -z "$(ls -A "$work/temp")" ] || fail "the temporary directory is not empty: $(ls -A "$work/temp")"
echo "memcheck: no error in the launcher instance ($launcher) nor in the hosting instance ($hosting)"
