"""The native program (orlo-vpn) run for the load and fault scripts.

Each run gets a throw-away executable folder holding a copy of the program and the
stand-in core under the real core's name (brevane-core), and a throw-away data folder
through the AppData variable. Every service address of its configuration is
loopback. The page URL comes from the program's standard output; the API is driven
over plain HTTP with the per-run token.

Also here: what /proc says of a process (memory, threads, descriptors), and the
bounded waits the scripts use.
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# A configuration whose every service address is loopback: the quota loop's requests
# go to a closed port on 127.0.0.1 and fail at once.
LOOPBACK_CONFIG = {
    "apiBaseURL": "http://127.0.0.1:9",
    "serverIP": "127.0.0.1",
    "serverPort": 8443,
    "uuid": "1b671a64-40d5-491e-99b0-da01ff1f3341",
    "mode": "rule",
    "customRules": [],
}


# How far private dirty memory (the pages the process wrote: heap, stacks, written
# data) may end above the idle level it was measured against without counting as a
# leak: what the allocator keeps cached after a burst (seen: 0.2 MiB, flat over ten
# rounds). The clean private pages are not counted: shared libraries' pages count as
# private while no other process on the machine maps them, so that figure moves with
# whatever else runs. 1 MiB is 3.5 bytes a request over a short run's 300,000 state
# requests.
MEMORY_ALLOWANCE_KIB = 1024


class Failure(Exception):
    """A check of a load or fault script that did not hold."""


def wait_until(what, predicate, seconds, interval=0.05):
    """Polls `predicate` until it returns a true value, which is returned; raises
    Failure naming `what` when `seconds` pass first."""
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise Failure(f"{what}: not within {seconds} s")
        time.sleep(interval)


# --- /proc ----------------------------------------------------------------------------


def proc_status(pid):
    """The numbers of /proc/<pid>/status that matter here: VmRSS, RssAnon (KiB) and
    Threads; an empty dict when the process is gone."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("VmRSS", "RssAnon", "Threads"):
                    out[name] = int(rest.split()[0])
    except OSError:
        return {}
    return out


def smaps_rollup(pid):
    """The KiB figures of /proc/<pid>/smaps_rollup by name."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def private_kib(pid):
    """The process's private memory (Private_Clean + Private_Dirty of smaps_rollup),
    KiB: the pages no other process maps."""
    rollup = smaps_rollup(pid)
    return rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_ticks(pid):
    """utime + stime of /proc/<pid>/stat, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def footprint(pid):
    """Threads, private memory (all, and the dirty part: KiB), RssAnon (KiB) and open
    descriptors."""
    status = proc_status(pid)
    rollup = smaps_rollup(pid)
    return {
        "threads": status.get("Threads", 0),
        "private_kib": rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
        "private_dirty_kib": rollup.get("Private_Dirty", 0),
        "rss_anon_kib": status.get("RssAnon", 0),
        "fds": open_fds(pid),
    }


def pids_of_executable(path):
    """Processes whose /proc/<pid>/exe is `path` (a zombie names none)."""
    found = []
    real = os.path.realpath(path)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") == real:
                found.append(int(name))
        except OSError:
            pass
    return found


# --- The program ------------------------------------------------------------------------


class ControlApi:
    """The local control API of a running program, over plain HTTP with its token."""

    def __init__(self):
        self.port = None
        self.token = None

    def request(self, path, body=None, seconds=30):
        """One request over a new connection; (status, body text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=seconds)
        try:
            data = json.dumps(body) if body is not None else None
            conn.request("POST" if data is not None else "GET", path, body=data,
                         headers={"X-Local-Token": self.token})
            reply = conn.getresponse()
            return reply.status, reply.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def action(self, path, body=None, seconds=60):
        status, text = self.request(path, body if body is not None else {}, seconds)
        if status != 200 or json.loads(text) != {"ok": True}:
            raise Failure(f"{path}: {status} {text!r}")

    def state(self, seconds=10):
        status, text = self.request("/local/api/state", None, seconds)
        if status != 200:
            raise Failure(f"state: {status} {text!r}")
        return json.loads(text)

    def wait_state(self, what, predicate, seconds):
        """Polls the state until `predicate(state)` holds; returns that state."""
        last = {}

        def check():
            last["state"] = self.state()
            return last["state"] if predicate(last["state"]) else None

        try:
            return wait_until(what, check, seconds)
        except Failure as e:
            raise Failure(f"{e}; last state: {json.dumps(last.get('state'), ensure_ascii=False)}")


class NativeProgram(ControlApi):
    """orlo-vpn from `bin_dir` with the stand-in core beside it, in folders of its own."""

    def __init__(self, bin_dir, core_knobs=None, config=None, keep_root=None):
        super().__init__()
        program = os.path.join(bin_dir, "orlo-vpn")
        core = os.path.join(bin_dir, "testcore")
        for f in (program, core):
            if not os.path.isfile(f):
                raise Failure(f"{f} is missing (build the program first)")
        self.root = keep_root or tempfile.mkdtemp(prefix="orlo-load-")
        self.exe_dir = os.path.join(self.root, "exe")
        self.data_dir = os.path.join(self.root, "appdata", "OrloVPN")
        os.makedirs(self.exe_dir, exist_ok=True)
        os.makedirs(self.data_dir, exist_ok=True)
        self.exe = os.path.join(self.exe_dir, "orlo-vpn")
        self.core = os.path.join(self.exe_dir, "brevane-core")
        if not keep_root:
            for source, target in ((program, self.exe), (core, self.core)):
                shutil.copy2(source, target)
                # Written back before it runs: pages of a file still dirty in the page
                # cache would count as the process's private dirty memory.
                with open(target, "rb") as f:
                    os.fsync(f.fileno())
            with open(self.config_path, "w") as f:
                json.dump(config or LOOPBACK_CONFIG, f)
            if core_knobs is not None:
                with open(os.path.join(self.data_dir, "testcore.json"), "w") as f:
                    json.dump(core_knobs, f)
        self.proc = None
        self._out = []

    @property
    def config_path(self):
        return os.path.join(self.data_dir, "app_config.json")

    @property
    def pid(self):
        return self.proc.pid

    def start(self, seconds=30):
        env = dict(os.environ, AppData=os.path.dirname(self.data_dir), DISPLAY="", WAYLAND_DISPLAY="")
        self._out = []
        self.proc = subprocess.Popen(
            [self.exe], cwd=self.root, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        url = []
        ready = threading.Event()

        def read():
            for line in self.proc.stdout:
                self._out.append(line)
                if line.startswith("Orlo VPN: http://") and not url:
                    url.append(line.split("Orlo VPN: ", 1)[1].strip())
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(seconds) or not url:
            self.kill()
            raise Failure(f"the program printed no page URL within {seconds} s:\n{self.output()}")
        # http://127.0.0.1:PORT/?token=TOKEN
        rest = url[0][len("http://127.0.0.1:"):]
        self.port = int(rest.split("/", 1)[0])
        self.token = rest.split("token=", 1)[1]
        return url[0]

    def output(self):
        return "".join(self._out)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, seconds=30):
        """SIGTERM, as Ctrl+C: the program disconnects and exits with 0."""
        if not self.running():
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure(f"the program did not end within {seconds} s of SIGTERM")

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(10)

    def cleanup(self):
        self.kill()
        for pid in pids_of_executable(self.core):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def footprint(self):
        return footprint(self.pid)

    def settle_footprint(self, level, seconds=15):
        """Waits (at most `seconds`) for the threads and open descriptors to be back at
        `level`'s or below (a descriptor of a quota request in flight comes and goes);
        returns the footprint then, or the last one seen."""
        seen = {}

        def back():
            seen.update(self.footprint())
            return seen["threads"] <= level["threads"] and seen["fds"] <= level["fds"]

        try:
            wait_until("threads and descriptors back", back, seconds, 0.2)
        except Failure:
            pass
        return dict(seen)

    def live_cores(self):
        return pids_of_executable(self.core)


def settled(state):
    """Neither connecting nor in between."""
    return not state["isBusy"]


def connected(state):
    return state["isConnected"] and not state["isBusy"]


def idle(state):
    return not state["isConnected"] and not state["isBusy"]


def describe(f):
    return f"{f['threads']} threads, {f['private_dirty_kib'] / 1024:.2f} MiB private dirty, {f['fds']} descriptors"
