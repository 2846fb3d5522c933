"""A D-Bus of the test's own that serves an instance as both its session and its system bus, with
python3-dbusmock stand-ins on it: a screen saver that hands out a new cookie for each inhibition
(1, 2, 3, ...) and hears them given back (org.freedesktop.ScreenSaver), and a GeoClue2 that reports a
fixed place. Give the instance `env()` and `own_bus=False`."""

import json
import os
import re
import subprocess
import threading
from pathlib import Path

from . import processes
from .mock_bus import gdbus, start_mock_bus

SCREEN_SAVER = ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver")
GEOCLUE_TEMPLATE = Path(__file__).resolve().parent / "geoclue_template.py"


class DesktopBus:
    def __init__(self, latitude: float, longitude: float, accuracy: float):
        self.address = None
        self.place = {"latitude": latitude, "longitude": longitude, "accuracy": accuracy}
        self._daemon = None
        self._mocks = []
        self._monitor = None
        self._calls = []
        self._given_back = []  # cookies, in the order UnInhibit brought them
        self._heard = threading.Condition()

    def env(self) -> dict:
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def start(self) -> "DesktopBus":
        self._daemon, self.address = start_mock_bus()
        env = {**os.environ, **self.env()}
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self._mocks.append(subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", *SCREEN_SAVER],
                                            env=env, **quiet))
        self._mocks.append(subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                             str(GEOCLUE_TEMPLATE), "--parameters", json.dumps(self.place)],
                                            env=env, **quiet))
        for name in (SCREEN_SAVER[0], "org.freedesktop.GeoClue2"):
            self._gdbus("wait", "--session", "--timeout", "20", name)
        self.answer_inhibit_after(0)
        self._mock_call("AddMethod", SCREEN_SAVER[2], "UnInhibit", "u", "", "")
        # The mock announces every call it takes; a monitor of the bus hears them as they come.
        self._monitor = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", SCREEN_SAVER[0]],
                                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True)
        self._monitor.stdout.readline()  # "The name ... is owned by ...": it listens
        threading.Thread(target=self._listen, daemon=True).start()
        return self

    def answer_inhibit_after(self, seconds: float) -> None:
        """The screen saver answers each Inhibit `seconds` late (its MethodCalled is heard at once); the
        mock answers nothing else meanwhile."""
        self._mock_call("AddMethod", SCREEN_SAVER[2], "Inhibit", "ss", "u",
                        f"time.sleep({float(seconds)}); self.cookies = getattr(self, 'cookies', 0) + 1; "
                        "ret = dbus.UInt32(self.cookies)")

    def screen_saver_held(self, timeout: float = 0) -> list:
        """The cookies handed out and not given back, in order, once none is left or `timeout` seconds
        have passed; fails on a cookie given back twice or never handed out. A cookie is counted from
        its Inhibit call on, answered or not."""
        def held():
            given = list(range(1, self._calls.count("Inhibit") + 1))
            if len(set(self._given_back)) != len(self._given_back) or not set(self._given_back) <= set(given):
                raise AssertionError(f"screen saver: cookies given back {self._given_back}, handed out {given}")
            return [c for c in given if c not in self._given_back]
        with self._heard:
            self._heard.wait_for(lambda: not held(), timeout)
            return held()

    def wait_screen_saver(self, name: str, count: int = 1, timeout: float = 30) -> list:
        """Waits until the screen saver's method `name` was called `count` times; answers the names
        of all its calls so far, in order."""
        with self._heard:
            if not self._heard.wait_for(lambda: self._calls.count(name) >= count, timeout):
                raise AssertionError(f"screen saver: {name} × {count} not seen; calls {self._calls}")
            return list(self._calls)

    def _listen(self) -> None:
        for line in self._monitor.stdout:
            m = re.search(r"org\.freedesktop\.DBus\.Mock\.MethodCalled \('(\w+)', \[(.*)\]\)", line)
            if m:
                cookie = re.fullmatch(r"<uint32 (\d+)>", m.group(2)) if m.group(1) == "UnInhibit" else None
                with self._heard:
                    self._calls.append(m.group(1))
                    if cookie:
                        self._given_back.append(int(cookie.group(1)))
                    self._heard.notify_all()

    def _mock_call(self, method: str, *args: str) -> None:
        self._gdbus("call", "--session", "--dest", SCREEN_SAVER[0], "--object-path", SCREEN_SAVER[1],
                    "--method", "org.freedesktop.DBus.Mock." + method, *args)

    def _gdbus(self, *args: str) -> str:
        return gdbus(self.address, *args)

    def stop(self) -> None:
        for process in (self._monitor, *self._mocks, self._daemon):
            processes.end(process)
        self._mocks = []
        self._monitor = self._daemon = None

