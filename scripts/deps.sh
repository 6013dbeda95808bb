#!/usr/bin/env bash
# Installs what building, running and testing Quillmar needs on Debian 12.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/on-error.sh"

build_pkgs=(g++ cmake make ccache pkg-config git ca-certificates nodejs npm
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libxi-dev libxtst-dev libxfixes-dev libxrandr-dev libxdamage-dev
  libpulse-dev libsndfile1-dev nlohmann-json3-dev libcurl4-openssl-dev libasio-dev libbrotli-dev
  libsodium-dev libarchive-dev libsqlite3-dev libicu-dev libcpp-httplib-dev libespeak-ng-dev espeak-ng-data flite1-dev libpocketsphinx-dev
  pocketsphinx-en-us libzip-dev libgtest-dev libgmock-dev libssl-dev)
test_pkgs=(xvfb xauth openbox xdotool xclip x11-utils imagemagick pulseaudio pulseaudio-utils
  espeak-ng sox webkit2gtk-driver chromium util-linux iproute2 procps
  xterm stterm x11-xkb-utils xfce4-clipman
  gstreamer1.0-pulseaudio gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  fonts-noto-cjk
  # libFuzzer comes with clang; the fuzz tests are built with it. The test build links with lld.
  clang lld)

want=("${build_pkgs[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${test_pkgs[@]}"); fi

start=$SECONDS
missing=()
# One question to the package database for all of them: it is read anew for each question, which took half a
# second each on a loaded machine (half a minute for the list).
# dpkg-query exits 1 when the database has never heard of one of them (the usual case on a fresh machine) and still
# lists the ones it knows: that is an answer, not a failure.
installed=" $({ dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${want[@]}" 2>/dev/null || true; } |
  awk '$2 == "ii" {printf "%s ", $1}')"
for p in "${want[@]}"; do
  # nodejs/npm may come from elsewhere on a developer machine; the commands are what matter.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  case "$installed" in *" $p "*) ;; *) missing+=("$p") ;; esac
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get update -qq; then
    echo "[deps] apt-get update failed: the package lists could not be read (network, sources or lock?)" >&2
    exit 1
  fi
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "[deps] apt-get install failed: these packages are still missing: ${missing[*]}" >&2
    exit 1
  fi
fi
echo "[deps] system packages: $((SECONDS - start)) s (${#missing[@]} installed)"

# Web interface packages, from the lock file.
if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.quillmar-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
    start=$SECONDS
    if ! (cd "$here/web" && npm ci --no-audit --no-fund); then
      echo "[deps] npm ci failed in web/: the web interface's packages are not installed" >&2
      exit 1
    fi
    cp "$here/web/package-lock.json" "$stamp"
    echo "[deps] npm ci: $((SECONDS - start)) s"
  else
    echo "[deps] npm packages up to date"
  fi
fi
