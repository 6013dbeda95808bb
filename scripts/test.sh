#!/usr/bin/env bash
# Installs what is missing, builds everything (tests with AddressSanitizer and UBSan), starts private test
# services and runs every suite: C++ (shell and backend), web logic (Vitest), web screens (Playwright) and
# the whole app (WebKitWebDriver). Ends with one line "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMAR_BUILD_DIR:-$here/build-test}"
results="$build/test-results"

"$here/scripts/deps.sh" --test || { echo "dependency installation failed"; echo "0 passed, 1 failed"; exit 1; }
QUILLMAR_BUILD_DIR="$build" QUILLMAR_CMAKE_ARGS="-DQUILLMAR_SANITIZE=ON -DQUILLMAR_TEST_HOOKS=ON ${QUILLMAR_CMAKE_ARGS:-}" \
  "$here/scripts/build.sh" || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }

rm -rf "$results"; mkdir -p "$results"
. "$here/scripts/services.sh"
trap qm_stop_services EXIT
qm_start_x
qm_start_pulse
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export QUILLMAR_BIN_DIR="$build/bin"
status=0

suite() { echo; echo "=== $1 ==="; }
# A suite that fails without leaving its report (a crash, a build step inside it) still counts as a failure.
missing_report() {
  local file="$1" name="$2"
  [ -s "$file" ] && return 0
  printf '<testsuite name="%s"><testcase name="%s produced no report"><failure/></testcase></testsuite>\n' "$name" "$name" > "$file"
}

suite "C++ tests (ctest)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 300 --repeat until-pass:2 --output-junit "$results/ctest.xml") || status=1
missing_report "$results/ctest.xml" ctest

if [ -f "$here/web/package.json" ]; then
  suite "web layers (eslint)"
  # Import boundaries (app -> features -> shared, no feature imports another) and no import cycles.
  if (cd "$here/web" && npx eslint --max-warnings 0 src); then
    printf '<testsuite name="eslint" tests="1" failures="0"><testcase name="web/src layers and cycles"/></testsuite>\n' > "$results/eslint.xml"
  else
    status=1
    printf '<testsuite name="eslint" tests="1" failures="1"><testcase name="web/src layers and cycles"><failure message="eslint found violations (see the log)"/></testcase></testsuite>\n' > "$results/eslint.xml"
  fi

  suite "web logic (vitest)"
  (cd "$here/web" && npx vitest run --reporter=default --reporter=junit --outputFile.junit="$results/vitest.xml") || status=1
  missing_report "$results/vitest.xml" vitest
  if [ -d "$here/web/e2e" ]; then
    suite "web screens (playwright)"
    (cd "$here/web" && PLAYWRIGHT_JUNIT_OUTPUT_NAME="$results/playwright.xml" npx playwright test --reporter=list,junit) || status=1
    missing_report "$results/playwright.xml" playwright
  fi
fi

if [ -d "$here/tests/e2e" ]; then
  suite "whole app (WebKitWebDriver)"
  # The app and its sidecar get a network namespace of their own, so the fixed backend port is theirs alone.
  unshare -n bash -c 'ip link set lo up && exec node --test --test-concurrency=1 --test-reporter=spec --test-reporter-destination=stdout --test-reporter=junit --test-reporter-destination="$0" "$1"/tests/e2e/' \
    "$results/e2e.xml" "$here" || status=1
  missing_report "$results/e2e.xml" e2e
fi

echo
node "$here/tools/summarize-junit.mjs" "$results"
sum=$?
[ $status -eq 0 ] && [ $sum -eq 0 ]
