#!/usr/bin/env bash
# Prints the app's idle CPU per screen on a private display with a private PulseAudio server. Build first
# (scripts/build.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
qm_run_app_script --sound "$here/bench/idle_cpu_bench.mjs"
