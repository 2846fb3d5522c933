"""The reference tool for keyboard-and-mouse sharing: Debian's barrier 2.4 (package barrier) between two
X displays, TLS on: a self-made certificate for the server, its SHA-256 fingerprint trusted by the
client, display A the server's screen "a" with display B to its right as the client's screen "b". Given
a namespace pair (tests/e2e/velorn_e2e/netns.py), the server runs in the first namespace on its veth
address and the client in the second, as two machines on one LAN."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from velorn_e2e import processes  # the e2e harness: the caller puts tests/e2e on the path

CONFIG = """section: screens
\ta:
\tb:
end
section: links
\ta:
\t\tright = b
\tb:
\t\tleft = a
end
section: options
\tswitchDelay = 0
end
"""


def available() -> str:
    """Empty when barrier can run here, else why not."""
    for tool in ("barriers", "barrierc", "openssl"):
        if not shutil.which(tool):
            return f"{tool} is missing (package barrier)"
    return ""


class BarrierPair:
    def __init__(self, display_a: str, display_b: str, port: int, lan=None):
        self.display_a, self.display_b, self.port = display_a, display_b, port
        self.lan = lan
        self.address = lan.addresses[0] if lan else "127.0.0.1"
        self.root = Path(tempfile.mkdtemp(prefix="velorn-bench-barrier-"))
        self.server = None
        self.client = None

    def _profile(self, name: str) -> Path:
        return self.root / name

    def prepare(self) -> "BarrierPair":
        srv, cli = self._profile("server"), self._profile("client")
        (srv / "SSL").mkdir(parents=True)
        (cli / "SSL" / "Fingerprints").mkdir(parents=True)
        key, cert = self.root / "key.pem", self.root / "cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=Barrier", "-newkey",
                        "rsa:2048", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
        (srv / "SSL" / "Barrier.pem").write_bytes(key.read_bytes() + cert.read_bytes())
        (cli / "SSL" / "Barrier.pem").write_bytes(key.read_bytes() + cert.read_bytes())
        digest = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256"],
                                check=True, capture_output=True, text=True).stdout.split("=", 1)[1]
        (cli / "SSL" / "Fingerprints" / "TrustedServers.txt").write_text(
            "v2:sha256:" + digest.strip().replace(":", "").lower() + "\n")
        (self.root / "barrier.conf").write_text(CONFIG)
        return self

    def _env(self, name: str) -> dict:
        return {**os.environ, "HOME": str(self._profile(name))}

    def _in(self, side: int, command: list) -> list:
        # `ip netns exec` runs the command in place of itself: its pid is the program's.
        return ["ip", "netns", "exec", self.lan.names[side], *command] if self.lan else command

    def start_server(self) -> None:
        self.server = subprocess.Popen(
            self._in(0, ["barriers", "-f", "--no-tray", "--name", "a", "--address", f"{self.address}:{self.port}",
                         "--config", str(self.root / "barrier.conf"), "--display", self.display_a, "--profile-dir",
                         str(self._profile("server")), "--disable-client-cert-checking"]),
            env=self._env("server"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self._wait_line(self.server, "started server", 20)

    def connect(self, timeout: float = 20) -> float:
        """Starts the client; the milliseconds from its start to "connected to server"."""
        start = time.perf_counter()
        self.client = subprocess.Popen(
            self._in(1, ["barrierc", "-f", "--no-tray", "--name", "b", "--display", self.display_b, "--profile-dir",
                         str(self._profile("client")), f"{self.address}:{self.port}"]),
            env=self._env("client"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self._wait_line(self.client, "connected to server", timeout)
        return (time.perf_counter() - start) * 1000

    def disconnect(self) -> None:
        processes.end(self.client)
        self.client = None

    def stop(self) -> None:
        self.disconnect()
        processes.end(self.server)
        self.server = None
        shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def _wait_line(process, text: str, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            seen.append(line.strip())
            if text in line:
                return
        raise RuntimeError(f"barrier: no {text!r}: {seen[-5:]}")
