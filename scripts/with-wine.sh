#!/usr/bin/env bash
# Runs a command with a private Wine prefix, a virtual X display and a persistent
# wineserver (each further Wine process then starts in ~0.1 s instead of ~3 s).
# Under Wine, opening a URL would start whatever Linux browser is installed, with
# flags that contact outside hosts; BROWSER and Wine's browser setting therefore
# name a stand-in that only records the URL (in $ORLO_WINE_BROWSER_LOG).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml,winemenubuilder.exe="}
export ORLO_WINE_BROWSER_LOG=${ORLO_WINE_BROWSER_LOG:-$root/build/wine-browser.log}

stub=$root/build/wine-browser-stub.sh
mkdir -p "$root/build"
cat > "$stub" <<STUB
#!/bin/sh
echo "\$@" >> "$ORLO_WINE_BROWSER_LOG"
STUB
chmod +x "$stub"
export BROWSER=$stub

# The display is large enough for the main window at 200 % (the host tests set the
# display's DPI up to 192 and expect the whole window on screen).
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb ":$n" -screen 0 2560x1600x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    break
  done
fi

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
wineserver -p >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$stub" /f >/dev/null 2>&1 || true
# Without a window manager, Wine waits ~2 s for every managed top-level window it
# destroys; unmanaged windows go at once.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 || true

"$@"
