#!/usr/bin/env bash
# Builds both targets, packs the sample application into one executable per target and runs
# each: natively on Linux, under Wine for Windows. The Python sample (a Python application with
# its interpreter in one file) is packed and run on Linux as well. Arguments are passed to the
# applications.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/build.sh"

PACK=$ROOT/build/bin/ombrix-pack
OUT=$ROOT/build/samples
mkdir -p "$OUT"

"$PACK" --target linux "$ROOT/build/native/examples/hello/app" hello.so -o "$OUT/hello"
"$PACK" --target windows "$ROOT/build/windows/examples/hello/app" hello.dll -o "$OUT/hello.exe"

echo "== Linux: $OUT/hello"
"$OUT/hello" "$@"

# The Python sample's directory exists when the build found Debian's Python 3.11.
PYAPP_DIR=$ROOT/build/native/examples/python/app
if [ -f "$PYAPP_DIR/pyapp.so" ]; then
  "$PACK" --target linux --level 9 "$PYAPP_DIR" pyapp.so -o "$OUT/pyapp"
  echo "== Linux, Python sample: $OUT/pyapp"
  "$OUT/pyapp" "$@"
else
  echo "== Linux, Python sample: not built (python3.11 and libpython3.11-dev are missing)"
fi

# shellcheck source=scripts/wine-env.sh
. "$ROOT/scripts/wine-env.sh"
wine_env_init "$ROOT/build"
echo "== Windows (under Wine): $OUT/hello.exe"
"$WINE" "$OUT/hello.exe" "$@" </dev/null
