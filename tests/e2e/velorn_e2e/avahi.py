"""An mDNS daemon (Debian's avahi-daemon) inside one network namespace, on a system bus of its own, so
instances in two namespaces find each other over the veth pair as on a LAN:

    mdns = AvahiInNetns(lan.names[0], lan.interfaces[0], "velorn-lan-a", folder).start()
    a = Instance("a", netns=lan.names[0], env={"DBUS_SYSTEM_BUS_ADDRESS": mdns.bus_address}, ...)
    ...
    mdns.stop()

The daemon runs in a mount namespace of its own with a private /run/avahi-daemon (its pid file and
socket), as root without dropping rights or changing root, answering on the given interface only.
"""

import os
import shutil
import subprocess
import time
from pathlib import Path

from . import processes
from .errors import HarnessError, Unavailable

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

_AVAHI_CONFIG = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class AvahiInNetns:
    def __init__(self, netns: str, interface: str, host: str, folder: Path):
        self.netns = netns
        self.interface = interface
        self.host = host
        self.folder = Path(folder)
        self.socket = self.folder / "system_bus"
        self.bus_address = f"unix:path={self.socket}"
        self.log_path = self.folder / "avahi.log"
        self._bus = None
        self._daemon = None

    @staticmethod
    def check() -> None:
        for tool, package in (("avahi-daemon", "avahi-daemon"), ("dbus-daemon", "dbus"), ("unshare", "util-linux")):
            if not shutil.which(tool):
                raise Unavailable(f"{tool} is not installed (package {package})")

    def start(self, timeout: float = 30) -> "AvahiInNetns":
        self.check()
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "bus.conf").write_text(_BUS_CONFIG.format(socket=self.socket))
        (self.folder / "avahi.conf").write_text(_AVAHI_CONFIG.format(host=self.host, interface=self.interface))
        self._bus = subprocess.Popen(["dbus-daemon", "--config-file", str(self.folder / "bus.conf"), "--nofork"],
                                     stdout=subprocess.DEVNULL, stderr=open(self.folder / "bus.log", "wb"))
        deadline = time.monotonic() + timeout
        while not self.socket.exists():
            if self._bus.poll() is not None or time.monotonic() > deadline:
                raise HarnessError(f"dbus-daemon for {self.netns}: {(self.folder / 'bus.log').read_text()}")
            time.sleep(0.02)
        inner = ("mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                 f"exec avahi-daemon -f {self.folder / 'avahi.conf'} --no-drop-root --no-chroot --no-rlimits")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address)
        self._daemon = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private", "sh", "-c", inner],
            env=env, stdin=subprocess.DEVNULL, stdout=open(self.log_path, "wb"), stderr=subprocess.STDOUT)
        while "Server startup complete" not in self.log():
            if self._daemon.poll() is not None or time.monotonic() > deadline:
                raise HarnessError(f"avahi-daemon in {self.netns}: {self.log()}")
            time.sleep(0.05)
        return self

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self) -> None:
        for proc in (self._daemon, self._bus):
            processes.end(proc)
        self._daemon = self._bus = None
