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

# A failing part does not stop the others: every part runs, the summary is printed, and the
# script ends non-zero when any part failed.
status=0
ctest --test-dir "$ROOT/build/native" --output-on-failure -j "$JOBS" --timeout 300 </dev/null |
  tee "$ROOT/build/ctest.log" || status=1

# Sanitizer builds of the Linux side (ASan+UBSan, TSan) and the short fuzz run.
sanitizers=passed
"$ROOT/scripts/sanitize.sh" || { sanitizers=failed; status=1; }

# One closing line for the whole suite (the sanitizer runs above only repeat tests counted here).
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$ROOT/build/ctest.log" | tail -n 1)
failed=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$ROOT/build/ctest.log" | tail -n 1)
skipped=$(grep -c '(Skipped)$' "$ROOT/build/ctest.log" || true)
total=${total:-0} failed=${failed:-0}
echo "ombrix: $((total - failed - skipped)) passed, $failed failed, $skipped skipped; sanitizer runs $sanitizers"
exit "$status"
