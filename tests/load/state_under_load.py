#!/usr/bin/env python3
"""The state route under wrk while the program connects and disconnects.

    python3 tests/load/state_under_load.py BIN_DIR [--rounds N] [--seconds S] [--connections C]

BIN_DIR holds orlo-vpn and testcore (the native-release build). The program runs
with the stand-in core in folders of its own. After a warm-up (a short wrk run and one
connect and disconnect, so that what the program makes once -- its second event loop's
descriptors, the allocator's arenas -- is there), its idle level is taken: threads,
private dirty memory, open descriptors. Then, round after round, wrk hammers
GET /local/api/state on C connections for S seconds while a client toggles the
connection on and off as fast as the program lets it (each toggle waits until the
state shows the outcome). Fails when:
  - wrk saw any non-2xx reply or any socket error (connect, read, write, time-out);
  - a toggle or a state request of the connect loop failed, or a connect or
    disconnect did not show in the state within 30 s (a deadlock);
  - after the load, once idle, the thread count or the open descriptors are not
    back at the idle level within 15 s, or private dirty memory is above it by more than
    the allowance (a leak: the rounds print the figure after each, so a steady
    climb shows);
  - the program does not end with status 0 on SIGTERM afterwards.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_program import MEMORY_ALLOWANCE_KIB, Failure, NativeProgram, connected, describe, idle  # noqa: E402,E501

HERE = os.path.dirname(os.path.abspath(__file__))


def run_wrk(program, connections, seconds, threads=2):
    """wrk on the state route; the numbers of its summary line."""
    env = dict(os.environ, ORLO_TOKEN=program.token)
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s", "--latency",
         "-s", os.path.join(HERE, "state.lua"), f"http://127.0.0.1:{program.port}/local/api/state"],
        env=env, capture_output=True, text=True, timeout=seconds + 60)
    for line in out.stdout.splitlines():
        if line.startswith("wrk-summary "):
            return {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    raise Failure(f"wrk printed no summary (status {out.returncode}):\n{out.stdout}\n{out.stderr}")


def toggle_to(program, what, predicate):
    """The page's toggle, then a wait of at most 30 s for the state it leads to; the
    state and the seconds it took."""
    begun = time.monotonic()
    program.action("/local/api/toggle")
    state = program.wait_state(what, predicate, 30)
    if state["errorMessage"]:
        raise Failure(f"{what} with an error: {state['errorMessage']}")
    return state, time.monotonic() - begun


class ConnectLoop(threading.Thread):
    """Connects and disconnects until told to stop; ends idle. Any failure is kept in
    `error` and ends the loop."""

    def __init__(self, program):
        super().__init__(daemon=True)
        self.program = program
        self.stop_asked = threading.Event()
        self.cycles = 0
        self.error = None
        self.slowest = 0.0

    def run(self):
        try:
            while not self.stop_asked.is_set():
                for what, predicate in (("connected", connected), ("idle", idle)):
                    _, seconds = toggle_to(self.program, what, predicate)
                    self.slowest = max(self.slowest, seconds)
                self.cycles += 1
        except Exception as e:  # noqa: BLE001 -- reported by the main thread
            self.error = e


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()

    program = NativeProgram(args.bin_dir)
    failures = []
    try:
        program.start()
        program.wait_state("idle at start", idle, 10)
        cold = program.footprint()
        print(f"started: {describe(cold)}")

        # Warm-up: what the program makes once, made.
        run_wrk(program, args.connections, 2)
        toggle_to(program, "connected", connected)
        toggle_to(program, "idle", idle)
        time.sleep(1)  # the latency test and quota refresh started by the connect end
        level = program.settle_footprint(program.footprint())
        print(f"idle level after the warm-up: {describe(level)}")

        for r in range(1, args.rounds + 1):
            loop = ConnectLoop(program)
            loop.start()
            figures = run_wrk(program, args.connections, args.seconds)
            loop.stop_asked.set()
            loop.join(60)
            if loop.is_alive():
                raise Failure("the connect loop did not end within 60 s (a deadlock?)")
            lost = {k: int(figures[k]) for k in ("non2xx", "connect", "read", "write", "timeout") if figures[k]}
            print(f"round {r}: {int(figures['requests'])} state requests at {args.connections} connections, "
                  f"{figures['rps']:.0f}/s, p50 {figures['p50_us'] / 1000:.2f} ms, p99 {figures['p99_us'] / 1000:.2f} ms; "
                  f"{loop.cycles} connect/disconnect cycles (slowest step {loop.slowest:.2f} s)")
            if lost:
                failures.append(f"round {r}: wrk saw errors {lost}")
            if loop.error:
                failures.append(f"round {r}: connect loop: {loop.error}")
                break
            if loop.cycles == 0:
                failures.append(f"round {r}: not one connect/disconnect cycle completed")
            program.wait_state("idle after the round", idle, 30)
            time.sleep(1)
            after = program.settle_footprint(level)
            print(f"  after round {r}, idle: {describe(after)}")

        if not failures:
            grown = after["private_dirty_kib"] - level["private_dirty_kib"]
            if after["threads"] > level["threads"]:
                failures.append(f"threads: {after['threads']} after the load, {level['threads']} idle")
            if after["fds"] > level["fds"]:
                failures.append(f"open descriptors: {after['fds']} after the load, {level['fds']} idle")
            if grown > MEMORY_ALLOWANCE_KIB:
                failures.append(f"private dirty memory: {after['private_dirty_kib']} KiB after the load, "
                                f"{level['private_dirty_kib']} KiB idle (+{grown} KiB, allowed {MEMORY_ALLOWANCE_KIB})")
            print(f"private dirty memory after the load: {grown:+d} KiB against the idle level")
            if program.live_cores():
                failures.append(f"a core still runs while idle: {program.live_cores()}")
        status = program.stop()
        if status != 0:
            failures.append(f"exit status {status} on SIGTERM")
    except Failure as e:
        failures.append(str(e))
    finally:
        if failures:
            print("--- program output\n" + program.output())
        program.cleanup()
    for f in failures:
        print(f"FAIL: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
