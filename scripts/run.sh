#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillmar with its bundled backend.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/on-error.sh"
"$here/scripts/deps.sh"
# Only what running needs: the tests are off by name, since a build folder configured with them keeps its setting
# (the caller's QUILLMAR_CMAKE_ARGS come after and win).
QUILLMAR_CMAKE_ARGS="-DQUILLMAR_BUILD_TESTS=OFF ${QUILLMAR_CMAKE_ARGS:-}" "$here/scripts/build.sh"
# Dictation needs X11 (or XWayland): global keys and synthetic input are not open to Wayland clients.
export GDK_BACKEND="${GDK_BACKEND:-x11}"
exec "${QUILLMAR_BUILD_DIR:-$here/build}/bin/quillmar" "$@"
