#!/usr/bin/env python3
"""The Windows program killed while connected, and started again.

    bash scripts/with-wine.sh python3 tests/load/program_kills.py BIN_DIR [--kills N]

BIN_DIR holds OrloVPN.exe, testcore.exe and installer_probe.exe (the windows preset).
N times: the program connects (the page's toggle), and once it shows connected with
the system proxy on, it is killed with SIGKILL, as a crash or the task manager would
end it: nothing of its own runs. The killed program leaves the system proxy on and its
core running (checked: that is what the next start must clear). Every second round
kills it instead at a random moment of the connect (the proxy may or may not be on
yet, the core may or may not run). The program is started again, and by the time it
serves its page (the clean-up runs before the page server starts) the system proxy
must be off and no brevane-core.exe may run (one that Wine left never started, its
parent killed inside CreateProcess, is set apart: see wine_program.never_started).
The restarted program is the one connected and killed in the next round. Fails on any of
these, on a connect that does not show within 60 s, and when the last copy does not
quit in order.
"""

import argparse
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_program import Failure, connected, idle  # noqa: E402
from wine_program import SavedProxySetting, WineProgram, reg_set, system_proxy_on  # noqa: E402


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
                    program.kill_program()
                else:
                    program.wait_state(f"{what}: connected", connected, 60)
                    connect_time = time.monotonic() - begun
                    if not system_proxy_on():
                        raise Failure(f"{what}: connected, but the system proxy is off")
                    cores = program.core_pids()
                    if len(cores) != 1:
                        raise Failure(f"{what}: connected with {len(cores)} cores running")
                    program.kill_program()
                    if not system_proxy_on():
                        raise Failure(f"{what}: the killed program left no system proxy to clear (precondition)")
                    if program.core_pids() != cores:
                        raise Failure(f"{what}: the killed program's core is gone with it (precondition)")
                    how = "killed while connected"

                begun = time.monotonic()
                program.start()
                took = time.monotonic() - begun
                left_on = system_proxy_on()
                orphans = program.started_core_pids()
                print(f"{what}: {how}; started again in {took:.1f} s: "
                      f"system proxy {'ON' if left_on else 'off'}, {len(orphans)} core(s) left")
                if left_on:
                    raise Failure(f"{what}: the restarted program left the stale system proxy on")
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
