"""The page's own road to the stand-in. The application's native side resolves the service's name to
loopback itself (VELORN_SERVICE_RESOLVE) and trusts the run's CA (VELORN_SERVICE_CA); its web engine
does neither. An instance started with `page_service=True` gives its engine (through two variables the
shell reads only under --automation) a proxy, this CONNECT relay on loopback, which carries the
service's host and port to the stand-in and refuses every other destination, and the stand-in's own
certificate as the one to accept for that host. The page then speaks TLS end to end with the stand-in under the content
policy it has in the product; nothing else it asks for leaves the machine."""

import socket
import threading

from .errors import HarnessError
from .netns import pump


class ServiceRelay:
    """`start()` listens on 127.0.0.1; `address` is "127.0.0.1:PORT" for the proxy capability.
    `connects` counts the tunnels made to the stand-in, `refused` lists the destinations refused."""

    def __init__(self, service):
        self.service = service
        self.connects = 0
        self.refused = []
        self._sock = None
        self._threads = []
        self._open = set()
        self._lock = threading.Lock()
        self._refusal = threading.Condition(self._lock)
        self._stopped = threading.Event()

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self._sock.getsockname()[1]}"

    def start(self) -> "ServiceRelay":
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        thread = threading.Thread(target=self._accept, name="page-road", daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self) -> None:
        self._stopped.set()
        if self._sock:
            try:
                self._sock.close()
            except OSError:
                pass
        with self._lock:
            for s in list(self._open):
                try:
                    s.close()
                except OSError:
                    pass
            self._open.clear()

    def wait_refused(self, text: str, timeout: float = 30) -> str:
        """The first refused request line holding `text`, once there is one."""
        with self._refusal:
            if not self._refusal.wait_for(lambda: any(text in line for line in self.refused), timeout):
                raise HarnessError(f"page road: nothing holding {text!r} refused within {timeout} s; "
                                   f"refused {self.refused}")
            return next(line for line in self.refused if text in line)

    def cut(self) -> None:
        """Ends every tunnel under way, as if the service went away mid-request (new ones are made)."""
        with self._lock:
            for s in list(self._open):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _accept(self) -> None:
        while not self._stopped.is_set():
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(client,), name="page-road-conn", daemon=True)
            thread.start()

    def _track(self, s) -> None:
        with self._lock:
            self._open.add(s)

    def _serve(self, client) -> None:
        self._track(client)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 8192:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split()
            wanted = f"{self.service.domain}:{self.service.port}"
            if len(parts) < 2 or parts[0] != "CONNECT" or parts[1].lower() != wanted:
                with self._refusal:
                    self.refused.append(line)
                    self._refusal.notify_all()
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            upstream = socket.create_connection(("127.0.0.1", self.service.port), timeout=10)
            upstream.settimeout(None)
            self._track(upstream)
            with self._lock:
                self.connects += 1
            client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join(30)
            with self._lock:
                self._open.discard(upstream)
        except OSError:
            pass
        finally:
            with self._lock:
                self._open.discard(client)
            try:
                client.close()
            except OSError:
                pass


def page_env(service, relay: ServiceRelay) -> dict:
    """What the instance's environment needs for its pages to reach `service` through `relay` (read by
    the shell only under --automation)."""
    cert = service.server_certificate()
    if not cert:
        raise HarnessError("the stand-in wrote no server certificate")
    return {"VELORN_AUTOMATION_PAGE_PROXY": f"http://{relay.address}",
            "VELORN_AUTOMATION_PAGE_CERT": f"{service.domain}={cert}"}
