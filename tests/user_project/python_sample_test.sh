#!/usr/bin/env bash
# The packed Python sample runs on what it carries alone: with a cleared environment (and the
# variables that would steer an interpreter elsewhere set to nonsense), from another working
# directory, its modules and runtime library come from the unpacked directory below TMPDIR, and
# that directory is gone afterwards. Where a private mount namespace can be had, the machine's
# own Python files are hidden too.
#
#   python_sample_test.sh PACKED_APP SYSTEM_FILE...   (the system's runtime library, stdlib dir)
set -euo pipefail

app=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-python-sample.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the app as a user of a bare machine would: nothing in the environment but TMPDIR and the
# interpreter's own variables pointing nowhere. Prints the exit status.
run_app() {
  local tag=$1
  shift
  local tmp=$work/tmp-$tag
  mkdir -p "$tmp" "$work/cwd-$tag"
  local status=0
  (cd "$work/cwd-$tag" && "$@" env -i TMPDIR="$tmp" PYTHONHOME=/nonexistent \
     PYTHONPATH=/nonexistent PYTHONSAFEPATH= PYTHONNOUSERSITE= "$app" "${arguments[@]}" \
     </dev/null >"$work/$tag.out" 2>"$work/$tag.err") || status=$?
  echo "$status"
}

value() { sed -n "s/^$1: //p" "$2"; }

# One run's checks: the report, the status, where everything came from, and no leftovers.
check() {
  local tag=$1 status=$2 expected_status=$3 words=$4
  local out=$work/$tag.out tmp=$work/tmp-$tag
  [ "$status" -eq "$expected_status" ] || fail "$tag: status $status, expected $expected_status"
  local digest count letters longest
  digest=$(printf '%s' "$words" | sha256sum | cut -d' ' -f1)
  count=$(wc -w <<<"$words")
  letters=$(tr -d ' ' <<<"$words" | tr -d '\n' | wc -c)
  longest=$(tr ' ' '\n' <<<"$words" | awk 'length > length(best) { best = $0 } END { print best }')
  local report="{\"letters\": $letters, \"longest\": \"$longest\", \"sha256\": \"$digest\", \"words\": $count}"
  [ "$(head -n 1 "$out")" = "$report" ] || fail "$tag: report '$(head -n 1 "$out")', expected '$report'"

  local prefix
  prefix=$(value sys.prefix "$out")
  case $prefix in
    "$tmp"/onefile_*) ;;
    *) fail "$tag: sys.prefix '$prefix' is not a directory below its TMPDIR $tmp" ;;
  esac
  [ "$(value 'module file' "$out")" = "$prefix/lib/python3.11/json/__init__.py" ] ||
    fail "$tag: json came from '$(value 'module file' "$out")'"
  [ "$(value 'runtime library' "$out")" = "$prefix/libpython3.11.so.1.0" ] ||
    fail "$tag: the runtime library mapped is '$(value 'runtime library' "$out")'"
  local entry
  IFS=: read -r -a entries <<<"$(value sys.path "$out")"
  for entry in "${entries[@]}"; do
    case $entry in "$prefix"/*) ;; *) fail "$tag: sys.path holds '$entry'" ;; esac
  done
  [ "$(value flags "$out")" = "isolated=1 no_site=1 ignore_environment=1" ] ||
    fail "$tag: interpreter flags '$(value flags "$out")'"
  [ ! -s "$work/$tag.err" ] || fail "$tag: wrote to stderr: $(cat "$work/$tag.err")"
  [ -z "$(ls -A "$tmp")" ] || fail "$tag: left $(ls -A "$tmp") in its TMPDIR"
  if [ "$failures" -ne 0 ]; then
    echo "--- $tag stdout:" >&2
    cat "$out" >&2
  fi
}

arguments=(alpha beta gamma --exit=7)
check cleared "$(run_app cleared)" 7 "alpha beta gamma"
arguments=()
check defaults "$(run_app defaults)" 0 "hello from one file"

# The machine's Python runtime and standard library made unreadable for this one run.
hide=""
for file in "$@"; do
  if [ -d "$file" ]; then
    hide+="mount -t tmpfs none '$file' && "
  else
    hide+="mount --bind /dev/null '$file' && "
  fi
done
hidden_run=(unshare --mount --propagation private sh -c "${hide}exec \"\$@\"" sh)
if "${hidden_run[@]}" true 2>/dev/null; then
  arguments=(hidden system)
  check hidden "$(run_app hidden "${hidden_run[@]}")" 0 "hidden system"
else
  echo "python_sample: no private mount namespace here; the run with the system's Python hidden is skipped"
fi

[ "$failures" -eq 0 ] || exit 1
echo "python_sample: the packed interpreter ran on its own files only"
