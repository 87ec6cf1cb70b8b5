#!/usr/bin/env python3
"""Rule edits in a row, and the saved configuration file always whole.

    python3 tests/load/rule_edits.py BIN_DIR [--edits N] [--crashes K]

BIN_DIR holds orlo-vpn and testcore. The program runs with the stand-in core in
folders of its own and takes N rule edits through POST /local/api/rules, one after the
other: adds of domain, keyword and IPv4 rules and removes of the rule added W edits
earlier, so the list keeps a bounded length and every edit rewrites the file. The
first half runs disconnected (the edit is saved), the second half connected (saved,
rendered and reloaded into the core). Meanwhile a reader parses app_config.json as
often as it can. Fails when:
  - an edit is not answered with 200 {"ok":true}, or the state's error line is not
    empty after the edits (the core refused a document);
  - the reader ever finds the file missing, cut short or not JSON, or without the
    settings it started with;
  - after every 100th edit (the reply comes after the save) the file's rule list is
    not exactly the expected one;
  - threads or open descriptors are not back at their level from before the edits, or
    private dirty memory grew by more than native_program.MEMORY_ALLOWANCE_KIB;
  - a new start of the program on the same data folder does not load exactly that list.
Then K times the program is killed (SIGKILL) at a random moment of a stream of edits;
after each kill the file must be whole and hold the list from just before or just
after the edit in flight, and the restarted program must load it.
"""

import argparse
import json
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_program import MEMORY_ALLOWANCE_KIB, Failure, LOOPBACK_CONFIG, NativeProgram, connected, idle  # noqa: E402,E501

WINDOW = 40                  # rules in the list once it is full
CHECK_EVERY = 100            # the file is compared with the model this often


def pattern(k):
    """The k-th rule: a domain, a keyword or an IPv4 rule, in the form the program
    stores (already normalised), with its action."""
    kind = k % 3
    if kind == 0:
        p = f"r{k}.load.example"
    elif kind == 1:
        p = f"kw:load{k}"
    else:
        p = f"10.{(k >> 16) & 255}.{(k >> 8) & 255}.{k & 255}" + ("/32" if k % 2 else "")
    return p, ("PROXY" if k % 5 == 0 else "DIRECT")


class Model:
    """The rule list the program should hold: new rules first, removes by pattern."""

    def __init__(self):
        self.rules = []

    def apply(self, edit):
        if edit["action"] == "add":
            self.rules = [{"pattern": edit["pattern"], "action": edit["ruleAction"]}] + [
                r for r in self.rules if r["pattern"] != edit["pattern"]]
        else:
            self.rules = [r for r in self.rules if r["pattern"] != edit["pattern"]]


def edit_stream():
    """Endless: add rule k, and once the list is full, remove rule k - WINDOW."""
    k = 0
    while True:
        p, action = pattern(k)
        yield {"action": "add", "pattern": p, "ruleAction": action}
        if k >= WINDOW:
            yield {"action": "remove", "pattern": pattern(k - WINDOW)[0], "ruleAction": "DIRECT"}
        k += 1


def read_config(path):
    """The parsed file; Failure when it is not a whole JSON document of the program's."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise Failure(f"{path} is missing")
    try:
        doc = json.loads(data)
    except ValueError as e:
        raise Failure(f"{path} is not whole JSON ({e}); {len(data)} bytes, ends {data[-60:]!r}")
    if not isinstance(doc, dict) or not isinstance(doc.get("customRules"), list):
        raise Failure(f"{path} holds no rule list: {data[:200]!r}")
    for name in ("serverIP", "uuid", "apiBaseURL"):
        if doc.get(name) != LOOPBACK_CONFIG[name]:
            raise Failure(f"{path}: {name} is {doc.get(name)!r}, was {LOOPBACK_CONFIG[name]!r}")
    return doc


class Reader(threading.Thread):
    """Parses the file again and again until stopped; the first failure ends it."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.stop_asked = threading.Event()
        self.reads = 0
        self.error = None

    def run(self):
        while not self.stop_asked.is_set():
            try:
                read_config(self.path)
                self.reads += 1
            except Failure as e:
                self.error = e
                return


def edits_in_a_row(program, count, failures):
    model = Model()
    stream = edit_stream()
    reader = Reader(program.config_path)
    before = program.footprint()
    reader.start()
    begun = time.monotonic()
    halves = {}
    try:
        for i in range(count):
            if i == count // 2:
                halves["disconnected"] = (i, time.monotonic() - begun)
                program.action("/local/api/toggle")
                program.wait_state("connected for the second half", connected, 30)
                begun = time.monotonic()
            edit = next(stream)
            program.action("/local/api/rules", edit)
            model.apply(edit)
            if (i + 1) % CHECK_EVERY == 0 or i + 1 == count:
                saved = read_config(program.config_path)["customRules"]
                if saved != model.rules:
                    raise Failure(f"after edit {i + 1} the file holds {len(saved)} rules, "
                                  f"not the {len(model.rules)} expected; first: {saved[:2]} vs {model.rules[:2]}")
            if reader.error:
                raise Failure(f"during edit {i + 1}: {reader.error}")
        halves["connected"] = (count - count // 2, time.monotonic() - begun)
    finally:
        reader.stop_asked.set()
        reader.join(10)
    if reader.error:
        raise Failure(f"reader: {reader.error}")
    state = program.state()
    if state["errorMessage"]:
        failures.append(f"error line after the edits: {state['errorMessage']}")
    for name, (n, seconds) in halves.items():
        if n:
            print(f"{n} edits {name}: {seconds:.1f} s, {1000 * seconds / n:.1f} ms per edit")
    print(f"the reader parsed the file {reader.reads} times while it was rewritten, never cut short")
    program.action("/local/api/toggle")
    program.wait_state("idle after the edits", idle, 30)
    time.sleep(1)  # the connect's latency test and quota refresh end
    after = program.settle_footprint(before)
    if after["threads"] > before["threads"] or after["fds"] > before["fds"]:
        failures.append(f"threads and descriptors: {after['threads']} and {after['fds']} after the edits, "
                        f"{before['threads']} and {before['fds']} before")
    grown = after["private_dirty_kib"] - before["private_dirty_kib"]
    print(f"before: {before['threads']} threads, {before['fds']} descriptors, {before['private_dirty_kib']} KiB private dirty; "
          f"after: {after['threads']}, {after['fds']}, {after['private_dirty_kib']} KiB ({grown:+d})")
    if grown > MEMORY_ALLOWANCE_KIB:
        failures.append(f"private dirty memory grew by {grown} KiB over the edits")
    return model


def restart_and_compare(program, expected, what):
    program.start()
    got = program.state()["customRules"]
    if got != expected:
        raise Failure(f"{what}: the restarted program holds {len(got)} rules, not the {len(expected)} saved")


def crashes_mid_edit(program, kills, model, failures):
    """Kills the program at random moments of an edit stream; the file must hold the
    list from before or after the edit in flight, and load."""
    rng = random.Random(int(os.environ.get("ORLO_LOAD_SEED", time.time())))
    stream = edit_stream()
    for n in range(1, kills + 1):
        killer_delay = rng.uniform(0.05, 0.6)
        killed = threading.Event()

        def kill():
            killed.set()  # first: an edit that fails from now on failed because of it
            os.kill(program.pid, signal.SIGKILL)

        timer = threading.Timer(killer_delay, kill)
        timer.start()
        before = list(model.rules)
        in_flight = None
        done = 0
        try:
            while True:
                edit = next(stream)
                before = list(model.rules)
                in_flight = edit
                program.action("/local/api/rules", edit, seconds=10)
                model.apply(edit)
                in_flight = None
                done += 1
        except Exception:  # noqa: BLE001 -- only the kill may end the stream
            if not killed.is_set():
                raise
        timer.join()
        program.proc.wait(10)
        saved = read_config(program.config_path)["customRules"]
        after = Model()
        after.rules = list(before)
        if in_flight:
            after.apply(in_flight)
        if saved == after.rules:
            model.rules = after.rules
        elif saved != before:
            raise Failure(f"kill {n}: the file holds a list that is neither before nor after the edit in flight")
        restart_and_compare(program, model.rules, f"kill {n}")
        print(f"kill {n} after {killer_delay:.2f} s ({done} edits): file whole, {len(saved)} rules, loaded again")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--edits", type=int, default=1000)
    parser.add_argument("--crashes", type=int, default=3)
    args = parser.parse_args()

    program = NativeProgram(args.bin_dir)
    failures = []
    try:
        program.start()
        program.wait_state("idle at start", idle, 10)
        model = edits_in_a_row(program, args.edits, failures)
        status = program.stop()
        if status != 0:
            failures.append(f"exit status {status} on SIGTERM")
        restart_and_compare(program, model.rules, "after the edits")
        print(f"a new start loads the {len(model.rules)} rules saved")
        crashes_mid_edit(program, args.crashes, model, failures)
        program.stop()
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
