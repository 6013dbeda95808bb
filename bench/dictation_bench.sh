#!/usr/bin/env bash
# Prints the dictation figures on a private display. Build first (the dictation tests build the helpers).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
trap qm_stop_services EXIT
qm_start_x
unshare -n bash -c 'ip link set lo up && exec node "$0"' "$here/bench/dictation_bench.mjs"
