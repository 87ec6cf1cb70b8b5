#!/usr/bin/env bash
# Whole-program scenarios of the Windows program under Wine.
#
#   bash scripts/with-wine.sh bash tests/wine/run_scenarios.sh build/windows/bin
#
# (Started without a Wine environment, it puts itself under scripts/with-wine.sh.)
# First checks the executable's form -- PE32+, GUI subsystem, imports from KnownDLLs
# only -- then runs orlo_wine_scenarios.exe: the icon, manifest and version
# resources; a second start while one runs; the elevated relaunch's wait for the
# lock; app-window mode with a stand-in Edge; tray-only mode and its exit item;
# with the stand-in core, auto-connect, the system proxy, log-off, exit, a crash made
# from outside, the log-on net (RunOnce) and its "--restore-proxy" run, sleep and
# wake, a wedged core, the system proxy taken over by another program; and, in a
# session where nothing can bind an IP address, the message box of a start whose
# local control server cannot open its listener.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:?usage: run_scenarios.sh BIN_DIR}" && pwd)
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  exec bash "$root/scripts/with-wine.sh" bash "$0" "$bin" "${@:2}"
fi

for f in OrloVPN.exe orlo_wine_scenarios.exe orlo_standin.exe testcore.exe; do
  [ -f "$bin/$f" ] || { echo "run_scenarios: $bin/$f is missing (build the windows preset first)" >&2; exit 1; }
done

echo "--- OrloVPN.exe: form and imports"
dump=$(x86_64-w64-mingw32-objdump -p "$bin/OrloVPN.exe")
grep -q 'Magic[[:space:]]*020b' <<<"$dump" || { echo "FAIL: not PE32+" >&2; exit 1; }
grep -q 'Subsystem[[:space:]]*00000002' <<<"$dump" || { echo "FAIL: not the GUI subsystem" >&2; exit 1; }
# The loader resolves imports before the program's first instruction, so the
# program's own restriction of the DLL search (SetDefaultDllDirectories) cannot
# protect them: an imported DLL is looked for beside the program first, unless it is
# one of the KnownDLLs, which Windows maps from the system folder only. So only
# KnownDLLs may be imported; every other system DLL is bound at first use from the
# system folder (src/platform/windows/system_library_windows.h). The list holds just
# the ones the program needs, each a KnownDLL:
#   kernel32.dll  process, thread, file and library functions (LoadLibraryExW itself);
#                 also mapped into every process before the program runs
#   msvcrt.dll    the C runtime MinGW-w64 builds against
#   user32.dll    windows, messages and the tray's window procedure
#   gdi32.dll     the window's "正在加载…" text (brush, font, DrawText's device context)
#                 and the screen's DPI where the per-window one is not available;
#                 user32.dll loads it in any case
#   ws2_32.dll    Winsock (Asio); AcceptEx and GetAcceptExSockaddrs come from it at
#                 run time, not from mswsock.dll (src/net/winsock_extensions_windows.cpp)
# A new import must be a KnownDLL and be added here with its reason.
known_dlls=' kernel32.dll msvcrt.dll user32.dll gdi32.dll ws2_32.dll '
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "FAIL: no import table found in OrloVPN.exe" >&2; exit 1; }
for dll in $imports; do
  case "$known_dlls" in
    *" $dll "*) ;;
    *) echo "FAIL: OrloVPN.exe imports $dll, which Windows may load from beside the program" >&2; exit 1 ;;
  esac
done
echo "ok: PE32+, GUI, imports:" $imports

# Without a window manager, Wine waits up to 2 s for every managed window to be
# withdrawn; unmanaged windows make the window tests fast. (The prefix is private.)
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 || true

# Each run of the scenario binary has a time limit: a scenario that hangs must end
# the run with a failure (the results printed before it stay in the log), not stall
# `make test`. Wine's processes of a run that is cut off end with the session.
status=0
echo "--- scenarios"
timeout -k 10 600 wine "$bin/orlo_wine_scenarios.exe" --gtest_filter=-StartFailure.* "${@:2}" || status=1

# The local control server that cannot start: in a session whose wineserver (which
# binds every socket of Wine's processes) cannot bind an IP address.
echo "--- scenarios where no IP address can be bound"
wineserver -k; wineserver -w
python3 "$root/tests/support/deny_bind.py" wineserver -p
timeout -k 10 120 wine "$bin/orlo_wine_scenarios.exe" --gtest_filter=StartFailure.* "${@:2}" || status=1
wineserver -k; wineserver -w
wineserver -p  # the session goes on as it was for whatever runs after this script
exit $status
