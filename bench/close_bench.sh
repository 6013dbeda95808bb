#!/usr/bin/env bash
# Prints how long closing the main window takes (close_bench.mjs) on a private display, in a private network
# namespace (the app's backend gets port 17493 to itself).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
qm_run_app_script "$here/bench/close_bench.mjs"
