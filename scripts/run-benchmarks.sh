#!/usr/bin/env bash
# Runs every benchmark program of the release build, then every benchmark script
# (bench/*_bench.py, given the same folder); each prints its own figures.
#   run-benchmarks.sh BIN_DIR [NAME...]
# With names, only the benchmarks whose name holds one of them ("wake" runs
# bench/wake_bench.py, which times a wake of the Windows program under Wine).
# Some of them start the program, which binds the core's fixed ports: on a machine
# where anything else may use those, run this inside a network namespace of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: run-benchmarks.sh BIN_DIR [NAME...]}
shift
names=("$@")
wanted() {
  [ ${#names[@]} -eq 0 ] && return 0
  local n
  for n in "${names[@]}"; do
    case "$1" in *"$n"*) return 0 ;; esac
  done
  return 1
}
found=0
for b in "$bin"/*_bench; do
  [ -x "$b" ] || continue
  wanted "$(basename "$b")" || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
for s in "$root"/bench/*_bench.py; do
  [ -f "$s" ] || continue
  wanted "$(basename "$s")" || continue
  found=1
  echo "== $(basename "$s")"
  python3 "$s" "$bin" || echo "($(basename "$s") ended with status $?)"
done
[ "$found" = 1 ] || echo "no benchmarks built"
