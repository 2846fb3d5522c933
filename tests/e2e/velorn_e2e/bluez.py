"""BlueZ's stand-in (python3-dbusmock's bluez5 template, run by tests/ext/hw_dev/bluez_rig.py) on a
system bus of the test's own: `rig = BluezRig()` (Unavailable without python3-dbus and
python3-dbusmock), `rig.address` for an instance's DBUS_SYSTEM_BUS_ADDRESS, `rig.send({...})` a
command and its answer's value, `rig.stop()`."""

import json
import subprocess
from pathlib import Path

from .errors import HarnessError, Unavailable

RIG = Path(__file__).resolve().parent.parent.parent / "ext" / "hw_dev" / "bluez_rig.py"


class BluezRig:
    def __init__(self):
        try:
            import dbus  # noqa: F401  (the rig's)
            import dbusmock  # noqa: F401
        except ImportError:
            raise Unavailable("needs python3-dbus and python3-dbusmock")
        self._rig = subprocess.Popen(["/usr/bin/python3", str(RIG)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        first = self._rig.stdout.readline().split()
        if first[:1] != ["bus"]:
            self.stop()
            raise HarnessError(f"the BlueZ stand-in did not start: {first}")
        self.address = first[1]

    def send(self, command: dict):
        """The value the stand-in answers `command` with (see bluez_rig.py)."""
        self._rig.stdin.write(json.dumps(command) + "\n")
        self._rig.stdin.flush()
        answer = self._rig.stdout.readline()
        if not answer.startswith("ok "):
            raise HarnessError(f"the BlueZ stand-in refused {command}: {answer}")
        return json.loads(answer[3:])

    def stop(self):
        if self._rig.stdin and not self._rig.stdin.closed:
            self._rig.stdin.close()
        self._rig.wait(timeout=30)
