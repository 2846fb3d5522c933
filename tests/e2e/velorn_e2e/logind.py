"""A logind of the test's own: python3-dbusmock's logind template on a private bus, with one active
session of this user whose lock the test sets. An instance given the bus as its system bus
(`DBUS_SYSTEM_BUS_ADDRESS`) sees that session as its own."""

import os
import subprocess

from . import processes
from .mock_bus import gdbus, start_mock_bus

SESSION = "e2e1"
PATH = f"/org/freedesktop/login1/session/{SESSION}"


class LogindStandIn:
    def __init__(self):
        self.address = None
        self._daemon = None
        self._mock = None

    def start(self) -> "LogindStandIn":
        self._daemon, self.address = start_mock_bus()
        self._mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "logind"],
                                      env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address},
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self._gdbus("wait", "--session", "--timeout", "20", "org.freedesktop.login1")
        self._call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                   SESSION, "seat0", str(os.getuid()), "e2e", "true")
        return self

    def set_locked(self, locked: bool) -> None:
        self._call(PATH, "org.freedesktop.login1.Session.SetLockedHint", "true" if locked else "false")

    def _call(self, path: str, method: str, *args: str) -> None:
        self._gdbus("call", "--session", "--dest", "org.freedesktop.login1", "--object-path", path,
                    "--method", method, *args)

    def _gdbus(self, *args: str) -> None:
        gdbus(self.address, *args)

    def stop(self) -> None:
        for process in (self._mock, self._daemon):
            processes.end(process)
        self._mock = self._daemon = None
