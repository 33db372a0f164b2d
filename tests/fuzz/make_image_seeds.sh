#!/usr/bin/env bash
# Writes a handful of small packages (valid and refused ones) with quillon-pack
# as the seed corpus of the package fuzzer.
set -eu
PACK="$1"
OUT="$2"
mkdir -p "$OUT"
DEV='{b1ad439a-9dd1-41c1-a496-2da9313f1f07}'
T1='aeec3229-69cc-43d8-bd0e-61dc3406f71b'
T2='4764a662-b342-4fc7-9ce9-258c5d99e815'
make() { "$PACK" create --device "$DEV" "$@" >/dev/null; }

make --out "$OUT/plain" --target "$T1" --version '2.10 (05/21/2019)' --instructions-size 8 --payload-size 32
make --out "$OUT/two-targets" --target "$T1" --target "$T2" --version '1.2.3.4' --flags 9
make --out "$OUT/fingerprint-crlf" --target "$T1" --version 'ABC v2.10 (05/21/2019)' --certificates 2
make --out "$OUT/fingerprint-lf" --target "$T1" --version '2.30 pass 1 Jan 01 2020' --certificates 1 --line-end lf
make --out "$OUT/fingerprint-none" --target "$T1" --version '0x1A' --fingerprint --line-end none
make --out "$OUT/header-2" --target "$T1" --header-version 2.1
make --out "$OUT/no-targets" --version 10
make --out "$OUT/instructions-over" --target "$T1" --instructions-size 4 --instruction-size-word 5
make --sidecar --out "$OUT/pair.compsig" --target "$T1" --version 'Version 1.2'
cat "$OUT/pair.compsig" "$OUT/plain" >"$OUT/pair-joined"
rm -f "$OUT/pair.compsig" "$OUT/pair.zip"
touch "$OUT.stamp"
