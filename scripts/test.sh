#!/usr/bin/env bash
# Builds everything and runs the whole test suite: unit tests on the fake platform, packer tests,
# and the integration tests of both targets (Linux natively, Windows under Wine).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${OMBRIX_JOBS:-$(nproc)}

"$ROOT/scripts/build.sh"

# shellcheck source=scripts/wine-env.sh
. "$ROOT/scripts/wine-env.sh"
wine_env_init "$ROOT/build"
wine_server_start
trap wine_server_stop EXIT

ctest --test-dir "$ROOT/build/native" --output-on-failure -j "$JOBS" --timeout 300 </dev/null |
  tee "$ROOT/build/ctest.log"

# Sanitizer builds of the Linux side (ASan+UBSan, TSan) and the short fuzz run.
"$ROOT/scripts/sanitize.sh"

# One closing line for the whole suite (the sanitizer runs above only repeat tests counted here).
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$ROOT/build/ctest.log" | tail -n 1)
failed=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$ROOT/build/ctest.log" | tail -n 1)
skipped=$(grep -c '(Skipped)$' "$ROOT/build/ctest.log" || true)
echo "ombrix: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
