"""The Windows program (OrloVPN.exe) run under Wine for the fault scripts.

The scripts run inside scripts/with-wine.sh (a prefix, a display, a persistent
wineserver and the stand-in browser that records the page URL). The program is
copied with the stand-in core as brevane-core.exe into a folder of the prefix's C:
drive; its data folder is the prefix user's own %AppData%\\OrloVPN (Wine sets
AppData itself), emptied before every start. What the scripts watch is what a user's
Windows would show: the current user's Internet Settings in the registry, and the
processes of the prefix, seen from Linux (a Wine process is a Linux process whose
command line names its Windows image).
"""

import json
import os
import re
import shutil
import signal
import subprocess

from native_program import ControlApi, Failure, LOOPBACK_CONFIG, wait_until

INET = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
PROXY_TARGET = "127.0.0.1:17890"


def _run(args, seconds=60):
    return subprocess.run(args, capture_output=True, text=True, errors="replace", timeout=seconds)


def wine_path_to_unix(path):
    out = _run(["winepath", "-u", path]).stdout.strip()
    if not out:
        raise Failure(f"winepath cannot map {path}")
    return out


def reg_set(name, kind, data, key=INET):
    _run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"])


def reg_delete(name, key=INET):
    _run(["wine", "reg", "delete", key, "/v", name, "/f"])


def reg_values(key=INET):
    """Every value of a registry key, {name: data as `reg query` prints it}, in one
    Wine process."""
    out = _run(["wine", "reg", "query", key]).stdout.replace("\r", "")
    return {m.group(1): m.group(2).strip() for m in re.finditer(r"^\s+(\S+)\s+REG_\w+\s*(.*)$", out, re.M)}


def system_proxy_on():
    """The user's system proxy points at the core: ProxyEnable 1 and ProxyServer the
    core's mixed port."""
    values = reg_values()
    return values.get("ProxyEnable") == "0x1" and values.get("ProxyServer") == PROXY_TARGET


class SavedProxySetting:
    """Keeps the prefix user's three proxy values and puts them back at the end, so a
    script leaves the prefix as it found it for whatever runs after it."""

    NAMES = {"ProxyEnable": "REG_DWORD", "ProxyServer": "REG_SZ", "ProxyOverride": "REG_SZ"}

    def __enter__(self):
        self.saved = {k: v for k, v in reg_values().items() if k in self.NAMES}
        return self

    def __exit__(self, *exc):
        for name, kind in self.NAMES.items():
            if name in self.saved:
                reg_set(name, kind, str(int(self.saved[name], 16)) if kind == "REG_DWORD" else self.saved[name])
            else:
                reg_delete(name)
        return False


def windows_processes(windows_path):
    """Linux pids of this prefix's live processes that run the image `windows_path`
    (compared without regard to letter case). Only processes of this prefix count
    (their WINEPREFIX), so a test of another prefix is never touched."""
    found = []
    wanted = windows_path.lower()
    prefix = b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode() + b"\0"
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0", 1)[0].decode("utf-8", "replace")
            if argv0.lower() != wanted:
                continue
            with open(f"/proc/{name}/environ", "rb") as f:
                if prefix not in b"\0" + f.read():
                    continue
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        found.append(int(name))
    return found


def is_watcher(pid):
    """Whether a Wine process is a program's watcher: "OrloVPN.exe --watch ...", which
    the program starts at its first switch-on."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"\0--watch\0" in f.read()
    except OSError:
        return False


def never_started(pid):
    """Whether a Wine process is one that never got to run: the child of a parent
    killed inside CreateProcess can stay behind with only ntdll and its image mapped,
    its one thread waiting on the wineserver forever. It is in no process list that
    taskkill reads (so no Windows call of the program can end it) and runs nothing.
    Real Windows has no such state: the child exists from its creation on, at worst
    with its first thread never resumed, and a kill by image name ends it."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return "kernel32.dll" not in f.read()
    except OSError:
        return False


class WineProgram(ControlApi):
    """OrloVPN.exe with the Windows stand-in core beside it, in C:\\<folder>."""

    def __init__(self, bin_dir, folder="orlo-load", core_knobs=None, config=None):
        super().__init__()
        for f in ("OrloVPN.exe", "testcore.exe", "installer_probe.exe"):
            if not os.path.isfile(os.path.join(bin_dir, f)):
                raise Failure(f"{bin_dir}/{f} is missing (build the windows preset first)")
        if not os.environ.get("WINEPREFIX") or not os.environ.get("ORLO_WINE_BROWSER_LOG"):
            raise Failure("run under scripts/with-wine.sh (no WINEPREFIX or browser log)")
        self.probe = os.path.join(bin_dir, "installer_probe.exe")
        self.exe_win = f"C:\\{folder}\\OrloVPN.exe"
        self.core_win = f"C:\\{folder}\\brevane-core.exe"
        self.exe_dir = os.path.join(os.environ["WINEPREFIX"], "drive_c", folder)
        shutil.rmtree(self.exe_dir, ignore_errors=True)
        os.makedirs(self.exe_dir)
        shutil.copy2(os.path.join(bin_dir, "OrloVPN.exe"), os.path.join(self.exe_dir, "OrloVPN.exe"))
        shutil.copy2(os.path.join(bin_dir, "testcore.exe"), os.path.join(self.exe_dir, "brevane-core.exe"))
        appdata = _run(["wine", "cmd", "/c", "echo", "%AppData%"]).stdout.strip()
        self.data_dir = os.path.join(wine_path_to_unix(appdata), "OrloVPN")
        self.browser_log = os.environ["ORLO_WINE_BROWSER_LOG"]
        self.core_knobs = core_knobs
        self.config = config or LOOPBACK_CONFIG
        self.proc = None
        self.reset_data()

    def reset_data(self):
        """An empty data folder holding only the configuration (and the core's knobs)."""
        shutil.rmtree(self.data_dir, ignore_errors=True)
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "app_config.json"), "w") as f:
            json.dump(self.config, f)
        if self.core_knobs is not None:
            with open(os.path.join(self.data_dir, "testcore.json"), "w") as f:
                json.dump(self.core_knobs, f)

    def start(self, args=(), seconds=60):
        """Starts the program and waits for the page URL it opens in the (stand-in)
        default browser."""
        if os.path.exists(self.browser_log):
            os.remove(self.browser_log)
        self.proc = subprocess.Popen(["wine", self.exe_win, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def url():
            try:
                with open(self.browser_log) as f:
                    found = re.findall(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})", f.read())
            except OSError:
                return None
            return found[-1] if found else None

        port, token = wait_until("the program's page URL", url, seconds, 0.1)
        self.port, self.token = int(port), token

    def program_pids(self):
        """The program itself (not its watcher)."""
        return [pid for pid in windows_processes(self.exe_win) if not is_watcher(pid)]

    def watcher_pids(self):
        return [pid for pid in windows_processes(self.exe_win) if is_watcher(pid)]

    def core_pids(self):
        return windows_processes(self.core_win)

    def started_core_pids(self):
        """The cores that have run code of their own: Windows' loader has mapped
        kernel32.dll into them (see never_started)."""
        return [pid for pid in self.core_pids() if not never_started(pid)]

    def kill_program(self, with_watcher=True):
        """Ends the program as a crash would: SIGKILL to its Linux process, so nothing of
        its own runs (no exit path, no clean-up). With its watcher, as a power cut would:
        the watcher first, so it never gets to act; without, the watcher hands the proxy
        back."""
        if with_watcher:
            for pid in self.watcher_pids():
                os.kill(pid, signal.SIGKILL)
            wait_until("the killed watcher gone", lambda: not self.watcher_pids(), 30)
        for pid in self.program_pids():
            os.kill(pid, signal.SIGKILL)
        wait_until("the killed program gone", lambda: not self.program_pids(), 30)
        if self.proc:
            self.proc.wait(30)

    def stop(self, seconds=60):
        """Asks the program to quit in order (the exit request the installer sends), as
        a user's tray exit would, and waits for it."""
        if not self.program_pids():
            return
        _run(["wine", self.probe, "request-exit"])
        wait_until("the program's orderly exit", lambda: not self.program_pids(), seconds)
        # Its watcher ends with it; one that outlives an orderly exit is a fault.
        wait_until("the watcher's end after the orderly exit", lambda: not self.watcher_pids(), 10)
        if self.proc:
            self.proc.wait(30)

    def cleanup(self):
        for pid in self.watcher_pids() + self.program_pids() + self.core_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.exe_dir, ignore_errors=True)
