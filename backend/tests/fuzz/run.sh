#!/usr/bin/env bash
# Runs a libFuzzer target for a fixed time, starting from its committed seeds. What it finds goes to a scratch
# corpus in the build folder (never into the seeds). An input that fails is kept in found/ beside it, which no later
# run clears and every later run replays first (so the test fails until the fault is fixed, or the file removed), and
# is printed in the log in hex with the line that replays it.
# usage: run.sh FUZZER SEEDS_DIR DICT WORK_DIR SECONDS
set -uo pipefail
fuzzer="$1" seeds="$2" dict="$3" work="$4" seconds="$5"
rm -rf "$work/corpus"
mkdir -p "$work/corpus" "$work/found"
"$fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$dict" -artifact_prefix="$work/found/" "$work/corpus" "$work/found" "$seeds"
rc=$?
if [ "$rc" -ne 0 ]; then
  for input in "$work"/found/*; do
    [ -f "$input" ] || continue
    echo
    echo "==== an input that failed ($(stat -c %s "$input") bytes), kept as $input"
    echo "replay: $fuzzer $input"
    od -An -tx1 -v "$input"
  done
fi
exit "$rc"
