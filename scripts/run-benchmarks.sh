#!/usr/bin/env bash
# Runs every benchmark program of the release build, then every benchmark script
# (bench/*_bench.py, given the same folder); each prints its own figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: run-benchmarks.sh BIN_DIR}
found=0
for b in "$bin"/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
for s in "$root"/bench/*_bench.py; do
  [ -f "$s" ] || continue
  found=1
  echo "== $(basename "$s")"
  python3 "$s" "$bin" || echo "($(basename "$s") ended with status $?)"
done
[ "$found" = 1 ] || echo "no benchmarks built"
