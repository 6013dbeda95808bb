#!/usr/bin/env bash
# Prints how soon the first Play after a page load sounds, over ten reloads, on a private display with a private
# PulseAudio server. Build first (scripts/build.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
qm_run_app_script --sound "$here/bench/first_play_bench.mjs"
