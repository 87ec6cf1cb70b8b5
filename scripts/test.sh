#!/usr/bin/env bash
# `make test`: installs what is missing, builds the native and the Windows programs
# with every test, and runs every suite:
#   1. native unit tests (AddressSanitizer + UBSan), through ctest;
#   2. the same unit tests cross-built for Windows, under Wine, through ctest;
#   3. Windows whole-program scenarios under Wine (tests/wine/*.sh);
#   4. the installer, the uninstaller and the portable zip under Wine (tests/installer);
#   5. browser tests of the control page in headless Chromium (tests/browser);
#   6. the installed Windows program walked end to end in Chromium, under Wine.
# Every suite runs even when an earlier one failed; the exit status is non-zero
# when any failed, and the last line sums them up.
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
failures=()

# Adds the counts of a ctest log ("N% tests passed, F tests failed out of T").
count_ctest() {
  local log=$1 name=$2 line total fails
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); failures+=("$name"); return; fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  [ "$fails" = 0 ] || failures+=("$name")
}

step "suite: native unit tests"
ctest --test-dir build/native --output-on-failure 2>&1 | tee "$logs/native.log"
count_ctest "$logs/native.log" native

step "suite: unit tests under Wine"
bash scripts/with-wine.sh ctest --test-dir build/windows --output-on-failure 2>&1 | tee "$logs/wine.log"
count_ctest "$logs/wine.log" wine

for t in tests/wine/*.sh; do
  [ -e "$t" ] || continue
  step "scenario under Wine: $t"
  if bash scripts/with-wine.sh bash "$t" "$root/build/windows/bin" 2>&1 | tee "$logs/$(basename "$t").log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); failures+=("$t")
  fi
done

# The Windows packages under Wine, each case in a fresh prefix (tests/installer/run.sh):
# install, upgrade over a running copy, a copy that does not answer, uninstall, zip.
if [ -f tests/installer/run.sh ]; then
  step "suite: installer and portable zip under Wine"
  timeout -k 30 1200 bash tests/installer/run.sh "$root/build/windows/bin" 2>&1 | tee "$logs/installer.log"
  status=${PIPESTATUS[0]}
  p=$(sed -nE 's/^([0-9]+) passed, [0-9]+ failed$/\1/p' "$logs/installer.log" | tail -1)
  f=$(sed -nE 's/^[0-9]+ passed, ([0-9]+) failed$/\1/p' "$logs/installer.log" | tail -1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$status" != 0 ]; then
    [ "${f:-0}" = 0 ] && failed=$((failed + 1))
    failures+=(installer)
  fi
fi

if [ -x tests/browser/run.sh ]; then
  step "suite: browser tests (headless Chromium)"
  ORLO_VPN_BIN=$root/build/native/bin bash tests/browser/run.sh 2>&1 | tee "$logs/browser.log"
  status=${PIPESTATUS[0]}
  p=$(grep -E '^# pass [0-9]+' "$logs/browser.log" | tail -1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+' "$logs/browser.log" | tail -1 | awk '{print $3}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$status" != 0 ]; then
    [ "${f:-0}" = 0 ] && failed=$((failed + 1))
    failures+=(browser)
  fi
fi

# The installed Windows program walked end to end in headless Chromium, under Wine in
# a fresh prefix (tests/browser/run_windows.sh).
if [ -f tests/browser/run_windows.sh ]; then
  step "suite: the installed Windows program end to end (Chromium, Wine)"
  timeout -k 30 900 bash tests/browser/run_windows.sh "$root/build/windows/bin" 2>&1 | tee "$logs/windows-e2e.log"
  status=${PIPESTATUS[0]}
  p=$(grep -E '^# pass [0-9]+' "$logs/windows-e2e.log" | tail -1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+' "$logs/windows-e2e.log" | tail -1 | awk '{print $3}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$status" != 0 ]; then
    [ "${f:-0}" = 0 ] && failed=$((failed + 1))
    failures+=(windows-e2e)
  fi
fi

echo
[ ${#failures[@]} -eq 0 ] || echo "failed suites: ${failures[*]}"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
