#!/usr/bin/env bash
# Runs every benchmark binary (quillon-bench-*) of a build folder, one after
# the other. Usage: scripts/run-bench.sh BUILD_DIR [benchmark arguments...]
set -uo pipefail

BUILD_DIR="${1:-build}"
shift || true
BIN="$BUILD_DIR/bin"

shopt -s nullglob
benches=("$BIN"/quillon-bench-*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "run-bench: no quillon-bench-* programs in $BIN (is Google Benchmark installed?)" >&2
  exit 1
fi

status=0
for b in "${benches[@]}"; do
  [ -x "$b" ] || continue
  echo "==> $(basename "$b")"
  if ! "$b" "$@"; then
    echo "run-bench: $(basename "$b") failed" >&2
    status=1
  fi
  echo
done
exit $status
