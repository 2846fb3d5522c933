"""A UDisks2 stand-in on a private message bus, for an instance to take as its system bus
(`Instance(env={"DBUS_SYSTEM_BUS_ADDRESS": udisks.address})`): python3-dbusmock with the template
tests/link/fs/data/udisks2_template.py, volumes mounted on folders the test makes."""

import os
import shutil
import subprocess
import time
from pathlib import Path

from . import processes
from .errors import HarnessError, Unavailable

TEMPLATE = Path(__file__).resolve().parents[2] / "link" / "fs" / "data" / "udisks2_template.py"
BUS_NAME = "org.freedesktop.UDisks2"
MAIN_OBJ = "/org/freedesktop/UDisks2"
MOCK_IFACE = "org.freedesktop.DBus.Mock"


class UdisksStandIn:
    def __init__(self):
        self.address = None
        self._bus_process = None
        self._mock_process = None
        self._bus = None

    def start(self, timeout: float = 20) -> "UdisksStandIn":
        daemon = shutil.which("dbus-daemon")
        if not daemon:
            raise Unavailable("dbus-daemon is not installed (package dbus-daemon)")
        try:
            import dbus  # noqa: F401 (python3-dbus, a dependency of python3-dbusmock)
            import dbusmock  # noqa: F401
        except ImportError:
            raise Unavailable("python3-dbusmock is not installed")
        self._bus_process = subprocess.Popen(
            [daemon, "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self._bus_process.stdout.readline().decode().strip()
        if not self.address:
            self.stop()
            raise HarnessError("dbus-daemon gave no address")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self._mock_process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template", str(TEMPLATE)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        import dbus
        self._bus = dbus.bus.BusConnection(self.address)
        deadline = time.monotonic() + timeout
        while not self._bus.name_has_owner(BUS_NAME):
            if time.monotonic() > deadline or self._mock_process.poll() is not None:
                self.stop()
                raise HarnessError("the UDisks2 stand-in did not start")
            time.sleep(0.05)
        return self

    def _mock(self):
        import dbus
        return dbus.Interface(self._bus.get_object(BUS_NAME, MAIN_OBJ), MOCK_IFACE)

    def add_volume(self, name: str, uuid: str, label: str, mount: str, fstype: str = "vfat",
                   removable: bool = True, bus: str = "usb", system: bool = False, readonly: bool = False) -> str:
        """A USB drive `name` ("sdz1") with a file system mounted at `mount`; the application's id for
        it is "vol-" + the uuid in lower case without dashes."""
        return str(self._mock().AddVolume(name, uuid, label, fstype, mount, removable, bus, system, readonly))

    def set_hardware(self, name: str, serial: str, size: int) -> None:
        """The drive's hardware serial number and the volume's size in bytes (none and 0 until set)."""
        import dbus
        self._mock().SetHardware(name, serial, dbus.UInt64(size))

    def remove_volume(self, name: str) -> None:
        self._mock().RemoveVolume(name)

    def stop(self) -> None:
        if self._bus is not None:
            self._bus.close()
            self._bus = None
        for p in (self._mock_process, self._bus_process):
            processes.end(p, 5)
        if self._bus_process and self._bus_process.stdout:
            self._bus_process.stdout.close()
