#!/usr/bin/env bash
# Builds both targets, packs the sample application into one executable per target and runs
# each: natively on Linux, under Wine for Windows. Arguments are passed to the application.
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

# shellcheck source=scripts/wine-env.sh
. "$ROOT/scripts/wine-env.sh"
wine_env_init "$ROOT/build"
echo "== Windows (under Wine): $OUT/hello.exe"
"$WINE" "$OUT/hello.exe" "$@" </dev/null
