#!/usr/bin/env bash
# A long run of the payload fuzzer (AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer; needs
# clang). The seed corpus is made from blobs that ombrix-pack packs at the start of the run; the
# corpus grows in build/fuzz/corpus and is kept for the next run. Findings land in
# build/fuzz/artifacts and make the run fail. The test suite runs a 20-second version.
#
#   scripts/fuzz.sh [SECONDS]     (default 600; OMBRIX_FUZZ_JOBS=N fuzzes in N processes)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_TO_RUN=${1:-600}

"$ROOT/scripts/sanitize.sh" --fuzzer-only
# The seeds come from the normal packer when it is built, else from the sanitizer tree's own.
packer=$ROOT/build/bin/ombrix-pack
[ -x "$packer" ] || packer=$ROOT/build/sanitize/out/bin/ombrix-pack
mkdir -p "$ROOT/build/fuzz/corpus"
OMBRIX_FUZZ_ARTIFACTS="$ROOT/build/fuzz/artifacts" \
  bash "$ROOT/tests/hardening/fuzz/run_fuzz.sh" long \
  "$ROOT/build/sanitize/tests/hardening/ombrix_fuzz_payload" "$packer" \
  "$SECONDS_TO_RUN" "$ROOT/build/fuzz/corpus"
