#!/usr/bin/env python3
"""The program's state route against nginx serving the same bytes, in the same run.

    python3 bench/state_route_bench.py BIN_DIR      (BIN_DIR: build/native-release/bin)

The native program (orlo-vpn, with the stand-in core beside it, idle) and a private
nginx (Debian's, started here on a loopback port with a configuration in a temporary
folder, never the system's service) that serves the program's own state reply as a
static file with the same content type, under the same path, to the same request
(token header included). Prints, each as a ratio to nginx's figure:

  1. requests per second and 99th-percentile latency at 1 and at 64 connections
     (wrk --latency; runs alternate between the two servers, median of five rounds,
     with the spread of the five rounds' ratios);
  2. the server's CPU per state request, over a new connection each time and over
     one kept-alive connection: the server processes' utime + stime from
     /proc/<pid>/stat before and after a fixed number of requests (median of five,
     alternating between the servers).

nginx runs two worker processes, as many as the program has event loops. A figure,
never a test: it asserts nothing.
"""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))
from native_program import NativeProgram, cpu_ticks, idle  # noqa: E402

STATE = "/local/api/state"
LUA = os.path.join(HERE, "..", "tests", "load", "state.lua")
RUNS = 5
SECONDS = 5
KEPT_REQUESTS = 20000
NEW_REQUESTS = 10000
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """A private nginx on 127.0.0.1:<port> serving `body` at the state path."""

    def __init__(self, body, workers=2):
        self.dir = tempfile.mkdtemp(prefix="orlo-bench-nginx-")
        os.chmod(self.dir, 0o755)  # the workers may run as another user
        with open(os.path.join(self.dir, "state.json"), "wb") as f:
            f.write(body)
        os.chmod(os.path.join(self.dir, "state.json"), 0o644)
        self.port = free_port()
        d = self.dir
        conf = f"""
worker_processes {workers};
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    server_tokens off;
    etag off;
    max_ranges 0;
    keepalive_timeout 30s;
    keepalive_requests 1000000;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{self.port};
        location = {STATE} {{
            default_type "application/json; charset=utf-8";
            alias {d}/state.json;
        }}
    }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", f"{d}/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.05)

    def pids(self):
        """The master and its workers."""
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout
        return [self.proc.pid] + [int(p) for p in out.split()]

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def request_bytes(port, token):
    return (f"GET {STATE} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Local-Token: {token}\r\n\r\n").encode()


def read_reply(sock, pending=b""):
    """One Content-Length framed reply; (head, body, what is left)."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed before the reply")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed inside the reply")
        rest += chunk
    return head, rest[:length], rest[length:]


def one_reply(port, token):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request_bytes(port, token))
        head, body, _ = read_reply(s)
    return head, body


def wrk(port, token, connections):
    threads = 1 if connections == 1 else 2
    env = dict(os.environ, ORLO_TOKEN=token)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{SECONDS}s", "--latency", "-s", LUA,
                          f"http://127.0.0.1:{port}{STATE}"], env=env, capture_output=True, text=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("wrk-summary "))
    f = {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    errors = sum(f[k] for k in ("non2xx", "connect", "read", "write", "timeout"))
    return f["rps"], f["p99_us"], errors


def spread(ratios):
    """The lowest and the highest of the rounds' ratios."""
    return f"{min(ratios):.2f}-{max(ratios):.2f}x"


def cpu_of(pids):
    return sum(cpu_ticks(p) for p in pids)


def cpu_per_request(port, token, pids):
    """Microseconds of server CPU per request: (new connection each, one kept-alive)."""
    request = request_bytes(port, token)
    before = cpu_of(pids)
    for _ in range(NEW_REQUESTS):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request)
            read_reply(s)
    new = (cpu_of(pids) - before) / TICK / NEW_REQUESTS * 1e6

    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        before = cpu_of(pids)
        pending = b""
        for _ in range(KEPT_REQUESTS):
            s.sendall(request)
            _, _, pending = read_reply(s, pending)
        kept = (cpu_of(pids) - before) / TICK / KEPT_REQUESTS * 1e6
    return new, kept


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/native-release/bin"
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"{tool} is not installed (scripts/install-deps.sh); no figures")
            return 1
    os.environ["PATH"] += ":/usr/sbin"
    program = NativeProgram(bin_dir)
    nginx = None
    try:
        program.start()
        program.wait_state("idle", idle, 10)
        head, body = one_reply(program.port, program.token)
        nginx = Nginx(body)
        nginx_head, nginx_body = one_reply(nginx.port, program.token)
        if nginx_body != body:
            print("nginx does not serve the program's bytes; no figures")
            return 1
        print(f"the state reply: {len(body)} bytes of body; head {len(head) + 4} bytes from the program, "
              f"{len(nginx_head) + 4} from nginx")
        servers = {"program": program.port, "nginx": nginx.port}

        print(f"state requests over keep-alive connections (wrk, {SECONDS} s a run; {RUNS} rounds, each one run "
              f"of either server, back to back; median, and the spread of the rounds' ratios)")
        print(f"  {'connections':>11} {'program req/s':>14} {'nginx req/s':>12} {'ratio':>6} {'spread':>12}"
              f" {'program p99':>12} {'nginx p99':>10} {'ratio':>6} {'spread':>12}")
        for connections in (1, 64):
            runs = {name: [] for name in servers}
            for _ in range(RUNS):
                for name, port in servers.items():
                    runs[name].append(wrk(port, program.token, connections))
            rps = {n: statistics.median(r[0] for r in runs[n]) for n in servers}
            p99 = {n: statistics.median(r[1] for r in runs[n]) for n in servers}
            errors = {n: sum(r[2] for r in runs[n]) for n in servers}
            rps_ratios = [p[0] / q[0] for p, q in zip(runs["program"], runs["nginx"])]
            p99_ratios = [p[1] / q[1] for p, q in zip(runs["program"], runs["nginx"])]
            print(f"  {connections:>11} {rps['program']:>14.0f} {rps['nginx']:>12.0f} "
                  f"{rps['program'] / rps['nginx']:>5.2f}x {spread(rps_ratios):>12} {p99['program'] / 1000:>9.2f} ms "
                  f"{p99['nginx'] / 1000:>7.2f} ms {p99['program'] / p99['nginx']:>5.2f}x {spread(p99_ratios):>12}")
            for n, e in errors.items():
                if e:
                    print(f"  ({n}: {int(e)} errors in these runs)")

        print(f"server CPU per state request ({NEW_REQUESTS} over new connections, "
              f"{KEPT_REQUESTS} over one kept-alive connection; median of {RUNS})")
        samples = {"program": [], "nginx": []}
        for _ in range(RUNS):
            samples["program"].append(cpu_per_request(program.port, program.token, [program.pid]))
            samples["nginx"].append(cpu_per_request(nginx.port, program.token, nginx.pids()))
        for i, what in enumerate(("a new connection each", "one kept-alive connection")):
            mine = statistics.median(s[i] for s in samples["program"])
            theirs = statistics.median(s[i] for s in samples["nginx"])
            print(f"  {what:<26} program {mine:6.1f} us  nginx {theirs:6.1f} us  {mine / theirs:5.2f}x")
        print("ratios: the program's figure over nginx's (req/s: above 1 is faster; p99 and CPU: below 1 is better)")
    finally:
        if nginx:
            nginx.stop()
        program.stop()
        program.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
