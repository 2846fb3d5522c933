#!/usr/bin/python3
"""Runs a command beside a system bus at the standard path and a polkit authority that allows only the
actions named before "--". Start it under `unshare --mount --propagation private` (as root): the bus
socket is mounted over /run/dbus of that namespace alone, so programs that ignore the environment's
bus address (setuid ones) reach it too. Exits with the command's status."""

import os
import subprocess
import sys
import tempfile

import dbus
import dbusmock

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

EXEC_ACTION = ("ret = [('org.freedesktop.policykit.exec', 'Run a program as another user', "
               "'Authentication is needed to run a program as another user', '', '', '', 2, 2, 2, {})]")


def main() -> int:
    split = sys.argv.index("--")
    allowed, command = sys.argv[1:split], sys.argv[split + 1:]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/dbus"], check=True)
    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "system.conf")
        with open(config, "w") as f:
            f.write(CONFIG)
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                               stdout=subprocess.PIPE, text=True)
        try:
            if not bus.stdout.readline().strip():
                print("polkit_bus: the bus did not start", file=sys.stderr)
                return 2
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/run/dbus/system_bus_socket"
            authority, obj = dbusmock.DBusTestCase.spawn_server_template("polkitd", {}, stdout=subprocess.DEVNULL)
            try:
                obj.SetAllowed(dbus.Array(allowed, signature="s"))
                # pkexec looks its action up among the listed ones before it asks.
                obj.AddMethod("org.freedesktop.PolicyKit1.Authority", "EnumerateActions", "s",
                              "a(ssssssuuua{ss})", EXEC_ACTION)
                return subprocess.run(command).returncode
            finally:
                authority.terminate()
                authority.wait()
        finally:
            bus.terminate()
            bus.wait()


if __name__ == "__main__":
    sys.exit(main())
