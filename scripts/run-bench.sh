#!/usr/bin/env bash
# Runs every benchmark program (quillon-bench-*) of a build folder, one after
# the other, and prints one table of the results with each ratio beside its
# goal (bench/summary.py). Each run keeps its programs' JSON output and
# console text in BUILD_DIR/bench-results/<date-time>/.
#
# Usage: scripts/run-bench.sh BUILD_DIR [benchmark arguments...]
# The table of several runs: bench/summary.py BUILD_DIR/bench-results/*
set -uo pipefail

BUILD_DIR="${1:-build}"
shift || true
BIN="$BUILD_DIR/bin"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

shopt -s nullglob
benches=("$BIN"/quillon-bench-*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "run-bench: no quillon-bench-* programs in $BIN (is Google Benchmark installed?)" >&2
  exit 1
fi

OUT="$BUILD_DIR/bench-results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$OUT"
status=0
for b in "${benches[@]}"; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  echo "run-bench: $name ..." >&2
  if ! "$b" --benchmark_out="$OUT/$name.json" --benchmark_out_format=json "$@" >"$OUT/$name.log" 2>&1; then
    echo "run-bench: $name failed (see $OUT/$name.log)" >&2
    status=1
  fi
done
echo
python3 "$HERE/../bench/summary.py" "$OUT" || status=1
echo "Results: $OUT"
exit $status
