#!/usr/bin/env bash
# Prints how soon typed text shows in the app's text fields against a bare text area in the same page, on a private
# display. Build first (scripts/build.sh; the release build for figures).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
qm_run_app_script "$here/bench/typing_bench.mjs"
