#!/usr/bin/env python3
"""The program's private memory at idle against a minimal Asio server, in the same run.

    python3 bench/idle_memory_bench.py BIN_DIR      (BIN_DIR: build/native-release/bin)

The native program (orlo-vpn, with the stand-in core beside it, not connected) after
it has started and answered a few polls of its state, against asio_baseline_server
(bench/asio_baseline_server.cpp: one thread, one acceptor, one fixed reply, built with
the program's own flags) after it has answered as many requests. Private memory is
Private_Dirty of /proc/<pid>/smaps_rollup: the pages the process wrote (heap, stacks,
relocated and written data), its own whatever else runs. (Private_Clean is left out:
the pages of a shared library count as private while no other process maps that
library, so it moves with the rest of the machine.) Also shown: anonymous resident
memory (RssAnon) and threads. Median of three
starts each. A figure, never a test: it asserts nothing.
"""

import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))
from native_program import NativeProgram, footprint, idle  # noqa: E402

STARTS = 3
POLLS = 5


def poll(port, token=""):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET /local/api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Local-Token: {token}\r\n\r\n"
                  .encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)


def program_at_idle(bin_dir):
    program = NativeProgram(bin_dir)
    try:
        program.start()
        program.wait_state("idle", idle, 10)
        for _ in range(POLLS):
            poll(program.port, program.token)
            time.sleep(0.2)
        time.sleep(1)
        return footprint(program.pid)
    finally:
        program.stop()
        program.cleanup()


def baseline_at_idle(bin_dir):
    server = subprocess.Popen([os.path.join(bin_dir, "asio_baseline_server")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        for _ in range(POLLS):
            poll(port)
            time.sleep(0.2)
        time.sleep(1)
        return footprint(server.pid)
    finally:
        server.kill()
        server.wait()


def median_of(samples, key):
    return statistics.median(s[key] for s in samples)


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/native-release/bin"
    if not os.path.exists(os.path.join(bin_dir, "asio_baseline_server")):
        print(f"{bin_dir}/asio_baseline_server is missing; no figures")
        return 1
    ours = [program_at_idle(bin_dir) for _ in range(STARTS)]
    base = [baseline_at_idle(bin_dir) for _ in range(STARTS)]
    print(f"memory at idle (median of {STARTS} starts; after {POLLS} state requests)")
    print(f"  {'':<22} {'private dirty':>14} {'RssAnon':>10} {'threads':>8}")
    for name, s in (("orlo-vpn", ours), ("minimal Asio server", base)):
        print(f"  {name:<22} {median_of(s, 'private_dirty_kib') / 1024:>10.2f} MiB"
              f" {median_of(s, 'rss_anon_kib') / 1024:>6.2f} MiB {median_of(s, 'threads'):>8.0f}")
    ratio = {k: median_of(ours, k) / median_of(base, k) for k in ("private_dirty_kib", "rss_anon_kib")}
    print(f"  {'ratio':<22} {ratio['private_dirty_kib']:>13.2f}x {ratio['rss_anon_kib']:>9.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
