#!/usr/bin/env bash
# Prints the shell's figures on a private display. Builds first with the benchmarks on (they are off by default);
# QUILLMAR_BENCH_NO_BUILD=1 uses the build as it is.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -z "${QUILLMAR_BENCH_NO_BUILD:-}" ]; then
  QUILLMAR_CMAKE_ARGS="${QUILLMAR_CMAKE_ARGS:-} -DQUILLMAR_BUILD_BENCH=ON" "$here/scripts/build.sh"
fi
export QUILLMAR_BIN_DIR="${QUILLMAR_BIN_DIR:-${QUILLMAR_BUILD_DIR:-$here/build}/bin}"
. "$here/scripts/services.sh"
trap qm_stop_services EXIT
qm_start_x
export XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
XDG_DATA_HOME="$(mktemp -d)"; XDG_CONFIG_HOME="$(mktemp -d)"; XDG_CACHE_HOME="$(mktemp -d)"
# A private network namespace keeps the app's backend start off the machine's port 17493.
unshare -n bash -c 'ip link set lo up && exec node "$0"' "$here/bench/shell_bench.mjs"
rm -rf "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
