"""Service sharing between two instances: the front ends' signalling relay (`SignalRelay`), the
sharing user's answer to a viewer's request (`allow_viewer`), and targets on 127.0.0.1: an aiohttp
site (pages, sized bodies, an echo of request bodies, a WebSocket echo, a beacon the page reports
to), a TCP echo that answers a half-close with a last line, a TCP source that sends a stream of the
pattern and tells when its reader holds it back, and a UDP echo."""

import asyncio
import select
import socket
import socketserver
import subprocess
import threading
import time

from aiohttp import web, WSMsgType

from .x11_windows import wait_windows

ASK_TITLE = "Paylaşımı izleme isteği"


class SignalRelay:
    """Plays both front ends' relay through the service: the viewer's `p2p:signal-out` (no recipient)
    enters the sharer's `p2p_signal_in` with the viewer's connection id and user name, the sharer's
    (to that id) enters the viewer's with the sharer's connection id. `passed` lists (direction, payload) in the order delivered,
    direction "to-sharer" or "to-viewer"; `errors` what went wrong."""

    def __init__(self, sharer, viewer, connection_id="b-1", user="ayse", sharer_id="a-1"):
        self.sharer, self.viewer = sharer, viewer
        self.connection_id, self.user, self.sharer_id = connection_id, user, sharer_id
        self.passed = []
        self.errors = []
        self._running = False
        self._threads = []
        self._lock = threading.Lock()

    def start(self) -> "SignalRelay":
        """Relays what the instances emit from now on."""
        self._running = True
        self._threads = [
            threading.Thread(target=self._pump, args=(self.viewer, self.viewer.event_mark(), self._to_sharer),
                             daemon=True),
            threading.Thread(target=self._pump, args=(self.sharer, self.sharer.event_mark(), self._to_viewer),
                             daemon=True)]
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self._running = False
        for t in self._threads:
            t.join(30)

    def payloads(self, direction: str, kind: str) -> list:
        with self._lock:
            return [p for d, p in self.passed if d == direction and p.get("type") == kind]

    def _pump(self, source, since, deliver):
        while self._running:
            try:
                taken = source.take_events(["p2p:signal-out"], since, 0.2)
                since = taken["next"]
                for event in taken["events"]:
                    deliver(event["payload"])
            except Exception as e:  # noqa: BLE001 - reported by the case
                self.errors.append(repr(e))
                return

    def _to_sharer(self, out):
        if out["to"] is not None:
            return
        with self._lock:
            self.passed.append(("to-sharer", out["payload"]))
        self.sharer.call("p2p_signal_in", {"code": out["code"], "from": self.connection_id,
                                           "fromUser": self.user, "payload": out["payload"]}, timeout=60)

    def _to_viewer(self, out):
        if out["to"] != self.connection_id:
            return
        with self._lock:
            self.passed.append(("to-viewer", out["payload"]))
        self.viewer.call("p2p_signal_in", {"code": out["code"], "from": self.sharer_id, "payload": out["payload"]},
                         timeout=60)


def allow_viewer(display, title: str = ASK_TITLE):
    """Clicks the allowing button (the right-most) of the sharing user's question, or of another
    confirmation dialog titled `title`."""
    def xdotool(*args):
        return subprocess.run(["xdotool", *args], check=True, timeout=30, capture_output=True, text=True,
                              env={**display.client_env(), "PATH": "/usr/bin:/bin"}).stdout

    found = wait_windows(display, title, timeout=30)
    geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", str(found[0])).split())
    x = int(geometry["X"]) + int(geometry["WIDTH"]) - 40
    y = int(geometry["Y"]) + int(geometry["HEIGHT"]) - 22
    # From outside the dialog: a button takes a click only once the pointer has entered it, and a
    # dialog shown where the pointer already rests gets no entry of its own.
    xdotool("mousemove", "--sync", str(int(geometry["X"]) - 20), str(int(geometry["Y"]) - 20))
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")


def pattern(size: int) -> bytes:
    """`size` bytes the page can check without a hash: byte i is i * 7 mod 251."""
    block = bytes((i * 7) % 251 for i in range(251 * 64))
    return (block * (size // len(block) + 1))[:size]


class Site:
    """An aiohttp site in a thread of its own. `pages` maps a path to (content type, body); `/big/N`
    answers N pattern bytes in pieces (`big_sent` counts the bytes written so far); `/echo` answers a
    POST's body; `/ws` echoes WebSocket messages; `/beacon?...` records its query (`wait_beacon`)."""

    def __init__(self, pages=None):
        self.pages = dict(pages or {})
        self.seen = []        # (path with query, Cookie header)
        self.beacons = []     # query dicts
        self.big_sent = 0
        self._arrived = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._runner = None
        self.port = None

    def start(self) -> "Site":
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        if not ready.wait(30):
            raise RuntimeError("the site did not start")
        return self

    def _run(self, ready):
        asyncio.set_event_loop(self._loop)
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        self._loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        ready.set()
        self._loop.run_forever()

    def stop(self):
        if self._runner:
            asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)

    async def _handle(self, request: web.Request):
        with self._arrived:
            self.seen.append((request.path_qs, request.headers.get("Cookie")))
            if request.path == "/beacon":
                self.beacons.append(dict(request.query))
            self._arrived.notify_all()
        if request.path == "/ws":
            ws = web.WebSocketResponse(max_msg_size=64 * 1024 * 1024)
            await ws.prepare(request)
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    await ws.send_str(msg.data)
                elif msg.type == WSMsgType.BINARY:
                    await ws.send_bytes(msg.data)
            return ws
        if request.path == "/echo":
            body = await request.read()
            return web.Response(body=body, content_type="application/octet-stream")
        if request.path.startswith("/big/"):
            size = int(request.path[5:])
            answer = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
            answer.content_length = size
            await answer.prepare(request)
            piece = pattern(251 * 4096)  # whole periods: the pattern goes on across pieces
            left = size
            try:
                while left > 0:
                    n = min(left, len(piece))
                    await answer.write(piece[:n])
                    left -= n
                    with self._arrived:
                        self.big_sent += n
                        self._arrived.notify_all()
                await answer.write_eof()
            except ConnectionError:
                pass  # the client went away (a stopped share or view)
            return answer
        if request.path in self.pages:
            kind, body = self.pages[request.path]
            return web.Response(body=body, content_type=kind, charset="utf-8", headers={"Cache-Control": "no-store"})
        if request.path == "/beacon":
            return web.Response(text="ok")
        return web.Response(status=404, text="yok")

    def wait_big_sent(self, size: int, timeout: float):
        """Waits until the site has written `size` bytes of its `/big/N` answers."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while self.big_sent < size:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the site wrote {self.big_sent} bytes, not {size}, within {timeout} s")
                self._arrived.wait(left)

    def wait_beacon(self, timeout: float, match=lambda q: True) -> dict:
        deadline = time.monotonic() + timeout
        with self._arrived:
            while True:
                for q in self.beacons:
                    if match(q):
                        return q
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no beacon within {timeout} s; the site saw {self.seen[-20:]}")
                self._arrived.wait(left)


class TcpEcho:
    """Echoes what it reads; when the client half-closes, writes b"bye\\n" and closes. `ended` counts
    connections whose client side ended (end of stream or reset)."""

    def __init__(self):
        echo = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                conn = self.request
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    while True:
                        data = conn.recv(1 << 16)
                        if not data:
                            conn.sendall(b"bye\n")
                            break
                        conn.sendall(data)
                except OSError:
                    pass
                finally:
                    with echo.changed:
                        echo.ended += 1
                        echo.changed.notify_all()

        self.changed = threading.Condition()
        self.ended = 0
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]

    def start(self) -> "TcpEcho":
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def wait_ended(self, count: int, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.ended < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class TcpSource:
    """Sends each connection `size` bytes of `pattern` (None: until the connection fails), then closes
    it; a small send buffer of its own, so what holds it back is its reader's side. Per connection, in
    accepting order: `sent`, `held` (a send found no room for HELD seconds) and `ended` ("clean",
    "reset" or the error's name)."""

    HELD = 2.0

    def __init__(self, size=None):
        self.size = size
        self.connections = []
        self.changed = threading.Condition()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]

    def start(self) -> "TcpSource":
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def stop(self):
        self.listener.close()

    def wait(self, done, timeout: float) -> bool:
        """Waits until done(connections) holds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not done(self.connections):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.changed:
                record = {"sent": 0, "held": False, "ended": None}
                self.connections.append(record)
            threading.Thread(target=self._send, args=(conn, record), daemon=True).start()

    def _update(self, record, **change):
        with self.changed:
            record.update(change)
            self.changed.notify_all()

    def _send(self, conn, record):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        conn.setblocking(False)
        block = pattern(251 * 256)  # whole periods: the pattern goes on across blocks
        sent = 0
        try:
            while self.size is None or sent < self.size:
                n = len(block) if self.size is None else min(len(block), self.size - sent)
                try:
                    w = conn.send(block[:n] if n < len(block) else block)
                except BlockingIOError:
                    _, writable, _ = select.select([], [conn], [], self.HELD)
                    if not writable:
                        self._update(record, held=True)
                    continue
                sent += w
                self._update(record, sent=sent)
                if w < n:  # a partial send: the rest of the block again, from its place in the pattern
                    block = block[w:] + block[:w]
            self._update(record, ended="clean")
        except (ConnectionResetError, BrokenPipeError):
            self._update(record, ended="reset")
        except OSError as e:
            self._update(record, ended=type(e).__name__)
        finally:
            conn.close()


class UdpEcho:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self._running = True

    def start(self) -> "UdpEcho":
        threading.Thread(target=self._run, daemon=True).start()
        return self

    def _run(self):
        self.sock.settimeout(0.2)
        while self._running:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.sock.sendto(data, peer)

    def stop(self):
        self._running = False
        self.sock.close()
