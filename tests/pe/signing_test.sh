#!/usr/bin/env bash
# Authenticode signing of a packed Windows executable: signed with a certificate made here (a CA
# of its own and a code-signing certificate it issues), the executable verifies against that CA
# and still runs under Wine; one changed byte of its payload breaks the signature, since the
# payload lies inside the signed image. Exits 77 (skipped) without openssl, osslsigncode or Wine.
#
#   signing_test.sh PACKER APP_DIR MAIN_LIBRARY SOURCE_ROOT OUTPUT_DIR
set -euo pipefail

packer=$1
app=$2
main_library=$3
root=$4
output=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-signing.XXXXXX")
trap 'rm -rf "$work"' EXIT

for tool in openssl osslsigncode python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "signing: $tool is not installed (scripts/setup.sh installs it); skipped"
    exit 77
  fi
done
# shellcheck source=scripts/wine-env.sh
. "$root/scripts/wine-env.sh"
if ! wine_env_init "$output" 2>"$work/wine.log"; then
  echo "signing: Wine is missing; skipped"
  exit 77
fi

# Runs a step whose output only matters when it fails.
step() {
  local log=$work/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: $*" >&2
    exit 1
  fi
}

cd "$work"
step ca openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Ombrix Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
step request openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
  -subj "/CN=Ombrix Test Signer"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >signer.ext
step issue openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out signer.pem -days 2 -extfile signer.ext

step pack "$packer" --target windows --level 1 "$app" "$main_library" -o app.exe
step blob "$packer" --target windows --blob-only --level 1 "$app" "$main_library" -o payload.bin
step sign osslsigncode sign -certs signer.pem -key signer.key -n "Ombrix signing test" \
  -h sha256 -in app.exe -out signed.exe
step verify osslsigncode verify -CAfile ca.pem -in signed.exe

status=0
"$WINE" signed.exe one </dev/null >run.out 2>run.err || status=$?
if [ "$status" -ne 0 ] || ! grep -q "Hello from a single-file application." run.out; then
  echo "FAIL: the signed executable ended with status $status:" >&2
  cat run.out run.err >&2
  exit 1
fi

# One byte in the middle of the payload, as it lies in the signed file.
python3 - <<'EOF_PYTHON'
blob = open("payload.bin", "rb").read()
signed = bytearray(open("signed.exe", "rb").read())
at = signed.find(blob)
assert at > 0, "the payload is not in the signed executable"
signed[at + len(blob) // 2] ^= 0x01
open("tampered.exe", "wb").write(signed)
EOF_PYTHON
if osslsigncode verify -CAfile ca.pem -in tampered.exe >tampered.log 2>&1; then
  cat tampered.log >&2
  echo "FAIL: a changed payload byte left the signature valid" >&2
  exit 1
fi
echo "signing: signed, verified, run under Wine; a changed payload byte breaks the signature"
