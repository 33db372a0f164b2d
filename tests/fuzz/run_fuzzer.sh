#!/bin/sh
# Runs one fuzzer and reports its figures in one line.
#
#   run_fuzzer.sh SMOKE_SECONDS WORK_DIR BINARY [libFuzzer arguments and corpus folders]
#
# The run lasts QUILLON_FUZZ_SECONDS seconds when that is set (`make fuzz`),
# else SMOKE_SECONDS (the test suite). libFuzzer's output goes to
# WORK_DIR/last-run.log, the one-line summary to WORK_DIR/summary.txt and to
# standard output; on a finding the end of the log follows it.
smoke=$1
work=$2
binary=$3
shift 3
seconds=${QUILLON_FUZZ_SECONDS:-$smoke}
log=$work/last-run.log
start=$(date +%s)
"$binary" -max_total_time="$seconds" -print_final_stats=1 "$@" > "$log" 2>&1
status=$?
end=$(date +%s)
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
line="$(basename "$binary"): ${runs:-?} runs in $((end - start)) s (limit $seconds s), exit $status"
echo "$line" > "$work/summary.txt"
echo "$line"
if [ "$status" -ne 0 ]; then
  tail -n 80 "$log"
fi
exit "$status"
