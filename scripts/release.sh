#!/usr/bin/env bash
# Makes a signed release of a build: packs quillmar, quillmar-server and quillmar-mcp into a package, signs it with
# the release key and writes the update manifest (latest.json) to upload beside it.
#
#   scripts/release.sh --secret-key FILE --base-url https://host/releases/download/vX.Y.Z [--out DIR] [--notes FILE]
#
# The secret key is read from the given file only (make one with the quillmar_gen_update_key tool, kept outside the
# repository); its public half belongs in config/app.json as the updater's `pubkey`. The version is the one of
# config/app.json; the build comes from build/ (or $QUILLMAR_BUILD_DIR) and is made first when missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/on-error.sh"
build="${QUILLMAR_BUILD_DIR:-$here/build}"
out="$here/dist/release"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --secret-key|--base-url|--notes|--date) args+=("$1" "$2"); shift 2 ;;
    *) echo "release.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
version="$(node -e 'process.stdout.write(require(process.argv[1]).version)' "$here/config/app.json")"
[ -x "$build/bin/quillmar" ] || QUILLMAR_BUILD_DIR="$build" "$here/scripts/build.sh"
cmake --build "$build" --target quillmar-release -j"$(nproc)" >/dev/null

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
for exe in quillmar quillmar-server quillmar-mcp; do
  if [ -x "$build/bin/$exe" ]; then cp "$build/bin/$exe" "$stage/"
  else echo "release.sh: warning: $exe is not in the build; the package goes without it" >&2; fi
done
"$build/tools/quillmar-release" --install-dir "$stage" --version "$version" --out "$out" "${args[@]}"
