"""The stand-in of the online service (tests/service/standin.py), one per test module."""

import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from .errors import HarnessError, Unavailable
from .sched_slice import short_slice_process

SOURCE_DIR = Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"


class StandIn:
    """`start()` runs it on loopback; `env()` is what an instance needs to use it."""

    def __init__(self, domain: str = "api.velorn.test"):
        self.domain = domain
        self.port = None
        self.ca = None
        self.base_url = None
        self._dir = None
        self._process = None

    def start(self) -> "StandIn":
        if not os.access(PYTHON, os.X_OK):
            raise Unavailable(f"{PYTHON} is not installed")
        self._dir = tempfile.mkdtemp(prefix="velorn-e2e-standin-")
        self._process = subprocess.Popen(
            [PYTHON, "-B", "-E", "-s", str(SOURCE_DIR / "tests" / "service" / "standin.py"), "--host",
             "127.0.0.1", "--port", "0", "--domain", self.domain, "--state-dir", self._dir,
             "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(Path(self._dir) / "standin.log", "wb"))
        line = self._process.stdout.readline().decode()
        try:
            ready = json.loads(line)
        except ValueError:
            self.stop()
            raise HarnessError(f"the stand-in did not start: {line!r}")
        if "error" in ready:
            self.stop()
            if ready["error"] == "missing_module":
                raise Unavailable(f"the stand-in lacks a module: {ready.get('detail')}")
            raise HarnessError(f"the stand-in did not start: {ready}")
        # Its event loop forwards the relays' messages: served at once on waking, as a network would.
        short_slice_process(self._process.pid)
        self.port = ready["port"]
        self.ca = ready["ca"]
        self.base_url = ready["baseUrl"]
        self._ssl = ssl.create_default_context(cafile=self.ca)
        return self

    def server_certificate(self):
        """The path of the stand-in's own certificate (public), or None before it started."""
        if not self._dir:
            return None
        path = Path(self._dir) / "server.pem"
        return str(path) if path.exists() else None

    @property
    def pid(self) -> int:
        return self._process.pid

    def stop(self) -> None:
        if self._process:
            try:
                self._process.stdin.close()
            except OSError:
                pass
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def env(self) -> dict:
        """The variables that point an instance at this service."""
        return {
            "VELORN_SERVICE_URL": self.base_url,
            "VELORN_SERVICE_CA": self.ca,
            "VELORN_SERVICE_RESOLVE": f"{self.domain}:{self.port}:127.0.0.1",
        }

    def call(self, method: str, path: str, body=None, headers=None):
        """One request to the service (its certificate also names 127.0.0.1); returns (status, JSON or
        text or None)."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"https://127.0.0.1:{self.port}{path}", data=data, method=method)
        request.add_header("Host", f"{self.domain}:{self.port}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, context=self._ssl, timeout=30) as reply:
                status, raw = reply.status, reply.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        if not raw:
            return status, None
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw.decode(errors="replace")

    def control(self, method: str, path: str, body=None):
        status, value = self.call(method, path, body)
        if status >= 300:
            raise HarnessError(f"{method} {path}: {status} {value}")
        return value

    def reset(self) -> None:
        self.control("POST", "/__test/reset")

    def add_users(self, entries) -> None:
        """`{"token", "userId"}`, `{"device", "key", "userId"}`, or a list of them."""
        self.control("POST", "/__test/users", entries)

    def requests(self) -> list:
        return self.control("GET", "/__test/requests")

    def wait_request(self, method: str, path: str, match=None, timeout: float = 30) -> dict:
        """The first logged request with this method and path (and `match(entry)`), once it came."""
        deadline = time.monotonic() + timeout
        while True:
            for entry in self.requests():
                if entry["method"] == method and entry["path"] == path and (match is None or match(entry)):
                    return entry
            if time.monotonic() >= deadline:
                raise HarnessError(f"no {method} {path} within {timeout} s")
            time.sleep(0.1)

    def set_faults(self, rules) -> None:
        self.control("POST", "/__test/faults", rules)
