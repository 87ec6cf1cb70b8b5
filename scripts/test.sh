#!/usr/bin/env bash
# `make test`: installs what is missing, builds the native and the Windows programs
# with every test, and runs every suite:
#   1. native unit tests (AddressSanitizer + UBSan), through ctest, one entry per test;
#   2. the libFuzzer targets over their seed corpus, then briefly fuzzed (tests/fuzz);
#   3. the concurrency tests under ThreadSanitizer (orlo_tsan_tests);
#   4. the same unit tests cross-built for Windows, under Wine, through ctest, one
#      entry per test file, each writing gtest's JSON report;
#   5. Windows whole-program scenarios under Wine (tests/wine/*.sh);
#   6. the installer, the uninstaller and the portable zip under Wine (tests/installer);
#   7. the release: signatures, a second build from nothing that must give the same
#      bytes, the third-party notices against the link map, the symbols (tests/release);
#   8. browser tests of the control page in headless Chromium (tests/browser);
#   9. the installed Windows program walked end to end in Chromium, under Wine;
#  10. load and fault scripts, short forms (tests/load).
# Every suite runs even when an earlier one failed, and each has a time limit. A
# suite that cannot run (its script or program missing, no results) is a failure,
# never a silent gap. The last lines count tests: passed, failed and skipped apart
# (a skipped test is not a pass; the skipped ones are named). The exit status is
# non-zero when anything failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
logs=$root/build/test-logs
jobs=$(nproc)

bash scripts/install-deps.sh || exit 1
mkdir -p "$logs"

step() { echo; echo "=== $*"; }

step "build: native (sanitizers)"
cmake --preset native >/dev/null && cmake --build --preset native -j"$jobs" || exit 1
step "build: windows (MinGW-w64)"
cmake --preset windows >/dev/null && cmake --build --preset windows -j"$jobs" || exit 1

passed=0
failed=0
skipped=0
failures=()
skips=()

fail_suite() {  # name, reason
  failed=$((failed + 1))
  failures+=("$1 ($2)")
}

# ctest's summary line "N% tests passed, F tests failed out of T", and the entries
# it lists as "(Skipped)" (ctest counts those among the passed).
count_ctest() {
  local log=$1 name=$2 line total fails skip
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then fail_suite "$name" "no ctest summary"; return; fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
  [ "$total" -gt 0 ] || { fail_suite "$name" "no tests"; return; }
  passed=$((passed + total - fails - skip))
  failed=$((failed + fails))
  skipped=$((skipped + skip))
  [ "$fails" = 0 ] || failures+=("$name")
  while read -r s; do [ -n "$s" ] && skips+=("$name: $s"); done \
    < <(grep -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" | sed -E 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/')
}

# gtest's summary lines in a log: "[  PASSED  ] N", "[  FAILED  ] N tests, listed
# below:", "[  SKIPPED ] N" (summed over every run in the log) and the names of the
# skipped tests. Prints "passed failed skipped runs".
gtest_counts() {
  awk '
    /^\[  PASSED  \] [0-9]+ tests?\./ { p += $4; runs++ }
    /^\[  FAILED  \] [0-9]+ tests?, listed below:/ { f += $4 }
    /^\[  SKIPPED \] [0-9]+ tests?, listed below:/ { s += $4 }
    END { print p + 0, f + 0, s + 0, runs + 0 }' "$1"
}

step "suite: native unit tests"
timeout -k 30 2400 ctest --test-dir build/native --output-on-failure 2>&1 | tee "$logs/native.log"
count_ctest "$logs/native.log" native

# Fuzz targets (tests/fuzz), each over its checked-in seed corpus and then briefly
# fuzzed from there (scripts/fuzz.sh --brief; FUZZ_TEST_SECONDS each, default 10).
# One count per target.
step "suite: fuzz targets over their seed corpus"
suite_start=$SECONDS
timeout -k 30 900 bash scripts/fuzz.sh --brief 2>&1 | tee "$logs/fuzz.log"
status=${PIPESTATUS[0]}
fp=$(grep -cE '^fuzz [a-z_]+: passed' "$logs/fuzz.log")
ff=$(grep -cE '^fuzz [a-z_]+: failed' "$logs/fuzz.log")
passed=$((passed + fp)); failed=$((failed + ff))
if [ $((fp + ff)) = 0 ]; then
  fail_suite fuzz "not built, or no target ran"
elif [ "$status" != 0 ]; then
  [ "$ff" -gt 0 ] || failed=$((failed + 1))
  failures+=(fuzz)
fi
echo "fuzz suite: $((SECONDS - suite_start)) s"

# The manager, lifecycle, controller, quota, local-API and server tests built with
# ThreadSanitizer (preset "tsan", program orlo_tsan_tests). A race report fails the
# suite even when every test passed. Run without address-space randomisation
# (setarch -R): kernels that randomise more address bits than the detector's fixed
# memory layout allows make it stop at start.
step "suite: concurrency tests under ThreadSanitizer"
suite_start=$SECONDS
if cmake --preset tsan >/dev/null && cmake --build --preset tsan -j"$jobs" --target orlo_tsan_tests; then
  TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    timeout -k 30 1200 setarch "$(uname -m)" -R build/tsan/bin/orlo_tsan_tests 2>&1 | tee "$logs/tsan.log"
  status=${PIPESTATUS[0]}
  read -r tp tf ts runs < <(gtest_counts "$logs/tsan.log")
  reports=$(grep -c '^WARNING: ThreadSanitizer' "$logs/tsan.log")
  passed=$((passed + tp)); failed=$((failed + tf)); skipped=$((skipped + ts))
  if [ "$runs" = 0 ]; then
    fail_suite tsan "no tests ran (status $status)"
  elif [ "$status" != 0 ]; then
    [ "$tf" -gt 0 ] || failed=$((failed + 1))
    failures+=("tsan ($reports reports, see $logs/tsan.log)")
  fi
  [ "$ts" = 0 ] || skips+=("tsan: $ts (see $logs/tsan.log)")
else
  fail_suite tsan "build failed"
fi
echo "tsan suite: $((SECONDS - suite_start)) s"

step "suite: unit tests under Wine"
results=$root/build/windows/tests/test-results
rm -rf "$results"
timeout -k 30 2400 bash scripts/with-wine.sh ctest --test-dir build/windows --output-on-failure 2>&1 |
  tee "$logs/wine.log"
# Test by test from the JSON reports; an entry that failed without a report (it
# crashed or ran out of time) counts as one failure.
read -r wp wf ws < <(python3 - "$results" "$logs/wine.log" <<'PY'
import glob, json, os, re, sys
results, log = sys.argv[1], sys.argv[2]
os.makedirs(results, exist_ok=True)
p = f = s = 0
names, failures_in = [], {}
for path in sorted(glob.glob(os.path.join(results, "*.json"))):
    entry = os.path.splitext(os.path.basename(path))[0]
    failures_in[entry] = 0
    with open(path) as fh:
        report = json.load(fh)
    for suite in report.get("testsuites", []):
        for test in suite.get("testsuite", []):
            if test.get("status") == "NOTRUN":
                continue
            if test.get("failures"):
                f += 1
                failures_in[entry] += 1
            elif test.get("result") == "SKIPPED":
                s += 1
                names.append(suite["name"] + "." + test["name"])
            else:
                p += 1
# An entry ctest failed whose report names no failure (no report: it crashed or
# ran out of time) counts once.
text = open(log, errors="replace").read()
if "The following tests FAILED:" in text:
    listed = text.split("The following tests FAILED:")[-1]
    for entry in re.findall(r"^\s*\d+ - wine\.(\S+) \(", listed, re.M):
        if failures_in.get(entry, 0) == 0:
            f += 1
with open(os.path.join(results, "skipped.txt"), "w") as out:
    out.write("\n".join(names))
print(p, f, s)
PY
)
if [ -z "${wp:-}" ] || ! grep -qE 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/wine.log"; then
  fail_suite wine "no results"
elif [ $((wp + wf + ws)) -eq 0 ]; then
  fail_suite wine "no tests ran"
else
  passed=$((passed + wp)); failed=$((failed + wf)); skipped=$((skipped + ws))
  [ "$wf" = 0 ] || failures+=(wine)
  while read -r s; do [ -n "$s" ] && skips+=("wine: $s"); done < "$results/skipped.txt"
fi

scenarios=(tests/wine/*.sh)
[ -e "${scenarios[0]}" ] || fail_suite "wine scenarios" "no tests/wine/*.sh"
for t in "${scenarios[@]}"; do
  [ -e "$t" ] || continue
  step "scenarios under Wine: $t"
  log=$logs/$(basename "$t").log
  timeout -k 30 1200 bash scripts/with-wine.sh bash "$t" "$root/build/windows/bin" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  read -r sp sf ss runs < <(gtest_counts "$log")
  passed=$((passed + sp)); failed=$((failed + sf)); skipped=$((skipped + ss))
  if [ "$status" != 0 ]; then
    [ "$sf" -gt 0 ] || failed=$((failed + 1))
    failures+=("$t")
  elif [ "$runs" = 0 ]; then
    fail_suite "$t" "no tests ran"
  fi
  [ "$ss" = 0 ] || skips+=("$t: $ss (see $log)")
done

# The Windows packages under Wine, each case in a fresh prefix (tests/installer/run.sh):
# install, upgrade over a running copy, a copy that does not answer, uninstall, zip.
step "suite: installer and portable zip under Wine"
if [ ! -f tests/installer/run.sh ]; then
  fail_suite installer "tests/installer/run.sh is missing"
else
  timeout -k 30 1200 bash tests/installer/run.sh "$root/build/windows/bin" 2>&1 | tee "$logs/installer.log"
  status=${PIPESTATUS[0]}
  p=$(sed -nE 's/^([0-9]+) passed, [0-9]+ failed$/\1/p' "$logs/installer.log" | tail -1)
  f=$(sed -nE 's/^[0-9]+ passed, ([0-9]+) failed$/\1/p' "$logs/installer.log" | tail -1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ -z "$p" ]; then
    fail_suite installer "no results"
  elif [ "$status" != 0 ]; then
    [ "${f:-0}" -gt 0 ] || failed=$((failed + 1))
    failures+=(installer)
  fi
fi

# What `make dist` makes, checked as a user or a distributor would (tests/release/run.sh):
# unsigned and signed packages (a throwaway certificate; the uninstaller from a silent
# install under Wine), certificates refused, a signing that fails half-way, the
# notices, the symbols, and the same commit built a second time from nothing, without
# a compiler cache, in another folder: the packages must be byte for byte the same.
step "suite: the release (signatures, reproducible packages, notices, symbols)"
if [ ! -f tests/release/run.sh ]; then
  fail_suite release "tests/release/run.sh is missing"
else
  timeout -k 30 2400 bash tests/release/run.sh "$root/build/windows/bin" 2>&1 | tee "$logs/release.log"
  status=${PIPESTATUS[0]}
  p=$(sed -nE 's/^([0-9]+) passed, [0-9]+ failed$/\1/p' "$logs/release.log" | tail -1)
  f=$(sed -nE 's/^[0-9]+ passed, ([0-9]+) failed$/\1/p' "$logs/release.log" | tail -1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ -z "$p" ]; then
    fail_suite release "no results"
  elif [ "$status" != 0 ]; then
    [ "${f:-0}" -gt 0 ] || failed=$((failed + 1))
    failures+=(release)
  fi
fi

# Counts a node:test log ("# pass N", "# fail N", ...) of suite $2 that ended with $3.
count_node_tests() {
  local log=$1 name=$2 status=$3 p f c s d
  count() { grep -E "^# $1 [0-9]+" "$log" | tail -1 | awk '{print $3}'; }
  p=$(count pass); f=$(count fail); c=$(count cancelled); s=$(count skipped); d=$(count todo)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0} + ${c:-0}))
  skipped=$((skipped + ${s:-0} + ${d:-0}))
  if [ -z "$p" ]; then
    fail_suite "$name" "no results"
  elif [ "$status" != 0 ]; then
    [ $((${f:-0} + ${c:-0})) -gt 0 ] || failed=$((failed + 1))
    failures+=("$name")
  fi
  [ $((${s:-0} + ${d:-0})) = 0 ] || skips+=("$name: $((${s:-0} + ${d:-0})) (see $log)")
}

step "suite: browser tests (headless Chromium)"
if [ ! -f tests/browser/run.sh ]; then
  fail_suite browser "tests/browser/run.sh is missing"
else
  ORLO_VPN_BIN=$root/build/native/bin timeout -k 30 1200 bash tests/browser/run.sh 2>&1 | tee "$logs/browser.log"
  count_node_tests "$logs/browser.log" browser "${PIPESTATUS[0]}"
fi

# The installed Windows program walked end to end in headless Chromium, under Wine in
# a fresh prefix (tests/browser/run_windows.sh).
step "suite: the installed Windows program end to end (Chromium, Wine)"
if [ ! -f tests/browser/run_windows.sh ]; then
  fail_suite windows-e2e "tests/browser/run_windows.sh is missing"
else
  timeout -k 30 900 bash tests/browser/run_windows.sh "$root/build/windows/bin" 2>&1 | tee "$logs/windows-e2e.log"
  count_node_tests "$logs/windows-e2e.log" windows-e2e "${PIPESTATUS[0]}"
fi

# Load and fault scripts, short forms (tests/load/run.sh; `make soak` runs the long
# ones): the state route under wrk while connecting, rule edits in a row, the core and
# the program killed. They run on the release build, whose memory figures are the
# program's own (the sanitizers' allocator keeps what it frees).
step "suite: load and faults (short)"
if [ ! -f tests/load/run.sh ]; then
  fail_suite load "tests/load/run.sh is missing"
elif ! { cmake --preset native-release >/dev/null &&
  cmake --build --preset native-release -j"$jobs" --target orlo-vpn testcore; }; then
  fail_suite load "the native-release build failed"
else
  timeout -k 30 900 bash tests/load/run.sh build/native-release/bin build/windows/bin 2>&1 | tee "$logs/load.log"
  status=${PIPESTATUS[0]}
  p=$(sed -nE 's/^([0-9]+) passed, [0-9]+ failed$/\1/p' "$logs/load.log" | tail -1)
  f=$(sed -nE 's/^[0-9]+ passed, ([0-9]+) failed$/\1/p' "$logs/load.log" | tail -1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ -z "$p" ]; then
    fail_suite load "no results"
  elif [ "$status" != 0 ]; then
    [ "${f:-0}" -gt 0 ] || failed=$((failed + 1))
    failures+=(load)
  fi
fi

echo
for s in "${skips[@]}"; do echo "skipped: $s"; done
[ ${#failures[@]} -eq 0 ] || echo "failed suites: ${failures[*]}"
echo "total: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
