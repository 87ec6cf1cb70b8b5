#!/usr/bin/env bash
# Load and fault scripts, short (run by `make test`) or long (`make soak`):
#
#   bash tests/load/run.sh [--soak] NATIVE_BIN WINDOWS_BIN
#
#   state-under-load  the native program's state route under wrk at 64 connections while
#                     a client connects and disconnects (state_under_load.py)
#   rule-edits        rule edits in a row, the saved file always whole; kills mid-edit
#                     (rule_edits.py)
#   core-kills        the Windows program under Wine, its core killed at random points
#                     of a connect loop (core_kills.py)
#   program-kills     the Windows program under Wine killed while connected and started
#                     again (program_kills.py)
#
# NATIVE_BIN holds orlo-vpn and testcore of the native-release build; WINDOWS_BIN holds
# OrloVPN.exe, testcore.exe and installer_probe.exe. Each script prints its figures and
# has a time limit; a missing prerequisite (wrk, a program) is a failure. The programs'
# core ports 19090/17890 are fixed: the whole run holds /tmp/orlo-fixed-ports.lock.
# The Wine scripts use scripts/with-wine.sh's prefix (build/wineprefix unless WINEPREFIX
# says otherwise). ORLO_LOAD_SEED repeats the random kill times of a run. The last line
# is "N passed, M failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

soak=
if [ "${1:-}" = --soak ]; then
  soak=--soak
  shift
fi
[ $# = 2 ] || { echo "usage: tests/load/run.sh [--soak] NATIVE_BIN WINDOWS_BIN" >&2; exit 2; }
native=$(cd "$1" 2>/dev/null && pwd || echo "$1")
windows=$(cd "$2" 2>/dev/null && pwd || echo "$2")

# The fixed ports, held by flock itself (-o: no program started here inherits the lock,
# so none that outlives the run can keep it).
if [ -z "${ORLO_FIXED_PORTS_HELD:-}" ]; then
  ORLO_FIXED_PORTS_HELD=1 flock -o -w 900 -E 75 /tmp/orlo-fixed-ports.lock bash "$0" $soak "$native" "$windows"
  status=$?
  [ "$status" != 75 ] || echo "load tests: the fixed ports stayed taken for 15 minutes" >&2
  exit "$status"
fi

if [ -n "$soak" ]; then
  wrk_args=(--rounds 10 --seconds 30)
  edit_args=(--edits 10000 --crashes 20)
  core_args=(--kills 100)
  program_args=(--kills 20)
  limit=2400
else
  wrk_args=(--rounds 1 --seconds 10)
  edit_args=(--edits 1000 --crashes 3)
  core_args=(--kills 8)
  program_args=(--kills 2)
  limit=300
fi

passed=0
failed=0
began=$SECONDS

run() {  # name, command...
  local name=$1 start=$SECONDS
  shift
  echo "--- $name"
  if timeout -k 10 "$limit" "$@"; then
    passed=$((passed + 1))
    echo "ok - $name ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    echo "not ok - $name ($((SECONDS - start)) s)"
  fi
}

# A prerequisite that is not there fails the scripts that need it, by name.
missing() {  # name, reason
  failed=$((failed + 1))
  echo "not ok - $1 (cannot run: $2)"
}

native_ok=1
for f in orlo-vpn testcore; do
  [ -x "$native/$f" ] || { native_ok=0; why="$native/$f is missing (build the native-release preset)"; }
done
command -v wrk >/dev/null || { wrk_missing="wrk is not installed (scripts/install-deps.sh)"; }
if [ $native_ok = 0 ]; then
  missing state-under-load "$why"
  missing rule-edits "$why"
else
  if [ -n "${wrk_missing:-}" ]; then missing state-under-load "$wrk_missing"
  else run state-under-load python3 "$here/state_under_load.py" "$native" "${wrk_args[@]}"; fi
  run rule-edits python3 "$here/rule_edits.py" "$native" "${edit_args[@]}"
fi

windows_ok=1
for f in OrloVPN.exe testcore.exe installer_probe.exe; do
  [ -f "$windows/$f" ] || { windows_ok=0; why="$windows/$f is missing (build the windows preset)"; }
done
if [ $windows_ok = 0 ]; then
  missing core-kills "$why"
  missing program-kills "$why"
else
  # with-wine.sh ends the session's Wine processes (and its display) afterwards. The
  # stand-in browser records the page URLs in a log of these scripts' own.
  export ORLO_WINE_BROWSER_LOG=$root/build/load-wine-browser.log
  run core-kills bash "$root/scripts/with-wine.sh" python3 "$here/core_kills.py" "$windows" "${core_args[@]}"
  run program-kills bash "$root/scripts/with-wine.sh" python3 "$here/program_kills.py" "$windows" "${program_args[@]}"
fi

echo "load tests took $((SECONDS - began)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
