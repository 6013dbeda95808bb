#!/usr/bin/env bash
# Prints how soon typed text shows in the app's text fields against a bare text area in the same view, in alternating
# rounds, on a private display; the settings are described at the top of typing_bench.mjs. Build first with the
# benchmarks on (QUILLMAR_CMAKE_ARGS=-DQUILLMAR_BUILD_BENCH=ON scripts/build.sh; a release build for figures).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
qm_run_app_script "$here/bench/typing_bench.mjs"
