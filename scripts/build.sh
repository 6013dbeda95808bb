#!/usr/bin/env bash
# Builds the web interface and the native programs into build/ (or $QUILLMAR_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMAR_BUILD_DIR:-$here/build}"
if [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm run build --silent)
fi
# A compiler cache kept outside the clone (it outlives fresh checkouts on CI), unless the caller set up one.
# QUILLMAR_CCACHE_DIR points it elsewhere (e.g. an empty folder, to time a build without cache).
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${QUILLMAR_CCACHE_DIR:-${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmar-ccache}}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# The cache must trust precompiled headers (it cannot see which macros or time stamps a file takes from one),
# or every file built with one is a miss. Set here, whoever set up the cache, since the build relies on it.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${QUILLMAR_BUILD_TYPE:-RelWithDebInfo}" ${QUILLMAR_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
