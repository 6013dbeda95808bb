#!/usr/bin/env bash
# Builds the web interface and the native programs into build/ (or $QUILLMAR_BUILD_DIR), with $QUILLMAR_BUILD_JOBS
# compile jobs (default: one per core).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/on-error.sh"
build="${QUILLMAR_BUILD_DIR:-$here/build}"
mkdir -p "$build"
start=$SECONDS
# The web build runs beside the native one: only the application context is made from it, and the rule that makes
# the context waits for this lock (cmake/context.cmake), so everything else compiles meanwhile. The lock is taken
# here, before anything starts, and handed to the subshell; npm and what it starts get no copy of it, or a process
# it left behind would hold it.
web_pid=""
if [ -f "$here/web/package.json" ]; then
  exec 8>"$build/.web-build.lock"
  flock 8
  ( cd "$here/web" && npm run build --silent 8>&-; rc=$?; flock -u 8; exit $rc ) &
  web_pid=$!
  exec 8>&-
fi
web_failed() { echo "the web interface's build failed (npm run build in web/)"; exit 1; }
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
cache_counts() {  # "hits misses uncacheable" so far, from the cache's own counters
  ccache --print-stats 2>/dev/null | awk '$1 ~ /^(direct|preprocessed)_cache_hit$/ {h += $2}
    $1 == "cache_miss" {m = $2} $1 ~ /^(could_not_use_precompiled_header|compiler_check_failed|unsupported_compiler_option)$/ {u += $2}
    END {print h + 0, m + 0, u + 0}'
}
uses_ccache=""; case "${CMAKE_CXX_COMPILER_LAUNCHER:-}" in *ccache*) uses_ccache=1 ;; esac
[ -n "$uses_ccache" ] && read -r hits0 misses0 unc0 < <(cache_counts)
if ! cmake --build "$build" -j"${QUILLMAR_BUILD_JOBS:-$(nproc)}"; then
  # A native build that failed because the web build did: say so, not only what the generator made of it.
  [ -n "$web_pid" ] && ! wait "$web_pid" && web_failed
  exit 1
fi
[ -z "$web_pid" ] || wait "$web_pid" || web_failed
# Processor time of the whole build (web, configure, compile): on a loaded or smaller machine the wall time is at
# least this divided by the cores.
times > "$build/.build-times"  # the builtin, not in a pipe: a subshell would count only itself
cpu=$(awk 'NR == 2 {for (i = 1; i <= 2; i++) {split($i, t, /[ms]/); s += t[1] * 60 + t[2]}; printf "%d", s}' "$build/.build-times")
echo "built in $((SECONDS - start)) s (web interface beside the native programs); processor time of the build $cpu s"
if [ -n "$uses_ccache" ]; then
  read -r hits1 misses1 unc1 < <(cache_counts)
  echo "compiler cache: $((hits1 - hits0)) hits, $((misses1 - misses0)) misses, $((unc1 - unc0)) not cacheable" \
    "(counting everyone who used the cache meanwhile)"
fi
