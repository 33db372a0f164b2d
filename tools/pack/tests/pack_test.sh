#!/usr/bin/env bash
# Builds packages with quillon-pack and reads them back with its inspect
# command (the engine's parser): contents, refusals and exit codes.
set -u
PACK="$1"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillon-pack-test.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
failures=0

DEVICE='{b1ad439a-9dd1-41c1-a496-2da9313f1f07}'
T1='aeec3229-69cc-43d8-bd0e-61dc3406f71b'
T2='4764a662-b342-4fc7-9ce9-258c5d99e815'

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect NAME CODE PATTERN... -- COMMAND...: runs the command, checks its exit
# code and that its standard output holds every pattern (fixed strings).
expect() {
  local name="$1" code="$2"; shift 2
  local patterns=()
  while [ "$1" != "--" ]; do patterns+=("$1"); shift; done
  shift
  local out rc
  out="$("$@" 2>"$WORK/stderr")"; rc=$?
  [ "$rc" -eq "$code" ] || fail "$name: exit code $rc, wanted $code ($(cat "$WORK/stderr"))"
  for p in "${patterns[@]}"; do
    grep -qF -- "$p" <<<"$out" || fail "$name: output lacks '$p'"$'\n'"$out"
  done
}

expect help 0 "quillon-pack create" -- "$PACK" --help
expect "no command" 2 -- "$PACK"
expect "bad guid" 2 -- "$PACK" create --out "$WORK/x.bin" --device nonsense
expect "missing device" 2 -- "$PACK" create --out "$WORK/x.bin"
expect "version text too long" 2 -- "$PACK" create --out "$WORK/x.bin" --device "$DEVICE" \
  --version "$(printf '%096d' 1)"

expect "create single" 0 "wrote $WORK/one.bin" -- "$PACK" create --out "$WORK/one.bin" --device "$DEVICE" \
  --target "$T1" --target "$T2" --version "2.10 (05/21/2019)" --flags 3 --header-version 1.7 \
  --instructions-size 10 --payload-size 300
expect "inspect single" 0 "Device ID: $DEVICE" "Targets: 2" "Target 02: {$T2}" \
  'Version text: "2.10 (05/21/2019)"' "Formatted version: 2.10 (05/21/2019)" "major 2, minor 10" \
  "Update flags: 0x00000003 (processor restarts, reboot needed)" "Header version: 1.7" \
  "Instructions: 10 bytes" "Payload: 300 bytes" "Fingerprint block: none" -- "$PACK" inspect "$WORK/one.bin"

for le in crlf lf cr none; do
  expect "create fingerprint $le" 0 "wrote" -- "$PACK" create --out "$WORK/fp-$le.bin" --device "$DEVICE" \
    --target "$T1" --version 1.5 --certificates 2 --line-end "$le"
  expect "inspect fingerprint $le" 0 "Fingerprint block: " "Formatted version: 1.05" -- "$PACK" inspect "$WORK/fp-$le.bin"
done

printf 'PK\003\004 pretend zip' >"$WORK/payload.zip.in"
expect "create side-car" 0 "$WORK/Pair.zip" -- "$PACK" create --sidecar --out "$WORK/Pair.CompSig" \
  --device "$DEVICE" --target "$T1" --version 0x1A --payload "$WORK/payload.zip.in"
[ -f "$WORK/Pair.zip" ] || fail "side-car: no Pair.zip"
expect "inspect side-car" 0 "Component file: $WORK/Pair.zip" "Formatted version: 1A" "Payload: 16 bytes" \
  -- "$PACK" inspect "$WORK/Pair.CompSig"
rm -f "$WORK/Pair.zip"
expect "side-car without zip" 1 "Refused: Quillon: Can't load: $WORK/Pair.zip" -- "$PACK" inspect "$WORK/Pair.CompSig"
expect "sidecar needs compsig" 2 -- "$PACK" create --sidecar --out "$WORK/x.bin" --device "$DEVICE"

expect "header version 2" 0 "wrote" -- "$PACK" create --out "$WORK/v2.bin" --device "$DEVICE" --target "$T1" \
  --header-version 2.5
expect "inspect header version 2" 1 "Refused: Quillon: Invalid header version (2.5)" -- "$PACK" inspect "$WORK/v2.bin"
expect "no targets" 0 "wrote" -- "$PACK" create --out "$WORK/t0.bin" --device "$DEVICE"
expect "inspect no targets" 1 "Refused: Quillon: Invalid target count (0)" -- "$PACK" inspect "$WORK/t0.bin"
expect "instruction word" 0 "wrote" -- "$PACK" create --out "$WORK/iw.bin" --device "$DEVICE" --target "$T1" \
  --instructions-size 4 --payload-size 4 --instruction-size-word 9
expect "inspect instruction word" 1 "Refused: Quillon: InstructionsSize > ImageSize (9 > 8)" \
  -- "$PACK" inspect "$WORK/iw.bin"
expect "unparsable version" 0 "wrote" -- "$PACK" create --out "$WORK/nv.bin" --device "$DEVICE" --target "$T1" \
  --version 5
expect "inspect unparsable version" 0 "Version: does not parse" "Formatted version: Unknown" \
  -- "$PACK" inspect "$WORK/nv.bin"
head -c 42 "$WORK/fp-crlf.bin" >"$WORK/marker.bin"
expect "42-byte file" 1 "Refused: Quillon: Can't locate package header" -- "$PACK" inspect "$WORK/marker.bin"
expect "missing file" 1 "Refused: Quillon: Can't load: $WORK/none.bin" -- "$PACK" inspect "$WORK/none.bin"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all quillon-pack checks passed"
