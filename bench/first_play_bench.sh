#!/usr/bin/env bash
# Prints how soon the first Play after a page load sounds, and a Play again, over ten rounds of reloads, on a private
# display with a private PulseAudio server; the settings are described at the top of first_play_bench.mjs. Build
# first with the benchmarks on (QUILLMAR_CMAKE_ARGS=-DQUILLMAR_BUILD_BENCH=ON scripts/build.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
qm_run_app_script --sound "$here/bench/first_play_bench.mjs"
