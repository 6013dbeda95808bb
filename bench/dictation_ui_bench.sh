#!/usr/bin/env bash
# Prints the release->text figures of dictation through the interface, on a private display and audio server.
# Build first (the app, the backend and the dictation test helpers).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
trap qm_stop_services EXIT
qm_start_x
qm_start_pulse
# A private network namespace keeps the app's backend on port 17493 to itself.
unshare -n bash -c 'ip link set lo up && exec node "$0"' "$here/bench/dictation_ui_bench.mjs"
