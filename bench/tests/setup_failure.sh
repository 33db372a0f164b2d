#!/usr/bin/env bash
# A benchmark whose set-up fails stops with an error (exit status 1 and a
# message) instead of measuring the failure or crashing.
# Usage: setup_failure.sh QUILLON_BENCH_IMAGES
set -u
bench=${1:?usage: setup_failure.sh QUILLON_BENCH_IMAGES}

# No folder can be made under /proc: the test packages cannot be written.
output=$(TMPDIR=/proc/quillon-bench-nowhere "$bench" --benchmark_filter=BM_PlainRead 2>&1)
status=$?
echo "$output"
if [ $status -ne 1 ]; then
  echo "setup_failure: expected exit status 1, got $status" >&2
  exit 1
fi
if ! grep -q "cannot make the test packages" <<<"$output"; then
  echo "setup_failure: the reason is missing" >&2
  exit 1
fi
echo "setup_failure: refused as it should be"
