#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a bounded time.
#
#   scripts/fuzz.sh            `make fuzz`: FUZZ_SECONDS (default 60) per target. New
#                              inputs collect in build/fuzz/corpus/<target> and carry
#                              over to the next run.
#   scripts/fuzz.sh --brief    `make test`: each target first runs every input of its
#                              checked-in corpus (tests/fuzz/corpus/<target>), then
#                              fuzzes from there for FUZZ_TEST_SECONDS (default 10),
#                              in a scratch folder: the checked-in corpus never changes.
#
# Only targets named on the command line run, when any are (e.g. `local_request`).
# A crash, a leak, a broken property or a hang (-timeout) fails the target; its input
# is kept in build/fuzz/findings/<target>/. Add it to the corpus (or as a unit test)
# once the fault is fixed. Prints one line "fuzz <target>: passed|failed" per target
# and exits non-zero when any failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

brief=0
targets=()
for arg in "$@"; do
  case "$arg" in
    --brief) brief=1 ;;
    *) targets+=("$arg") ;;
  esac
done

if ! { cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"$(nproc)" --target fuzzers; }; then
  echo "fuzz: the build failed"
  exit 1
fi

bin=$root/build/fuzz/bin
[ ${#targets[@]} -gt 0 ] || targets=($(cd tests/fuzz/corpus && ls))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-14/bin/llvm-symbolizer}

if [ "$brief" = 1 ]; then
  seconds=${FUZZ_TEST_SECONDS:-10}
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
else
  seconds=${FUZZ_SECONDS:-60}
fi

failed=0
for t in "${targets[@]}"; do
  exe=$bin/fuzz_$t
  seeds=$root/tests/fuzz/corpus/$t
  findings=$root/build/fuzz/findings/$t
  mkdir -p "$findings"
  if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
    echo "fuzz $t: failed (no program or no corpus)"
    failed=$((failed + 1))
    continue
  fi
  if [ "$brief" = 1 ]; then work=$scratch/$t; else work=$root/build/fuzz/corpus/$t; fi
  mkdir -p "$work"
  log=$root/build/fuzz/$t.log
  # New inputs go to the first folder only; the seeds are read, never written.
  "$exe" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  status=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -1)
  if [ "$status" = 0 ]; then
    echo "fuzz $t: passed (${runs:-?} inputs in ${seconds} s)"
  else
    echo "fuzz $t: failed (status $status; log $log; input in $findings)"
    grep -E -A4 '^property broken|^==[0-9]+==ERROR|^SUMMARY' "$log" | head -20
    failed=$((failed + 1))
  fi
done
[ "$failed" = 0 ]
