#!/usr/bin/env bash
# Prints how soon the first Play after a page load sounds, over ten reloads, on a private display with a private
# PulseAudio server. Build first (scripts/build.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
trap qm_stop_services EXIT
qm_start_x
qm_start_pulse
# A private network namespace keeps the app's backend start off the machine's port 17493.
unshare -n bash -c 'ip link set lo up && exec node "$0"' "$here/bench/first_play_bench.mjs"
