#!/usr/bin/env bash
# Runs a libFuzzer target for a fixed time, starting from its committed seeds. What it finds goes to a scratch
# corpus in the build folder (never into the seeds); a crash is kept there as crash-* for the log's reproduction line.
# usage: run.sh FUZZER SEEDS_DIR DICT WORK_DIR SECONDS
set -euo pipefail
fuzzer="$1" seeds="$2" dict="$3" work="$4" seconds="$5"
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$dict" -artifact_prefix="$work/" "$work/corpus" "$seeds"
