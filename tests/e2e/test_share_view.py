"""A share viewed in the real application: the instance shares an http site of its own and views it,
the harness relaying "p2p:signal-out" back into "p2p_signal_in" as the front end would (the view's
messages from "v1", the sharer's to the view). The sharing user's question is answered with the mouse;
the viewer window (its own web context, no command bridge) loads the site through the gateway with
its key cookie, and the page is the site's own: the window shows its warning above it, outside the page."""

import http.server
import shutil
import subprocess
import threading
import time
import urllib.request

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase
from velorn_e2e.x11_windows import find_windows, wait_windows

PAGE = b"""<!doctype html><html><body><p>merhaba</p><script>
window.addEventListener('load', () => setTimeout(() => {
  const banner = document.getElementById('__vlk_p2p');
  fetch('/beacon?banner=' + (banner ? encodeURIComponent(banner.textContent) : 'none')
        + '&bridge=' + (typeof window.velorn === 'undefined' ? 'none' : 'present'));
}, 200));
</script></body></html>"""


class Site(http.server.BaseHTTPRequestHandler):
    seen = []
    arrived = threading.Condition()

    def do_GET(self):
        with Site.arrived:
            Site.seen.append((self.path, self.headers.get("Cookie")))
            Site.arrived.notify_all()
        body = PAGE if self.path == "/" else b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ShareView(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("share-view", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()

    def setUp(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool")
        self.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=self.site.serve_forever, daemon=True).start()
        self.relaying = True
        self.relay_errors = []
        self.relay = threading.Thread(target=self.relay_signals, daemon=True)

    def tearDown(self):
        self.relaying = False
        if self.relay.is_alive():
            self.relay.join(10)
        self.site.shutdown()

    def relay_signals(self):
        since = 0
        while self.relaying:
            try:
                taken = self.app.take_events(["p2p:signal-out"], since, 0.2)
                since = taken["next"]
                for event in taken["events"]:
                    out = event["payload"]
                    call = {"code": out["code"], "payload": out["payload"]}
                    if out["to"] is None:
                        call.update({"from": "v1", "fromUser": "ayse"})
                    self.app.call("p2p_signal_in", call, timeout=60)
            except Exception as e:  # noqa: BLE001 - reported by the case
                self.relay_errors.append(repr(e))
                return

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], check=True, timeout=30, capture_output=True, text=True,
                              env={**self.display.client_env(), "PATH": "/usr/bin:/bin"}).stdout

    def allow_viewer(self):
        """Clicks the allowing button (the right-most) of the sharing user's question."""
        found = wait_windows(self.display, "Paylaşımı izleme isteği", timeout=30)
        geometry = dict(line.split("=") for line in
                        self.xdotool("getwindowgeometry", "--shell", str(found[0])).split())
        x = int(geometry["X"]) + int(geometry["WIDTH"]) - 40
        y = int(geometry["Y"]) + int(geometry["HEIGHT"]) - 22
        self.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")

    def test_the_site_in_the_viewer_window(self):
        port = self.site.server_address[1]
        self.app.invoke("p2p_host_start", {"code": "oda", "target": f"127.0.0.1:{port}", "iceServersIn": [],
                                           "maxViewers": 1, "relayOnly": False})
        mark = self.app.event_mark()
        self.relay.start()
        started = self.app.invoke("p2p_view_start", {"code": "oda", "title": "Site", "owner": "ayşe",
                                                    "iceServersIn": [], "relayOnly": False})
        self.assertEqual(started, {"port": None, "proto": "http"})
        self.allow_viewer()
        opened = self.app.wait_event("p2p:state", since=mark, timeout=60,
                                     match=lambda p: p["role"] == "viewer" and p["state"] in ("open", "error"))
        self.assertEqual(opened["payload"]["state"], "open", opened["payload"])
        gateway = opened["payload"]["port"]

        # The window's page reached the site through the gateway, untouched by us and without the bridge.
        deadline = time.monotonic() + 60
        with Site.arrived:
            while not any(p.startswith("/beacon") for p, _ in Site.seen):
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, f"no beacon; the site saw {Site.seen}; relay: {self.relay_errors}")
                Site.arrived.wait(left)
        beacon = next(p for p, _ in Site.seen if p.startswith("/beacon"))
        self.assertIn("banner=none", beacon)  # the warning is the window's, not a part of the page
        self.assertIn("bridge=none", beacon)
        # The key cookie never reaches the site.
        self.assertTrue(all(cookie is None or "vlk_p2p" not in cookie for _, cookie in Site.seen), Site.seen)
        # The window carries the view's title.
        self.assertTrue(find_windows(self.display, "Site · ayşe \\(P2P\\)"))

        # Without the cookie the gateway answers nothing of the site.
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"http://127.0.0.1:{gateway}/", timeout=10)
        self.assertEqual(refused.exception.code, 403)

        # Stopped from the front end: the sharer hears "bye" and the view reports its reason.
        mark = self.app.event_mark()
        self.assertIsNone(self.app.invoke("p2p_view_stop", {"code": "oda", "reason": "bitti"}))
        closed = self.app.wait_event("p2p:state", since=mark, timeout=30,
                                     match=lambda p: p["role"] == "viewer" and p["state"] == "closed")
        self.assertEqual(closed["payload"]["reason"], "bitti")
        deadline = time.monotonic() + 30
        while self.app.invoke("p2p_host_peers", {"code": "oda"}) and time.monotonic() < deadline:
            time.sleep(0.1)  # polling the sharing side's list
        self.assertEqual(self.app.invoke("p2p_host_peers", {"code": "oda"}), [])
        self.assertEqual(self.relay_errors, [])
