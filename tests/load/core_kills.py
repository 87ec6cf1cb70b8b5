#!/usr/bin/env python3
"""The proxy core killed at random points of a connect loop, on the Windows program.

    bash scripts/with-wine.sh python3 tests/load/core_kills.py BIN_DIR [--kills N]

BIN_DIR holds OrloVPN.exe, testcore.exe and installer_probe.exe (the windows preset).
Runs under Wine because the system proxy is a Windows thing: what is checked is the
current user's Internet Settings in the registry, as Windows keeps them. (The native
program has no system proxy at all.)

The program runs with the stand-in core as brevane-core.exe. One plain connect first
measures how long a connect takes here (T). Then N times: connect (the page's toggle),
wait a random time between 0 and 1.5 T + 0.3 s, and kill every brevane-core.exe
process with SIGKILL -- before the core has started, while the program waits for its
controller, or after it has connected. Fails when:
  - the state does not settle within 30 s: it must end idle with an error line, or
    connected with exactly one live core (a kill that came before the core started);
  - the state is idle and the system proxy is on (ProxyEnable 1, ProxyServer
    127.0.0.1:17890), or a core still runs;
  - the state is connected and the system proxy is off;
  - a disconnect after a connected outcome leaves the proxy on or a core running;
  - the program does not quit in order at the end.
Prints how the kills fell (the outcomes and their error lines).
"""

import argparse
import collections
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_program import Failure, connected, idle, wait_until  # noqa: E402
from wine_program import SavedProxySetting, WineProgram, reg_set, system_proxy_on  # noqa: E402


def kill_cores(program):
    """Kills every core that runs now and waits until they are gone; their pids."""
    pids = program.core_pids()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    wait_until("the killed cores gone", lambda: not set(pids) & set(program.core_pids()), 30)
    return pids


def settled_after_kill(program, killed):
    """Idle with an error line, or connected with exactly one live core that is not
    one of the killed ones (a kill that came before the core started). Until the
    program has seen its core end it may still say connected: that is not settled."""

    def check(state):
        if state["isBusy"]:
            return False
        if state["isConnected"]:
            cores = program.core_pids()
            return len(cores) == 1 and cores[0] not in killed
        return bool(state["errorMessage"])

    return check


def expect_disconnected(program, what):
    program.action("/local/api/toggle")
    program.wait_state(f"{what}: idle after the disconnect", idle, 30)
    if system_proxy_on():
        raise Failure(f"{what}: the system proxy is still on after the disconnect")
    if program.core_pids():
        raise Failure(f"{what}: a core still runs after the disconnect: {program.core_pids()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--kills", type=int, default=8)
    args = parser.parse_args()
    seed = int(os.environ.get("ORLO_LOAD_SEED", time.time()))
    rng = random.Random(seed)
    print(f"seed {seed} (ORLO_LOAD_SEED repeats it)")

    program = WineProgram(args.bin_dir)
    failures = []
    outcomes = collections.Counter()
    with SavedProxySetting():
        reg_set("ProxyEnable", "REG_DWORD", "0")
        try:
            program.start()
            program.wait_state("idle at start", idle, 30)
            begun = time.monotonic()
            program.action("/local/api/toggle")
            program.wait_state("the first connect", connected, 60)
            connect_time = time.monotonic() - begun
            if not system_proxy_on():
                raise Failure("connected, but the system proxy is off")
            expect_disconnected(program, "the first connect")
            longest = 1.5 * connect_time + 0.3
            print(f"a connect takes {connect_time:.2f} s here; kills fall 0 to {longest:.2f} s after the toggle")

            for n in range(1, args.kills + 1):
                what = f"kill {n}"
                delay = rng.uniform(0, longest)
                program.action("/local/api/toggle")
                time.sleep(delay)
                # What the state said a moment (a loopback request) before the kill.
                phase = "connected" if program.state()["isConnected"] else "connecting"
                killed = kill_cores(program)
                state = program.wait_state(f"{what}: a settled state", settled_after_kill(program, killed), 30)
                proxy_on = system_proxy_on()
                if state["isConnected"]:
                    outcome = "connected (no core yet when the kill came)"
                    if not proxy_on:
                        raise Failure(f"{what}: connected, but the system proxy is off")
                    expect_disconnected(program, what)
                else:
                    outcome = f"killed while {phase}: idle, error \"{state['errorMessage']}\""
                    if proxy_on:
                        raise Failure(f"{what}: idle and the system proxy left on, without a core")
                    if program.core_pids():
                        raise Failure(f"{what}: idle, but a core still runs: {program.core_pids()}")
                outcomes[outcome] += 1
                print(f"{what} at {delay:.2f} s ({len(killed)} core{'s' if len(killed) != 1 else ''} killed): {outcome}")
            program.stop()
        except Failure as e:
            failures.append(str(e))
        finally:
            program.cleanup()
    print("outcomes: " + "; ".join(f"{count} x {o}" for o, count in outcomes.most_common()))
    for f in failures:
        print(f"FAIL: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
