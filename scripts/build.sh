#!/usr/bin/env bash
# Builds the web interface and the native programs into build/ (or $QUILLMAR_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMAR_BUILD_DIR:-$here/build}"
if [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm run build --silent)
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${QUILLMAR_BUILD_TYPE:-RelWithDebInfo}" ${QUILLMAR_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
