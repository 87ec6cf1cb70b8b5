#!/usr/bin/env bash
# The Windows program as a user gets it, walked end to end in headless Chromium:
# windows_e2e.test.js installs it with the installer, in a fresh Wine prefix of its
# own, puts the Windows stand-in core (testcore.exe) beside it as the core, starts the
# installed OrloVPN.exe and drives the page it serves. The prefix's default browser is
# the stand-in of scripts/with-wine.sh, which records the page's URL.
#
#   bash tests/browser/run_windows.sh BIN_DIR     (BIN_DIR: build/windows/bin)
#
# Builds the installer from BIN_DIR's build (scripts/make-dist.sh) into
# build/windows-e2e/. Holds /tmp/orlo-fixed-ports.lock while it runs (the program's
# fixed ports 19090/17890). Screenshots land in build/artifacts/screenshots/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${1:?usage: tests/browser/run_windows.sh BIN_DIR}" && pwd)
work=$root/build/windows-e2e

if [ -z "${ORLO_WIN_E2E_PREFIX_READY:-}" ]; then
  for f in OrloVPN.exe testcore.exe installer_probe.exe; do
    [ -f "$bin/$f" ] || { echo "run_windows: $bin/$f is missing (build the windows preset first)" >&2; exit 1; }
  done
  cd "$here"
  if [ ! -d node_modules/playwright-core ]; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
  fi
  # The fixed ports, held by flock itself (-o: no Wine process started here inherits
  # the lock, so none that outlives the walk can keep it).
  if [ -z "${ORLO_FIXED_PORTS_HELD:-}" ]; then
    ORLO_FIXED_PORTS_HELD=1 flock -o -w 900 -E 75 /tmp/orlo-fixed-ports.lock bash "$here/run_windows.sh" "$bin"
    status=$?
    [ "$status" != 75 ] || echo "run_windows: the fixed ports stayed taken for 15 minutes" >&2
    exit "$status"
  fi
  rm -rf "$work"
  mkdir -p "$work"
  bash "$root/scripts/make-dist.sh" --build-dir "$(dirname "$bin")" --out "$work/dist" >"$work/make-dist.log" 2>&1 ||
    { cat "$work/make-dist.log" >&2; exit 1; }
  export ORLO_WIN_E2E_PREFIX_READY=1 WINEPREFIX=$work/prefix ORLO_WINE_BROWSER_LOG=$work/browser.log
  exec bash "$root/scripts/with-wine.sh" bash "$here/run_windows.sh" "$bin"
fi

# Inside the fresh prefix, with a display and the stand-in browser.
setup=$(ls "$work"/dist/OrloVPN-Setup-*.exe)
export ORLO_WIN_SETUP=$setup ORLO_WIN_BIN=$bin
cd "$here"
node --test --test-concurrency=1 windows_e2e.test.js
