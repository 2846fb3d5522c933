"""A D-Bus daemon of the test's own for python3-dbusmock stand-ins, and gdbus calls on it."""

import os
import shutil
import subprocess

from . import processes
from .errors import HarnessError, Unavailable


def start_mock_bus() -> tuple:
    """A private bus daemon, once this machine has what the stand-ins need (dbus-daemon, gdbus and
    python3-dbusmock): the daemon's process and the bus's address."""
    if not shutil.which("dbus-daemon") or not shutil.which("gdbus"):
        raise Unavailable("needs dbus-daemon and gdbus (packages dbus-daemon, libglib2.0-bin)")
    if subprocess.run(["/usr/bin/python3", "-c", "import dbusmock"], capture_output=True).returncode:
        raise Unavailable("needs python3-dbusmock")
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        processes.end(daemon)
        raise HarnessError("the private bus did not start")
    return daemon, address


def gdbus(address: str, *args: str) -> str:
    """gdbus `args` against the bus at `address`; what it printed."""
    done = subprocess.run(["gdbus", *args], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address})
    if done.returncode != 0:
        raise HarnessError(f"gdbus {' '.join(args[:1])}: {done.stderr.strip()}")
    return done.stdout
