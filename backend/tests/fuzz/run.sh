#!/usr/bin/env bash
# Runs a libFuzzer target for a fixed time, starting from its committed seeds. What it finds goes to a scratch
# corpus in the build folder (never into the seeds). An input that fails is kept in found/ beside it, which no later
# run clears, and is printed in the log in hex with the line that replays it. Every later run replays what found/
# keeps first, each input on its own, and fails while it keeps any: an input that still fails shows its fault again,
# and one that no longer fails is printed as such (fixed, or a find that does not come back), until it is removed.
# usage: run.sh FUZZER SEEDS_DIR DICT WORK_DIR SECONDS
set -uo pipefail
fuzzer="$1" seeds="$2" dict="$3" work="$4" seconds="$5"
rm -rf "$work/corpus"
mkdir -p "$work/corpus" "$work/found"
options=(-timeout=10 -rss_limit_mb=2048)

print_input() {
  echo "replay: $fuzzer $1"
  od -An -tx1 -v "$1"
}

kept=()
for input in "$work"/found/*; do
  [ -f "$input" ] && kept+=("$input")
done
if [ "${#kept[@]}" -gt 0 ]; then
  for input in "${kept[@]}"; do
    echo
    # A few runs each: a find that depends on timing may not fail on every one.
    if "$fuzzer" "${options[@]}" -runs=3 "$input" >"$work/replay.log" 2>&1; then
      echo "==== a kept input ($(stat -c %s "$input") bytes) no longer fails: remove $input once its fault is fixed"
    else
      echo "==== a kept input ($(stat -c %s "$input") bytes) still fails, kept as $input"
      tail -n 60 "$work/replay.log"
    fi
    print_input "$input"
  done
  exit 1
fi

"$fuzzer" "${options[@]}" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 -dict="$dict" \
  -artifact_prefix="$work/found/" "$work/corpus" "$seeds"
rc=$?
if [ "$rc" -ne 0 ]; then
  for input in "$work"/found/*; do
    [ -f "$input" ] || continue
    echo
    echo "==== an input that failed ($(stat -c %s "$input") bytes), kept as $input"
    print_input "$input"
  done
fi
exit "$rc"
