#!/usr/bin/env bash
# Installs what is missing, builds everything (tests with AddressSanitizer and UBSan), then runs every suite: C++
# (shell and backend), web layers (ESLint), web logic (Vitest), web screens (Playwright) and the whole app
# (WebKitWebDriver). Suites run side by side as far as the machine's cores allow, each with its own display,
# PulseAudio server and runtime dir, and (where the system lets us) its own network namespace, so no two suites
# share a port. Each suite writes its own log; the logs are printed one after another at the end, then one line
# "N passed, N failed" over all suites. QUILLMAR_TEST_CORES overrides the core count the plan is made for.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMAR_BUILD_DIR:-$here/build-test}"
results="$build/test-results"

run_start=$SECONDS
"$here/scripts/deps.sh" --test || { echo "dependency installation failed"; echo "0 passed, 1 failed"; exit 1; }
rm -rf "$results"; mkdir -p "$results"
. "$here/scripts/services.sh"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export QUILLMAR_BIN_DIR="$build/bin"

# nproc counts only the cores this process may use (taskset, cgroup limits of CI runners).
cores="${QUILLMAR_TEST_CORES:-$(nproc)}"
[ "$cores" -ge 1 ] 2>/dev/null || cores=1
half=$(( cores / 2 > 0 ? cores / 2 : 1 ))

# A suite that fails without leaving its report (a crash, a build step inside it) still counts as a failure.
missing_report() {
  local file="$1" name="$2"
  [ -s "$file" ] && return 0
  printf '<testsuite name="%s"><testcase name="%s produced no report"><failure/></testcase></testsuite>\n' "$name" "$name" > "$file"
}

# A suite that failed while its report shows no failing test (a hook that failed cancels the tests under it, and
# the whole-app runner's report then lists none) gets one, so the summary's count says what the exit status says.
failed_report() {
  local file="$1" name="$2"
  missing_report "$file" "$name"
  grep -q '<failure' "$file" && return 0
  printf '<testsuite name="%s"><testcase name="%s failed, its report lists no failing test (see its log)"><failure/></testcase></testsuite>\n' \
    "$name" "$name" >> "$file"
}

# Runs a command with a loopback interface of its own when the system allows a new network namespace (root, or
# user namespaces), so fixed ports such as the backend's are the suite's alone; otherwise as it is.
private_net() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' private-net "$@"
  else
    "$@"
  fi
}

# Starts this suite's own X display and PulseAudio server; they are stopped by pid when the suite's shell exits.
# The lock keeps two suites from picking the same display number while one of them is still starting. Only this
# shell holds it: the services and the probes that wait for them get no copy of the descriptor, so a shell killed
# before its unlock (SIGKILL runs no trap, and its services live on) leaves the lock free for the other suites.
own_services() {
  trap qm_stop_services EXIT
  trap 'exit 143' TERM INT
  exec 9>"$results/.services.lock"
  flock 9
  qm_start_x 9>&-
  qm_start_pulse 9>&-
  flock -u 9
  exec 9>&-
}

# ---- the suites: each one a function run in a shell of its own, writing its report into $results ----

suite_ctest() {
  own_services
  # The C++ tests start programs, displays and sockets of their own; more jobs than cores makes their timing flaky.
  # A test whose timing let it down gets one more try; a fuzz target's find is no accident of timing, and another
  # try with a new seed would most likely pass: those run on their own, once (their log shows the input that
  # failed, and the build folder keeps it).
  (cd "$build" && private_net ctest --output-on-failure -j"$ctest_jobs" --timeout 300 -L fuzz \
    --output-junit "$results/ctest-fuzz.xml")
  local fuzz_rc=$?
  (cd "$build" && private_net ctest --output-on-failure -j"$ctest_jobs" --timeout 300 -LE fuzz --repeat until-pass:2 \
    --output-junit "$results/ctest.xml")
  local rc=$?
  missing_report "$results/ctest.xml" ctest
  # A build without clang has no fuzz targets: ctest then writes no report, and that is no failure.
  [ "$fuzz_rc" -eq 0 ] || missing_report "$results/ctest-fuzz.xml" "ctest fuzz targets"
  [ "$fuzz_rc" -eq 0 ] && return $rc
  return $fuzz_rc
}

suite_eslint() {
  # Import boundaries (app -> features -> shared, no feature imports another) and no import cycles.
  if (cd "$here/web" && npx eslint --max-warnings 0 src); then
    printf '<testsuite name="eslint" tests="1" failures="0"><testcase name="web/src layers and cycles"/></testsuite>\n' > "$results/eslint.xml"
  else
    printf '<testsuite name="eslint" tests="1" failures="1"><testcase name="web/src layers and cycles"><failure message="eslint found violations (see the log)"/></testcase></testsuite>\n' > "$results/eslint.xml"
    return 1
  fi
}

suite_vitest() {
  (cd "$here/web" && private_net npx vitest run --maxWorkers="$vitest_workers" --reporter=default --reporter=junit \
    --outputFile.junit="$results/vitest.xml")
  local rc=$?
  missing_report "$results/vitest.xml" vitest
  return $rc
}

suite_playwright() {
  (cd "$here/web" && PLAYWRIGHT_JUNIT_OUTPUT_NAME="$results/playwright.xml" private_net npx playwright test --reporter=list,junit)
  local rc=$?
  missing_report "$results/playwright.xml" playwright
  return $rc
}

# One file of whole-app tests, with a network namespace of its own, so the backend's fixed port is its alone and no
# closed connection of an earlier file holds it. A file that hangs (a process it started and never stopped keeps
# node running) is stopped after 15 minutes; the longest takes two on 8 cores.
e2e_file() {
  timeout --kill-after=30 900 unshare -n bash -c 'ip link set lo up && exec node --test --test-concurrency=1 --test-reporter=spec --test-reporter-destination=stdout --test-reporter=junit --test-reporter-destination="$0" "$1"' \
    "$2" "$1"
}

# The files of one lane run one after another on the lane's display. A file that fails runs once more: its first
# report is kept beside as *.first-try and the summary names every test that passed only then, with its first
# failure. A test that fails both times fails the run. Lanes take the files from one queue, largest first: each
# claims the next file not yet claimed, so a lane that starts later (once ctest leaves its cores) takes what is left.
suite_e2e() {
  own_services
  local rc=0 file name report start
  for file in $(ls -S "$here"/tests/e2e/*.test.mjs); do
    name=$(basename "$file" .test.mjs)
    mkdir "$results/.e2e-claim-$name" 2>/dev/null || continue
    report="$results/e2e-$name.xml"
    echo "--- $name"
    start=$SECONDS
    if ! e2e_file "$file" "$report"; then
      missing_report "$report" "e2e $name"
      mv "$report" "$results/e2e-$name.first-try"
      echo "--- $name failed after $(( SECONDS - start )) s: once more"
      if ! e2e_file "$file" "$report"; then
        rc=1
        failed_report "$report" "e2e $name"
      fi
      missing_report "$report" "e2e $name"
    fi
    echo "--- $name took $(( SECONDS - start )) s"
  done
  return $rc
}

# ---- the plan: name, function, cores it keeps busy, whether it needs the native build; longest first, so the
# long ones start at once. Suites that need no native program (ESLint, Vitest) start beside the build: on a small
# machine the build leaves a core idle while it builds the web interface, configures, and links, and on a large one
# they finish before it does. ----
ctest_jobs=$(( cores >= 4 ? cores - 2 : cores ))
vitest_workers=$half
plan=()
add() { plan+=("$1|$2|$(( $3 < cores ? $3 : cores ))|${4:-native}"); }
add "C++ tests (ctest)" suite_ctest "$ctest_jobs"
# On 8 cores and more the whole-app files run in two lanes: the second starts once ctest leaves its cores.
if [ -d "$here/tests/e2e" ]; then
  e2e_lanes=$(( cores >= 8 ? 2 : 1 ))
  for (( lane = 0; lane < e2e_lanes; lane++ )); do
    add "whole app (WebKitWebDriver)$([ "$e2e_lanes" -gt 1 ] && echo ", lane $(( lane + 1 )) of $e2e_lanes")" suite_e2e 2
  done
fi
if [ -f "$here/web/package.json" ]; then
  [ -d "$here/web/e2e" ] && add "web screens (playwright)" suite_playwright 2
  add "web logic (vitest)" suite_vitest "$vitest_workers" early
  add "web layers (eslint)" suite_eslint 1 early
fi
echo "running ${#plan[@]} suites on $cores cores (ctest -j$ctest_jobs, vitest $vitest_workers workers)"

# Each suite runs in a process group of its own, so an interrupted run can stop a suite with all it started.
set -m
declare -A running=() weight_of=() started=()
declare -a rc_of=() took=()
used=0
stop_all() {
  local pid
  for pid in "${!running[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${!running[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap 'stop_all; exit 130' INT TERM

start_suite() {  # <plan index>
  local i="$1" name fn w
  IFS='|' read -r name fn w _ <<< "${plan[$i]}"
  ( "$fn"; rc=$?; echo "$SECONDS" > "$results/suite-$i.end"; times > "$results/suite-$i.times"
    awk 'NR == 2 {for (i = 1; i <= 2; i++) {split($i, t, /[ms]/); s += t[1] * 60 + t[2]}
      printf "(processor time of this suite: %d s)\n", s}' "$results/suite-$i.times"
    exit $rc ) </dev/null >"$results/suite-$i.log" 2>&1 &
  running[$!]=$i; weight_of[$!]=$w; started[$i]=$SECONDS
  used=$(( used + w ))
  echo "[$(date +%T)] started: $name"
}

pending=()
for i in "${!plan[@]}"; do
  IFS='|' read -r _ _ _ needs <<< "${plan[$i]}"
  if [ "$needs" = early ]; then start_suite "$i"; else pending+=("$i"); fi
done

build_start=$SECONDS
# Tests on and benchmarks off by name: both are off by default, and a build folder keeps the setting it was
# configured with.
if ! QUILLMAR_BUILD_DIR="$build" QUILLMAR_CMAKE_ARGS="-DQUILLMAR_SANITIZE=ON -DQUILLMAR_TEST_HOOKS=ON -DQUILLMAR_BUILD_TESTS=ON -DQUILLMAR_BUILD_BENCH=OFF ${QUILLMAR_CMAKE_ARGS:-}" \
  "$here/scripts/build.sh"; then
  echo "build failed"; stop_all; echo "0 passed, 1 failed"; exit 1
fi
build_end=$SECONDS
echo "build took $((build_end - build_start)) s"

while [ ${#pending[@]} -gt 0 ] || [ ${#running[@]} -gt 0 ]; do
  # In the plan's order: a suite waiting for its cores is not overtaken by smaller ones, which would keep taking the
  # cores it waits for (ctest waited behind both whole-app lanes and Playwright that way).
  rest=()
  for i in "${pending[@]}"; do
    IFS='|' read -r name fn w _ <<< "${plan[$i]}"
    if [ ${#rest[@]} -eq 0 ] && { [ ${#running[@]} -eq 0 ] || [ $(( used + w )) -le "$cores" ]; }; then
      start_suite "$i"
    else
      rest+=("$i")
    fi
  done
  pending=("${rest[@]}")
  [ ${#running[@]} -eq 0 ] && break
  done_pid=""
  wait -n -p done_pid "${!running[@]}"
  rc=$?
  [ -n "$done_pid" ] || continue
  i=${running[$done_pid]}
  # A suite that ran beside the build is reaped only after it: its own end time counts.
  rc_of[$i]=$rc; took[$i]=$(( $(cat "$results/suite-$i.end" 2>/dev/null || echo "$SECONDS") - started[$i] ))
  used=$(( used - weight_of[$done_pid] ))
  unset "running[$done_pid]"
  IFS='|' read -r name _ _ <<< "${plan[$i]}"
  echo "[$(date +%T)] finished: $name in ${took[$i]} s ($([ "$rc" -eq 0 ] && echo ok || echo "FAILED, exit $rc"))"
done
set +m

# The logs of failed suites come last, next to the summary, where a cut-off log still shows them.
status=0
for failing in 0 1; do
  for i in "${!plan[@]}"; do
    suite_failed=1; [ "${rc_of[$i]:-1}" -eq 0 ] && suite_failed=0
    [ "$suite_failed" = "$failing" ] || continue
    IFS='|' read -r name _ _ <<< "${plan[$i]}"
    echo; echo "=== $name (${took[$i]:-?} s, exit ${rc_of[$i]:-?}) ==="
    cat "$results/suite-$i.log"
    [ "$failing" = 0 ] || status=1
  done
done

echo
node "$here/tools/summarize-junit.mjs" "$results"
sum=$?
echo "whole run: $SECONDS s (packages and build $((build_end - run_start)) s, suites after the build $((SECONDS - build_end)) s)"
[ $status -eq 0 ] && [ $sum -eq 0 ]
