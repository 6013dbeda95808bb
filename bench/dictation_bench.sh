#!/usr/bin/env bash
# Prints the dictation figures on a private display.
# The key and text-field helpers are test programs: build first with the tests on
# (QUILLMAR_CMAKE_ARGS=-DQUILLMAR_BUILD_TESTS=ON scripts/build.sh), or point QUILLMAR_BUILD_DIR at the test build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
for helper in quillmar-xkeys quillmar-text-field-fixture; do
  [ -x "$QUILLMAR_BIN_DIR/$helper" ] || { echo "$helper is not in $QUILLMAR_BIN_DIR: build with -DQUILLMAR_BUILD_TESTS=ON" >&2; exit 1; }
done
. "$here/scripts/services.sh"
trap qm_stop_services EXIT
qm_start_x
unshare -n bash -c 'ip link set lo up && exec node "$0"' "$here/bench/dictation_bench.mjs"
