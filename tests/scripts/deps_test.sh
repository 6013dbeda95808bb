#!/usr/bin/env bash
# scripts/deps.sh against a package database that has never heard of some of its packages, as on a fresh machine.
# The script runs from a copy, with fake dpkg-query, dpkg, apt-get and sudo first on PATH: dpkg-query answers as the
# real one does (known packages listed, "no packages found matching" and exit 1 for the others), apt-get records what
# it is asked and fails when told to. Usage: deps_test.sh <source tree>
set -uo pipefail
src="${1:?usage: deps_test.sh <source tree>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$src/scripts/deps.sh" "$src/scripts/on-error.sh" "$work/tree/scripts/"

# The fake database: every package is installed ("ii") but for those listed in $FAKE_DB as "<package> unknown"
# (never heard of) or "<package> rc" (removed, its configuration left, as after apt-get remove).
cat > "$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
rc=0
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  case "$(awk -v p="$p" '$1 == p {print $2}' "$FAKE_DB")" in
    unknown) echo "dpkg-query: no packages found matching $p" >&2; rc=1 ;;
    rc) echo "$p rc" ;;
    *) echo "$p ii" ;;
  esac
done
exit $rc
FAKE
cat > "$work/bin/dpkg" <<'FAKE'
#!/usr/bin/env bash
echo "dpkg $*" >> "$FAKE_LOG"
exit 1
FAKE
cat > "$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "apt-get $*" >> "$FAKE_LOG"
case " $* " in *" install "*) [ -z "${FAKE_APT_FAIL:-}" ] || { echo "E: Unable to locate package ${!#}" >&2; exit 100; } ;; esac
exit 0
FAKE
cat > "$work/bin/sudo" <<'FAKE'
#!/usr/bin/env bash
exec "$@"
FAKE
# node and npm are there (the script asks for the commands, not the packages, where they came from elsewhere).
printf '#!/bin/sh\nexit 0\n' > "$work/bin/node"; cp "$work/bin/node" "$work/bin/npm"
chmod +x "$work/bin/"*

make_db() {  # <unknown...> -- <removed...>
  local p status=unknown
  : > "$work/db"
  for p in "$@"; do
    if [ "$p" = -- ]; then status=rc; else echo "$p $status" >> "$work/db"; fi
  done
}

run_deps() {  # <expected status: 0 or nonzero> <args...>; output in $work/out, apt-get's calls in $work/log
  : > "$work/log"
  PATH="$work/bin:$PATH" FAKE_DB="$work/db" FAKE_LOG="$work/log" bash "$work/tree/scripts/deps.sh" "$@" \
    > "$work/out" 2>&1
}

asked_for() { grep '^apt-get .*install' "$work/log" | sed 's/.*--no-install-recommends //' | tr ' ' '\n' | sort | tr '\n' ' '; }

check_case() {  # <name> <args of deps.sh> <expected packages asked for, sorted>
  local name="$1" args="$2" want="$3" rc got
  run_deps $args; rc=$?
  got=$(asked_for)
  echo "--- $name: exit $rc"; sed 's/^/    /' "$work/out"
  [ "$rc" -eq 0 ] || fail "$name: exit $rc"
  [ "$got" = "$want" ] || fail "$name: asked apt-get for [$got], expected [$want]"
  ! grep -q '^dpkg ' "$work/log" || fail "$name: asked dpkg itself: $(grep '^dpkg ' "$work/log")"
}

# A fresh machine: build packages unknown to the database, one removed, and with --test a test package unknown too.
make_db libwebkit2gtk-4.1-dev libcpp-httplib-dev xvfb -- libsodium-dev
check_case "build packages, some unknown" "" "libcpp-httplib-dev libsodium-dev libwebkit2gtk-4.1-dev "
check_case "with --test, some unknown" "--test" "libcpp-httplib-dev libsodium-dev libwebkit2gtk-4.1-dev xvfb "
grep -q '^apt-get update' "$work/log" || fail "the package lists were not updated before the install"

# A machine that has everything: nothing is asked of apt-get.
make_db
check_case "everything installed" "--test" ""
[ ! -s "$work/log" ] || fail "apt-get was run on a machine that has everything: $(cat "$work/log")"

# apt-get fails: the script says so, names what is missing and exits non-zero.
make_db chromium
FAKE_APT_FAIL=1 run_deps --test; rc=$?
echo "--- apt-get fails: exit $rc"; sed 's/^/    /' "$work/out"
[ "$rc" -ne 0 ] || fail "a failing apt-get ended with exit 0"
grep -q 'apt-get install failed.*chromium' "$work/out" || fail "a failing apt-get was not reported with the missing package"

# The package lists cannot be read: said so, not silent.
printf '#!/bin/sh\nexit 2\n' > "$work/bin/apt-get"
make_db xclip
run_deps --test; rc=$?
echo "--- apt-get update fails: exit $rc"; sed 's/^/    /' "$work/out"
[ "$rc" -ne 0 ] || fail "a failing apt-get update ended with exit 0"
grep -q 'apt-get update failed' "$work/out" || fail "a failing apt-get update was not reported"

# npm ci fails: said so, non-zero, and the next run tries again (no stamp of a lock file that was not installed).
mkdir -p "$work/tree/web"; echo '{"lockfileVersion": 3}' > "$work/tree/web/package-lock.json"
printf '#!/bin/sh\necho "npm error network request failed" >&2\nexit 1\n' > "$work/bin/npm"
make_db
for attempt in 1 2; do
  run_deps; rc=$?
  echo "--- npm ci fails, run $attempt: exit $rc"; sed 's/^/    /' "$work/out"
  [ "$rc" -ne 0 ] || fail "a failing npm ci ended with exit 0 (run $attempt)"
  grep -q 'npm ci failed' "$work/out" || fail "a failing npm ci was not reported (run $attempt)"
done

if [ "$failures" -eq 0 ]; then echo "deps.sh: all cases passed"; else echo "deps.sh: $failures failures"; exit 1; fi
