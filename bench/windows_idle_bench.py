#!/usr/bin/env python3
"""The Windows program at idle under Wine, against a minimal tray program, in the same run.

    python3 bench/windows_idle_bench.py BIN_DIR

BIN_DIR is the native release build's folder (scripts/run-benchmarks.sh passes it to
every benchmark script); the Windows programs are taken from <repo>/build/windows/bin
(`make bench` builds them). Without them, or without Wine, the script says so and
prints no figures.

What runs, not connected, each for ORLO_IDLE_SECONDS (default 60) after a settling
pause, one after the other in one private Wine prefix (scripts/with-wine.sh):

  - OrloVPN.exe in tray-only mode: what the program does under Wine on its own (no
    WebView2 runtime, no Edge or Chrome), the page handed to the stand-in browser.
  - OrloVPN.exe with its window minimised: with a stand-in WebView2 runtime beside it
    (bench/webview2_standin_windows.cpp, as WebView2Loader.dll) the program opens its
    own window, as on Windows with a runtime; minimise_window.exe minimises it
    (ShowWindow(SW_MINIMIZE), as the caption button does). The stand-in draws nothing,
    so what a real browser control would cost is not in this figure.
  - tray_baseline.exe (bench/tray_baseline_windows.cpp): one thread, a hidden window,
    one tray icon, a message loop; built with the program's flags and resources, and
    loading the system DLLs the program has loaded at idle.
  - The watcher ("OrloVPN.exe --watch", which the program starts at its first switch-on)
    while the program runs connected (the stand-in core beside it), and its baseline,
    wait_baseline.exe (bench/wait_baseline_windows.cpp): one thread waiting on one
    handle, built with the program's flags and resources.

Both programs are measured as shipped: stripped as `make dist` strips them.

Figures: context switches per second of the program's Wine process (voluntary and
involuntary, summed over its threads from /proc/<pid>/task/*/status, before and after
the window; every timer, message or wake-up of any thread is at least one), its
wake-ups (runs of the 0.1 s steps of the window in which any of its threads ran: one
wake, such as a quota refresh, is a burst of switches), and, for
tray-only mode, private dirty memory (Private_Dirty of /proc/<pid>/smaps_rollup, the
pages the process wrote) after the window. The wineserver's own switches over the same
window are shown beside them: under Wine every message and timer goes through it.
Figures, never a test: nothing is asserted.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WIN_BIN = os.path.join(ROOT, "build", "windows", "bin")
sys.path.insert(0, os.path.join(ROOT, "tests", "load"))

NEEDED = ("OrloVPN.exe", "testcore.exe", "installer_probe.exe", "tray_baseline.exe", "webview2_standin.dll",
          "minimise_window.exe", "wait_baseline.exe")
SETTLE_SECONDS = 8
STRIP = "x86_64-w64-mingw32-strip"


def idle_seconds():
    try:
        return max(1.0, float(os.environ.get("ORLO_IDLE_SECONDS", "60")))
    except ValueError:
        return 60.0


# --- /proc -----------------------------------------------------------------------------


def context_switches(pid):
    """Voluntary plus involuntary context switches of every live thread of `pid`."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def mapped_file_dirty_kib(pid, name):
    """Private_Dirty of the process's mappings of files called `name` (smaps counts a
    page of a shared file mapping as private while no other process maps it)."""
    total, current = 0, ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if fields and "-" in fields[0] and not fields[0].endswith(":"):
                current = fields[5] if len(fields) > 5 else ""
            elif fields and fields[0] == "Private_Dirty:" and os.path.basename(current) == name:
                total += int(fields[1])
    return total


def windows_dlls(pid):
    """The Windows DLLs mapped into a Wine process (lower-case file names)."""
    with open(f"/proc/{pid}/maps") as f:
        return {m.group(1).lower() for m in re.finditer(r"x86_64-windows/(\S+\.(?:dll|drv))\s*$", f.read(), re.M)}


def wineserver_pid():
    """The wineserver of this prefix (its environment names the prefix), or None."""
    prefix = b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode() + b"\0"
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/comm") as f:
                if not f.read().startswith("wineserver"):  # Debian's is wineserver64
                    continue
            with open(f"/proc/{name}/environ", "rb") as f:
                if prefix in b"\0" + f.read():
                    return int(name)
        except OSError:
            continue
    return None


SAMPLE_SECONDS = 0.1


def idle_window(pid, seconds):
    """Context switches per second of `pid` (and of the wineserver) over `seconds`, and
    its wake-ups: the runs of SAMPLE_SECONDS steps in which any of its threads ran (the
    switches of one wake, such as a quota refresh, come as one burst, which may span
    several steps)."""
    server = wineserver_pid()
    start = time.monotonic()
    first = last = context_switches(pid)
    server_first = context_switches(server) if server else 0
    wakes = 0
    ran_before = False
    while time.monotonic() - start < seconds:
        time.sleep(SAMPLE_SECONDS)
        now = context_switches(pid)
        ran = now != last
        if ran and not ran_before:  # a burst that spans several steps is one wake
            wakes += 1
        ran_before = ran
        last = now
    elapsed = time.monotonic() - start
    server_last = context_switches(server) if server else 0
    return {"switches": (last - first) / elapsed, "server": (server_last - server_first) / elapsed,
            "wakes": wakes, "seconds": elapsed, "threads": threads(pid)}


# --- the runs ----------------------------------------------------------------------------


def shipped_copy(name, into):
    """`name` from the Windows build, stripped as make-dist strips OrloVPN.exe."""
    source = os.path.join(WIN_BIN, name)
    target = os.path.join(into, name)
    if shutil.which(STRIP) and name.endswith(".exe"):
        subprocess.run([STRIP, "-o", target, source], check=True)
    else:
        shutil.copy2(source, target)
    return target


def program_tray_only(stage, seconds):
    from wine_program import WineProgram

    program = WineProgram(stage, folder="orlo-idle-bench")
    try:
        program.start()
        pid = program.program_pids()[0]
        time.sleep(SETTLE_SECONDS)
        figures = idle_window(pid, seconds)
        figures["private_dirty_kib"] = private_dirty_kib(pid)
        figures["log_dirty_kib"] = mapped_file_dirty_kib(pid, "OrloVPN.log")
        figures["dlls"] = windows_dlls(pid)
        program.stop()
        return figures
    finally:
        program.cleanup()


def program_minimised(stage, seconds):
    from native_program import wait_until
    from wine_program import WineProgram

    program = WineProgram(stage, folder="orlo-idle-bench")
    try:
        shutil.copy2(os.path.join(stage, "webview2_standin.dll"), os.path.join(program.exe_dir, "WebView2Loader.dll"))
        program.proc = subprocess.Popen(["wine", program.exe_win], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def minimised():
            out = subprocess.run(["wine", os.path.join(stage, "minimise_window.exe")], capture_output=True,
                                 text=True, timeout=60).stdout
            return "minimised" in out

        wait_until("the program's window, minimised", minimised, 60, 0.5)
        pid = program.program_pids()[0]
        time.sleep(SETTLE_SECONDS)
        figures = idle_window(pid, seconds)
        program.stop()
        return figures
    finally:
        program.cleanup()


def watcher_waiting(stage, seconds):
    """The watcher of a connected program, while it waits for the program to end."""
    from native_program import connected, wait_until
    from wine_program import WineProgram

    program = WineProgram(stage, folder="orlo-idle-bench")
    try:
        program.start()
        program.action("/local/api/toggle")
        program.wait_state("connected", connected, 60)
        pid = wait_until("the watcher", program.watcher_pids, 30)[0]
        time.sleep(SETTLE_SECONDS)
        figures = idle_window(pid, seconds)
        figures["private_dirty_kib"] = private_dirty_kib(pid)
        program.stop()  # it ends with the program
        return figures
    finally:
        program.cleanup()


def baseline(stage, seconds, name="tray_baseline.exe"):
    folder = os.path.join(os.environ["WINEPREFIX"], "drive_c", "orlo-tray-baseline")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy2(os.path.join(stage, name), folder)
    exe_win = "C:\\orlo-tray-baseline\\" + name
    proc = subprocess.Popen(["wine", exe_win], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    from native_program import wait_until
    from wine_program import windows_processes

    try:
        pid = wait_until("the baseline's process", lambda: windows_processes(exe_win), 60, 0.1)[0]
        time.sleep(SETTLE_SECONDS)
        figures = idle_window(pid, seconds)
        figures["private_dirty_kib"] = private_dirty_kib(pid)
        figures["dlls"] = windows_dlls(pid)
        return figures
    finally:
        for pid in windows_processes(exe_win):
            os.kill(pid, 9)
        proc.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


def ratio(a, b):
    """a / b as "1.23x"; "n/a" when the baseline did not move at all."""
    return f"{a / b:.2f}x" if b > 0 else "n/a"


def report_watcher(watcher, base, seconds):
    print(f"The watcher while it waits (its program connected), {seconds:.0f} s")
    print(f"  {'':<38} {'switches/s':>10} {'threads':>8} {'wake-ups':>9} {'private dirty':>14}")
    for name, f in (("OrloVPN.exe --watch", watcher), ("minimal waiting program (baseline)", base)):
        print(f"  {name:<38} {f['switches']:>10.2f} {f['threads']:>8} {f['wakes']:>9}"
              f" {f['private_dirty_kib'] / 1024:>10.2f} MiB")
    print(f"  {'ratio, private dirty memory':<38} {ratio(watcher['private_dirty_kib'], base['private_dirty_kib']):>10}")


def report(ours_tray, ours_min, base, seconds, stripped):
    which = "stripped as make dist ships them" if stripped else "unstripped (no MinGW strip found)"
    print(f"Windows program at idle under Wine, not connected ({seconds:.0f} s each; {which})")
    print(f"  {'':<38} {'switches/s':>10} {'wineserver/s':>12} {'threads':>8} {'wake-ups':>9} {'s apart':>8}")
    rows = (("OrloVPN.exe, tray-only mode", ours_tray), ("OrloVPN.exe, window minimised", ours_min),
            ("minimal tray program (baseline)", base))
    for name, f in rows:
        apart = f"{f['seconds'] / f['wakes']:.1f}" if f["wakes"] else "-"
        print(f"  {name:<38} {f['switches']:>10.2f} {f['server']:>12.2f} {f['threads']:>8} {f['wakes']:>9} {apart:>8}")
    print(f"  {'ratio, tray-only / baseline':<38} {ratio(ours_tray['switches'], base['switches']):>10}"
          f" {ratio(ours_tray['server'], base['server']):>12}")
    print(f"  {'ratio, minimised / baseline':<38} {ratio(ours_min['switches'], base['switches']):>10}"
          f" {ratio(ours_min['server'], base['server']):>12}")
    if base["switches"] == 0:
        print("  (the baseline's process did not run once in its window: no ratio of switches)")
    print("private dirty memory at idle, tray-only mode (after the window above)")
    print(f"  {'OrloVPN.exe':<38} {ours_tray['private_dirty_kib'] / 1024:>8.2f} MiB")
    print(f"  {'  of which the log (a mapped file)':<38} {ours_tray['log_dirty_kib'] / 1024:>8.2f} MiB")
    print(f"  {'minimal tray program (baseline)':<38} {base['private_dirty_kib'] / 1024:>8.2f} MiB")
    print(f"  {'ratio':<38} {ratio(ours_tray['private_dirty_kib'], base['private_dirty_kib']):>12}")
    only_ours = sorted(ours_tray["dlls"] - base["dlls"])
    only_base = sorted(base["dlls"] - ours_tray["dlls"])
    if only_ours or only_base:
        print(f"  DLLs loaded only by OrloVPN.exe: {', '.join(only_ours) or 'none'};"
              f" only by the baseline: {', '.join(only_base) or 'none'}")
    else:
        print(f"  both load the same {len(base['dlls'])} Windows DLLs")


def measure():
    seconds = idle_seconds()
    stage = tempfile.mkdtemp(prefix="orlo-idle-bench-")
    try:
        stripped = shutil.which(STRIP) is not None
        for name in NEEDED:
            shipped_copy(name, stage)
        ours_tray = program_tray_only(stage, seconds)
        ours_min = program_minimised(stage, seconds)
        base = baseline(stage, seconds)
        report(ours_tray, ours_min, base, seconds, stripped)
        watcher = watcher_waiting(stage, seconds)
        waiting = baseline(stage, seconds, "wait_baseline.exe")
        report_watcher(watcher, waiting, seconds)
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return 0


def main():
    if os.environ.get("ORLO_IDLE_BENCH_INSIDE") == "1":
        return measure()
    missing = [n for n in NEEDED if not os.path.isfile(os.path.join(WIN_BIN, n))]
    if missing:
        print(f"windows_idle_bench: no figures: {WIN_BIN} lacks {', '.join(missing)} (make bench builds them)")
        return 0
    if not shutil.which("wine") or not shutil.which("Xvfb"):
        print("windows_idle_bench: no figures: Wine or Xvfb is not installed (scripts/install-deps.sh)")
        return 0
    # A prefix of its own, so no test's prefix or wineserver is touched.
    env = dict(os.environ, ORLO_IDLE_BENCH_INSIDE="1",
               WINEPREFIX=os.path.join(ROOT, "build", "wineprefix-bench"),
               ORLO_WINE_BROWSER_LOG=os.path.join(ROOT, "build", "wine-browser-bench.log"))
    env.pop("DISPLAY", None)  # with-wine.sh's own Xvfb: no window reaches a real screen
    return subprocess.run(["bash", os.path.join(ROOT, "scripts", "with-wine.sh"), sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
