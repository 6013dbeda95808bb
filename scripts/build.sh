#!/usr/bin/env bash
# Builds the web interface and the native programs into build/ (or $QUILLMAR_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMAR_BUILD_DIR:-$here/build}"
if [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm run build --silent)
fi
# A compiler cache kept outside the clone (it outlives fresh checkouts on CI), unless the caller set up one.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmar-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${QUILLMAR_BUILD_TYPE:-RelWithDebInfo}" ${QUILLMAR_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
