"""The stand-in of the online service (tests/service/standin.py), one per test module."""

import json
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from .errors import HarnessError, Unavailable
from .sched_slice import short_slice_process

SOURCE_DIR = Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"


FORK_VARIABLE = "VELORN_STANDIN_FORK"  # the run's stand-in fork server (tests/service/standin_fork.py)
_NAMESPACES = ("user", "mnt", "net", "pid", "ipc", "uts")
_fork_failed = set()  # fork servers that failed once: not asked again


class _Forked:
    """A stand-in the run's fork server started for this harness, owned as the Popen of one started
    here is: stdin, stdout, pid, terminate(), kill(), wait()."""

    def __init__(self, sock, pid, pidfd, stdin, stdout):
        self._sock = sock
        self._pidfd = pidfd
        self.pid = pid
        self.stdin = stdin
        self.stdout = stdout
        self.returncode = None  # stays None when its end was not told (the server is gone)
        self._ended = False

    def _signal(self, sig) -> None:
        if not self._ended:
            try:
                signal.pidfd_send_signal(self._pidfd, sig)
            except ProcessLookupError:
                pass

    def terminate(self) -> None:
        self._signal(signal.SIGTERM)

    def kill(self) -> None:
        self._signal(signal.SIGKILL)

    def wait(self, timeout=None):
        if self._ended:
            return self.returncode
        if not select.select([self._pidfd], [], [], timeout)[0]:
            raise subprocess.TimeoutExpired("standin.py", timeout)
        self._ended = True
        try:
            # The server reaps it as soon as it ends, and tells its wait status.
            self._sock.settimeout(5)
            self.returncode = os.waitstatus_to_exitcode(json.loads(self._sock.recv(256))["status"])
        except (OSError, ValueError, KeyError, TypeError):
            pass
        finally:
            os.close(self._pidfd)
            self._sock.close()
            self.stdout.close()
        return self.returncode


def _same_place(sock) -> bool:
    """Whether this thread shares the fork server's user and namespaces: its stand-in lives where the
    server does."""
    pid, uid, _ = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    if pid <= 0 or uid != os.geteuid():
        return False
    try:
        for ns in _NAMESPACES:
            own, theirs = os.stat(f"/proc/thread-self/ns/{ns}"), os.stat(f"/proc/{pid}/ns/{ns}")
            if (own.st_dev, own.st_ino) != (theirs.st_dev, theirs.st_ino):
                return False
    except OSError:
        return False
    return True


def _fork_standin(args, stderr):
    """The stand-in for `args` from the run's fork server, or None when there is none (or it failed:
    said once) or it cannot serve this thread."""
    path = os.environ.get(FORK_VARIABLE)
    if not path or path in _fork_failed:
        return None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours = []
    try:
        sock.settimeout(10)
        sock.connect(path)
        if not _same_place(sock):
            sock.close()
            return None
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        ours = [in_w, out_r]
        request = {"args": args, "cwd": os.getcwd(), "env": [f"{k}={v}" for k, v in os.environ.items()]}
        try:
            socket.send_fds(sock, [json.dumps(request).encode()], [in_r, out_w, stderr.fileno()])
        finally:
            os.close(in_r)
            os.close(out_w)
        data, fds, _, _ = socket.recv_fds(sock, 4096, 1)
        answer = json.loads(data) if data else {"error": "no answer"}
        if not isinstance(answer.get("pid"), int) or not fds:
            for fd in fds:
                os.close(fd)
            raise ValueError(f"it refused: {answer}")
        return _Forked(sock, answer["pid"], fds[0], os.fdopen(in_w, "wb"), os.fdopen(out_r, "rb"))
    except (OSError, ValueError) as exc:
        sock.close()
        for fd in ours:
            os.close(fd)
        _fork_failed.add(path)
        print(f"stand-in: its fork server cannot start one ({exc}); starting {PYTHON} instead", file=sys.stderr)
        return None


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
        args = ["--host", "127.0.0.1", "--port", "0", "--domain", self.domain, "--state-dir", self._dir,
                "--exit-with-stdin"]
        with open(Path(self._dir) / "standin.log", "wb") as log:
            self._process = _fork_standin(args, log) or subprocess.Popen(
                [PYTHON, "-B", "-E", "-s", str(SOURCE_DIR / "tests" / "service" / "standin.py"), *args],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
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

    def clear_faults(self) -> None:
        """No fault rule stays at the stand-in (a request one holds still waits: `release_delays`)."""
        self.control("DELETE", "/__test/faults")

    def release_delays(self) -> None:
        """The requests that delay rules hold are answered now."""
        self.control("POST", "/__test/faults/release")

    def clear_requests(self) -> None:
        """The stand-in's log of requests starts empty again."""
        self.control("DELETE", "/__test/requests")
