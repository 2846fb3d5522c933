"""What a page may reach over the network: a listener of the test's own that counts every connection
it accepts, the ways a page opens a connection that its content policy may not govern (preconnect,
prefetch, preload, DNS prefetch, `<a ping>`) and those it does (a picture, fetch, WebSocket, beacon),
and a bare WebKit view of the same page, where nothing of the application stands in its way: the
listener must see that one, so that a test whose listener sees nothing can fail."""

import os
import socket
import subprocess
import threading
from pathlib import Path

from . import processes

BARE_PAGE = Path(__file__).resolve().parent / "bare_page.py"


class CountingListener:
    """A TCP listener on `host` (a loopback address) that counts the connections it accepts and keeps
    the first line each one sent; it answers each with an empty 200 that any origin may read."""

    def __init__(self, host: str = "127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self._cond = threading.Condition()
        self._accepted = 0
        self._lines = []
        self._closed = False
        threading.Thread(target=self._run, daemon=True).start()

    @property
    def authority(self) -> str:
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def _run(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._cond:
                self._accepted += 1
                self._cond.notify_all()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(5)
        line = b""
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = conn.recv(4096)
                if not data:
                    break
                head += data
            line = head.split(b"\r\n", 1)[0]
            conn.sendall(b"HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
        except OSError:
            pass
        finally:
            conn.close()
        with self._cond:
            self._lines.append(line.decode(errors="replace"))
            self._cond.notify_all()

    def accepted(self) -> int:
        with self._cond:
            return self._accepted

    def lines(self) -> list:
        with self._cond:
            return list(self._lines)

    def wait_accepted(self, count: int = 1, timeout: float = 30) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: self._accepted >= count, timeout)

    def close(self):
        self._sock.close()


def ahead_links(targets) -> str:
    """The elements that open a connection ahead of any load, for each "http://host:port" of `targets`:
    preconnect (with and without crossorigin), prefetch, preload of a picture and of a fetch,
    dns-prefetch, and an anchor with a ping (clicked by `PING_CLICK`)."""
    out = []
    for t in targets:
        out += [f'<link rel="preconnect" href="{t}/">', f'<link rel="preconnect" href="{t}/" crossorigin>',
                f'<link rel="prefetch" href="{t}/prefetch">', f'<link rel="preload" as="image" href="{t}/preload.png">',
                f'<link rel="preload" as="fetch" href="{t}/preload" crossorigin>', f'<link rel="dns-prefetch" href="{t}/">',
                f'<a class="vl-ping" href="#pinged" ping="{t}/ping">ping</a>']
    return "".join(out)


# Clicks every ping anchor `ahead_links` made (the ping goes with the click's navigation).
PING_CLICK = "document.querySelectorAll('a.vl-ping').forEach((a) => a.click());"


def loads_script(targets) -> str:
    """JavaScript that loads from each of `targets` in the ways a content policy governs: a picture, a
    no-cors fetch, a WebSocket, an EventSource and a beacon (each may be refused)."""
    parts = []
    for t in targets:
        ws = "ws" + t[len("http"):]
        parts.append(f"""
  try {{ new Image().src = "{t}/picture.png"; }} catch (e) {{}}
  try {{ fetch("{t}/fetch", {{ mode: "no-cors" }}).catch(() => {{}}); }} catch (e) {{}}
  try {{ new WebSocket("{ws}/ws"); }} catch (e) {{}}
  try {{ new EventSource("{t}/events"); }} catch (e) {{}}
  try {{ navigator.sendBeacon("{t}/beacon", "x"); }} catch (e) {{}}""")
    return "".join(parts)


def insert_script(targets) -> str:
    """JavaScript that puts `ahead_links` of `targets` into the document (as a page may at any time),
    clicks the pings and loads from them (`loads_script`)."""
    html = ahead_links(targets).replace("\\", "\\\\").replace("`", "\\`")
    return (f"document.head.insertAdjacentHTML('beforeend', `{html}`);"
            f"document.body.insertAdjacentHTML('beforeend', `{html}`);" + PING_CLICK + loads_script(targets))


def probe_script(targets, done: str = "") -> str:
    """The script of a probe page: clicks its pings, loads from `targets`, then runs `done` (its report
    that it did)."""
    return f"{PING_CLICK}{loads_script(targets)}\nsetTimeout(() => {{ {done} }}, 0);"


def probe_page(targets, done: str = "", script_src: str = "") -> str:
    """A whole page that does all of the above at once: its script inline, or at `script_src` (for a
    page whose policy runs no inline script)."""
    script = f'<script src="{script_src}"></script>' if script_src else f"<script>{probe_script(targets, done)}</script>"
    return f"<!doctype html><html><head>{ahead_links(targets)}</head><body><p>probe</p>{script}</body></html>"


def bare_webkit_reaches(display, listener: CountingListener, page: str, timeout: float = 60) -> bool:
    """Loads `page` in a bare WebKit view (no application, no settings, no proxy) on `display` and tells
    whether `listener` then sees a connection."""
    before = listener.accepted()
    env = {**os.environ, **display.client_env()}
    view = subprocess.Popen(["/usr/bin/python3", "-B", str(BARE_PAGE)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        view.stdin.write(page.encode())
        view.stdin.close()
        return listener.wait_accepted(before + 1, timeout)
    finally:
        processes.end(view)
