"""A TURN server (coturn) on loopback with a user of its own, for sessions that must go through a relay."""

import os
import random
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from .errors import HarnessError, Unavailable
from . import processes
from .processes import free_port, wait_gone

TURNSERVER = "/usr/bin/turnserver"
RELAY_PORTS = 40
START_ATTEMPTS = 3  # a start whose chosen port another process took first is tried again


def _udp_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def _free_range(count: int) -> int:
    for _ in range(50):
        first = random.randint(20000, 60000 - count)
        if all(_udp_free(p) for p in range(first, first + count)):
            return first
    raise HarnessError("no free loopback ports for coturn's relays")


class TurnServer:
    """`start()` runs coturn on 127.0.0.1 (UDP and TCP on `port`, relays on loopback);
    `ice_server()` is the entry a service hands out for it; `stop()` ends it and removes its folder."""

    def __init__(self):
        self.user = "velorn"
        self.password = secrets.token_hex(16)
        self.port = None
        self._dir = None
        self._process = None

    def start(self, timeout: float = 30) -> "TurnServer":
        if not os.access(TURNSERVER, os.X_OK):
            raise Unavailable("coturn is not installed (scripts/deps/rtc.list)")
        # coturn cannot be told to take a free port itself, and it keeps retrying a bind that failed:
        # a port picked here may be taken by another process before coturn binds it, which shows as
        # another socket holding it; then the start is tried again on another port.
        for _ in range(START_ATTEMPTS):
            if self._start_once(timeout):
                return self
            self.stop()
        raise HarnessError(f"coturn lost its chosen port to another process {START_ATTEMPTS} times")

    def _start_once(self, timeout: float) -> bool:
        """Whether coturn listens on its port (TCP and UDP); False when another process took it first."""
        self._dir = Path(tempfile.mkdtemp(prefix="velorn-e2e-turn-"))
        self.port = free_port()
        first = _free_range(RELAY_PORTS)
        config = self._dir / "turnserver.conf"
        config.write_text("\n".join([
            "listening-ip=127.0.0.1", "relay-ip=127.0.0.1", f"listening-port={self.port}",
            f"min-port={first}", f"max-port={first + RELAY_PORTS - 1}",
            "lt-cred-mech", "realm=velorn.test", f"user={self.user}:{self.password}",
            # Both sides' relays sit on 127.0.0.1, which coturn refuses as a peer by default.
            "allow-loopback-peers",
            "no-tls", "no-dtls", "no-cli", "no-multicast-peers",
            f"userdb={self._dir / 'turndb'}", f"pidfile={self._dir / 'turnserver.pid'}",
            f"log-file={self._dir / 'turn.log'}", "simple-log", ""]))
        self._process = subprocess.Popen([TURNSERVER, "-c", str(config)], stdin=subprocess.DEVNULL,
                                         stdout=open(self._dir / "stdout.log", "wb"), stderr=subprocess.STDOUT)
        pid = self._process.pid
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._process.poll() is None:
            tcp = self.port in processes.listening_ports(pid)
            udp = self.port in processes.udp_ports(pid)
            if tcp and udp:
                return True
            lost = [t for t, bound in (("tcp", tcp), ("udp", udp)) if not bound]
            if processes.held_by_others(self.port, pid, tuple(t + v for t in lost for v in ("", "6"))):
                return False
            time.sleep(0.02)
        log = self.log()[-2000:]
        self.stop()
        raise HarnessError(f"coturn did not start listening: {log}")

    def ice_server(self) -> dict:
        return {"urls": [f"turn:127.0.0.1:{self.port}?transport=udp"], "username": self.user,
                "credential": self.password}

    def log(self) -> str:
        text = ""
        for name in ("stdout.log", "turn.log"):
            path = self._dir / name if self._dir else None
            if path and path.exists():
                text += path.read_text(errors="replace")
        return text

    def stop(self) -> None:
        if self._process and self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            if not wait_gone(self._process.pid, 5):
                self._process.kill()
            self._process.wait()
        self._process = None
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None
