#!/usr/bin/env python3
"""What a wake costs a connected user: the Windows program under Wine, from the power
message to the core's connections closed, against one controller round trip measured
in the same run.

    python3 bench/wake_bench.py BIN_DIR

BIN_DIR is the native release build's folder (scripts/run-benchmarks.sh passes it to
every benchmark script); the Windows programs are taken from <repo>/build/windows/bin
(`make bench` builds them). Without them, or without Wine, the script says so and
prints no figures.

OrloVPN.exe runs as shipped with the stand-in core beside it as brevane-core.exe
(tests/load/wine_program.py), in tray-only mode, and is connected through its page.
wake_probe.exe (bench/wake_probe_windows.cpp) then does ORLO_WAKE_ROUNDS rounds
(default 25): a controller round trip (GET /version, as the program makes its
requests), the close (DELETE /connections, the same way), and a wake --
PBT_APMSUSPEND and PBT_APMRESUMEAUTOMATIC posted to the program's windows, timed from
the resume to the moment the core has read the program's DELETE /connections (the
stand-in core stamps each request with the monotonic clock every Wine process reads
alike). It prints the medians and a verdict against the limit: three round trips
plus the close.

The program binds the core's fixed ports: run it in a network namespace of its own
(/work/netns-run.sh) when anything else may use them. Figures, never a test: nothing
is asserted, and the status is 0 whatever the verdict.
"""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WIN_BIN = os.path.join(ROOT, "build", "windows", "bin")
sys.path.insert(0, os.path.join(ROOT, "tests", "load"))

NEEDED = ("OrloVPN.exe", "testcore.exe", "installer_probe.exe", "wake_probe.exe")


def rounds():
    try:
        return max(1, int(os.environ.get("ORLO_WAKE_ROUNDS", "25")))
    except ValueError:
        return 25


def measure():
    from native_program import connected
    from wine_program import WineProgram

    program = WineProgram(WIN_BIN, folder="orlo-wake-bench")
    try:
        program.start()
        program.action("/local/api/toggle")
        program.wait_state("connected", connected, 60)
        time.sleep(2)  # the connect's latency test and quota refresh end first
        home = subprocess.run(["winepath", "-w", program.data_dir], capture_output=True, text=True,
                              timeout=60).stdout.strip()
        n = rounds()
        out = subprocess.run(["wine", os.path.join(WIN_BIN, "wake_probe.exe"), "OrloVPN.exe", home, str(n)],
                             capture_output=True, text=True, errors="replace", timeout=60 + 12 * n)
        sys.stdout.write(out.stdout.replace("\r", ""))
        if out.returncode != 0:
            print(f"(wake_probe.exe ended with status {out.returncode})")
        program.stop()
    finally:
        program.cleanup()
    return 0


def main():
    if os.environ.get("ORLO_WAKE_BENCH_INSIDE") == "1":
        return measure()
    missing = [n for n in NEEDED if not os.path.isfile(os.path.join(WIN_BIN, n))]
    if missing:
        print(f"wake_bench: no figures: {WIN_BIN} lacks {', '.join(missing)} (make bench builds them)")
        return 0
    if not shutil.which("wine") or not shutil.which("Xvfb"):
        print("wake_bench: no figures: Wine or Xvfb is not installed (scripts/install-deps.sh)")
        return 0
    # A prefix of its own, so no test's prefix or wineserver is touched (the idle
    # benchmark's, which runs before or after this one, never at the same time).
    env = dict(os.environ, ORLO_WAKE_BENCH_INSIDE="1",
               WINEPREFIX=os.path.join(ROOT, "build", "wineprefix-bench"),
               ORLO_WINE_BROWSER_LOG=os.path.join(ROOT, "build", "wine-browser-bench.log"))
    env.pop("DISPLAY", None)  # with-wine.sh's own Xvfb: no window reaches a real screen
    return subprocess.run(["bash", os.path.join(ROOT, "scripts", "with-wine.sh"), sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
