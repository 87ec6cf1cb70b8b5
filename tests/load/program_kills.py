#!/usr/bin/env python3
"""The Windows program killed while connected, and started again.

    bash scripts/with-wine.sh python3 tests/load/program_kills.py BIN_DIR [--kills N]

BIN_DIR holds OrloVPN.exe, testcore.exe and installer_probe.exe (the windows preset).
N times: the program connects (the page's toggle), and once it shows connected with
the system proxy on, it is killed with SIGKILL together with its watcher, as a power
cut would end them: nothing of theirs runs. The killed program leaves the system proxy
on, its core running and its log-on net in place (the RunOnce value "OrloVPN" with the
command '"<exe>" --restore-proxy'; checked: that is what the next start, or the next
log-on, must clear). Every second round kills the program alone instead, at a random
moment of the connect (the proxy may or may not be on yet, the core may or may not
run; its watcher, if the switch-on started one, races the restart). Every fourth round
kills the connected program alone: its watcher must put the proxy back, end the core
and remove the RunOnce value within 5 s. The program is started again, and by the
time it serves its page (the clean-up runs before the page server starts) the system
proxy must be off, the RunOnce value gone and no brevane-core.exe may run (one that
Wine left never started, its parent killed inside CreateProcess, is set apart: see
wine_program.never_started).

Every other round killed while connected goes through the next log-on instead: the
core is ended too (as a restart ends it), and the RunOnce value's command is run as
Windows runs it at log-on (the value deleted first). It must end with status 0 within
30 s, showing no page, with the system proxy off, the value gone and no core running;
the program is started after it.

The restarted program is the one connected and killed in the next round. Fails on any of
these, on a connect that does not show within 60 s, and when the last copy does not
quit in order.
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_program import Failure, connected, idle, wait_until  # noqa: E402
from wine_program import (SavedProxySetting, WineProgram, reg_delete, reg_set, reg_values,  # noqa: E402
                          system_proxy_on)

RUN_ONCE = r"HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce"


def log_on_net():
    """The command of the RunOnce value "OrloVPN", or None."""
    return reg_values(RUN_ONCE).get("OrloVPN")


def next_log_on(program, what):
    """What Windows does at the next log-on after a restart: the core is gone, the
    RunOnce value is deleted and its command run. Returns how long the run took."""
    command = log_on_net()
    expected = f'"{program.exe_win}" --restore-proxy'
    if command != expected:
        raise Failure(f"{what}: the log-on net is {command!r}, want {expected!r}")
    for pid in program.core_pids():
        os.kill(pid, signal.SIGKILL)
    reg_delete("OrloVPN", RUN_ONCE)
    page_log = os.path.getsize(program.browser_log) if os.path.exists(program.browser_log) else 0
    begun = time.monotonic()
    run = subprocess.run(["wine", program.exe_win, "--restore-proxy"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    took = time.monotonic() - begun
    if run.returncode != 0:
        raise Failure(f"{what}: the log-on run ended with status {run.returncode}")
    if system_proxy_on():
        raise Failure(f"{what}: the log-on run left the stale system proxy on")
    if log_on_net() is not None:
        raise Failure(f"{what}: the log-on run left the RunOnce value")
    if program.started_core_pids():
        raise Failure(f"{what}: a core runs after the log-on run")
    if os.path.exists(program.browser_log) and os.path.getsize(program.browser_log) != page_log:
        raise Failure(f"{what}: the log-on run opened the page")
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--kills", type=int, default=2)
    args = parser.parse_args()

    seed = int(os.environ.get("ORLO_LOAD_SEED", time.time()))
    rng = random.Random(seed)
    print(f"seed {seed} (ORLO_LOAD_SEED repeats it)")
    program = WineProgram(args.bin_dir)
    failures = []
    connect_time = None
    with SavedProxySetting():
        reg_set("ProxyEnable", "REG_DWORD", "0")
        try:
            program.start()
            for n in range(1, args.kills + 1):
                what = f"round {n}"
                program.wait_state(f"{what}: idle", idle, 30)
                begun = time.monotonic()
                program.action("/local/api/toggle")
                if n % 2 == 0 and connect_time:
                    delay = rng.uniform(0, connect_time)
                    time.sleep(delay)
                    how = f"killed {delay:.2f} s into a connect ({len(program.core_pids())} core(s) running)"
                    program.kill_program(with_watcher=False)
                else:
                    program.wait_state(f"{what}: connected", connected, 60)
                    connect_time = time.monotonic() - begun
                    if not system_proxy_on():
                        raise Failure(f"{what}: connected, but the system proxy is off")
                    cores = program.core_pids()
                    if len(cores) != 1:
                        raise Failure(f"{what}: connected with {len(cores)} cores running")
                    if n % 4 == 3:
                        program.kill_program(with_watcher=False)
                        killed = time.monotonic()
                        wait_until(f"{what}: the watcher's hand-back (proxy off, RunOnce value gone, core ended)",
                                   lambda: not system_proxy_on() and log_on_net() is None
                                   and not program.started_core_pids(), 5, 0.1)
                        how = f"killed alone while connected; its watcher put the proxy back in " \
                              f"{time.monotonic() - killed:.1f} s"
                        wait_until(f"{what}: the watcher's end", lambda: not program.watcher_pids(), 10)
                    else:
                        program.kill_program()
                        if not system_proxy_on():
                            raise Failure(f"{what}: the killed program left no system proxy to clear (precondition)")
                        if program.core_pids() != cores:
                            raise Failure(f"{what}: the killed program's core is gone with it (precondition)")
                        how = "killed with its watcher while connected"
                        if n % 4 == 1:
                            took = next_log_on(program, what)
                            how += f"; the next log-on's run put the proxy back in {took:.1f} s"

                begun = time.monotonic()
                program.start()
                took = time.monotonic() - begun
                left_on = system_proxy_on()
                net_left = log_on_net()
                orphans = program.started_core_pids()
                print(f"{what}: {how}; started again in {took:.1f} s: "
                      f"system proxy {'ON' if left_on else 'off'}, {len(orphans)} core(s) left")
                if left_on:
                    raise Failure(f"{what}: the restarted program left the stale system proxy on")
                if net_left is not None:
                    raise Failure(f"{what}: the restarted program left the RunOnce value: {net_left!r}")
                if orphans:
                    raise Failure(f"{what}: the orphaned core still runs after the restart: {orphans}")
                # Wine only (see never_started): a core whose parent was killed inside
                # CreateProcess, never started and out of every Windows call's reach.
                stuck = program.core_pids()
                for pid in stuck:
                    os.kill(pid, signal.SIGKILL)
                if stuck:
                    print(f"  (Wine left {len(stuck)} core process(es) that never started, its parent killed "
                          f"inside CreateProcess; ended here)")
            program.stop()
        except Failure as e:
            failures.append(str(e))
        finally:
            program.cleanup()
    for f in failures:
        print(f"FAIL: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
