#!/usr/bin/env bash
# Runs every benchmark program of the release build; each prints its own figures.
set -euo pipefail
bin=${1:?usage: run-benchmarks.sh BIN_DIR}
found=0
for b in "$bin"/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
