"""Service sharing between two instances: one shares a site, a TCP port or a UDP port of its own
machine, the other views it, the harness relaying `p2p:signal-out` of each into `p2p_signal_in` of the
other as the front ends do through the service. The sharing user admits the viewer with the mouse.

- http: the viewer window's page loads, posts and streams through the share (a 4 MiB body checked
  byte by byte, a request body echoed, WebSocket text and binary echoes, the binary one in the
  channel's pieces of 16 KiB, a long text's pieces cut between its characters); the key cookie never
  reaches the site; the view's end reaches the sharer as "bye".
- tcp: two local connections at once, a client's half-close still gets the rest of the answer, and
  stopping the share ends the target's connection at once.
- cut and held back: a download the sharer's stop cuts fails in the page (it came with the site's
  length); a tcp client that stops reading holds the target back and then gets every byte, and a
  tcp stream the sharer's stop cuts ends with a reset.
- udp: datagrams both ways.
- downloads: a page's downloads go only where the viewing user picks in the save dialog.
- relay only: a viewer that may take only relayed candidates (coturn on loopback) offers only relay
  candidates, its route is "relay", and its bytes still arrive.
- a viewer the sharing user dropped is asked about again when its user comes back.
- signing out ends the user's shares (their targets' connections at once) and views, and none
  starts again until the user signs in.
- a main page loaded again (as the shell does after its web process ended) knows nothing of the
  shares and views before it: they end, the targets' connections and the view's port with them."""

import os
import shutil
import socket
import time
import urllib.error
import urllib.request

from velorn_e2e import Instance
from velorn_e2e.share_pair import Site, SignalRelay, TcpEcho, TcpSource, UdpEcho, allow_viewer, pattern
from velorn_e2e.testing import E2ECase, skip_if_unavailable
from velorn_e2e.turn import TurnServer

WAIT = 60  # any one wait on the connection; generous for a loaded machine
BIG = 4 * 1024 * 1024

PAGE = f"""<!doctype html><html><body><p>merhaba</p><script>
async function run() {{
  const out = {{}};
  const banner = document.getElementById('__vlk_p2p');
  out.banner = banner ? banner.textContent : 'none';
  out.bridge = typeof window.velorn === 'undefined' ? 'none' : 'present';
  const check = (bytes, size) => {{
    if (bytes.length !== size) return 'length ' + bytes.length;
    for (let i = 0; i < bytes.length; i++) if (bytes[i] !== (i * 7) % 251) return 'byte ' + i;
    return 'ok';
  }};
  try {{
    out.big = check(new Uint8Array(await (await fetch('/big/{BIG}')).arrayBuffer()), {BIG});
    const sent = new Uint8Array(300000).map((_, i) => (i * 7) % 251);
    out.echo = check(new Uint8Array(await (await fetch('/echo', {{method: 'POST', body: sent}})).arrayBuffer()), 300000);
    // The channel carries a WebSocket message in pieces of at most 16 KiB, each a message of its own;
    // a long text is cut between its characters, never inside one (its 'ü' straddles 16 KiB).
    const long = 'a'.repeat(16383) + 'ü'.repeat(1000);
    out.ws = await new Promise((resolve) => {{
      const ws = new WebSocket('ws://' + location.host + '/ws');
      ws.binaryType = 'arraybuffer';
      const texts = [];
      const pieces = [];
      ws.onopen = () => {{
        ws.send('merhaba dünya');
        ws.send(new Uint8Array(40000).map((_, i) => (i * 7) % 251));
        ws.send(long);
      }};
      ws.onmessage = (m) => {{
        if (typeof m.data === 'string') texts.push(m.data); else pieces.push(new Uint8Array(m.data));
        const total = pieces.reduce((n, p) => n + p.length, 0);
        const rest = texts.slice(1).join('');
        if (texts.length === 0 || total < 40000 || rest.length < long.length) return;
        const whole = new Uint8Array(total);
        pieces.reduce((at, p) => (whole.set(p, at), at + p.length), 0);
        ws.close(1000);
        const same = rest === long ? 'ok' : 'text ' + [...rest].findIndex((c, i) => c !== long[i]);
        resolve([texts[0], pieces.map((p) => p.length).join(','), check(whole, 40000), same].join('|'));
      }};
      ws.onerror = () => resolve('error');
    }});
  }} catch (e) {{ out.error = String(e); }}
  await fetch('/beacon?' + new URLSearchParams(out));
}}
window.addEventListener('load', () => setTimeout(run, 100));
</script></body></html>""".encode()


CUT = 200 * 1024 * 1024
CUT_PAGE = f"""<!doctype html><html><body><a id=a href="/big/{CUT}" download="big.bin">big</a><script>
window.addEventListener('load', () => setTimeout(() => a.click(), 100));
</script></body></html>""".encode()


def viewer_state(inst, mark, code, states, timeout=WAIT):
    return inst.wait_event("p2p:state", since=mark, timeout=timeout,
                           match=lambda p: p["role"] == "viewer" and p["code"] == code and p["state"] in states)["payload"]


def recv_until_closed(sock, timeout) -> bytes:
    sock.settimeout(timeout)
    got = bytearray()
    while True:
        data = sock.recv(1 << 16)
        if not data:
            return bytes(got)
        got += data


def serves_nothing(port) -> bool:
    """Whether a connection to `port` is refused, or closed without a byte (one accepted while the
    listener was closing)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
            sock.settimeout(WAIT)
            return sock.recv(1) == b""
    except (ConnectionRefusedError, ConnectionResetError):
        return True


def reload_main(inst):
    """Loads the main window's page again, as the shell does once its web process ended, and waits
    for the new page's bridge."""
    with inst._lock:
        inst.driver.refresh()
    ready = inst.script_async("""
const done = arguments[arguments.length - 1];
(function look() { if (window.velorn && document.readyState !== "loading") done(true); else setTimeout(look, 10); })();
""")
    assert ready, "the page came back without its bridge"


class SharePair(E2ECase):
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @classmethod
    def start_instances(cls):
        cls.sharer = Instance("share-a", service=cls.service, display=cls.display, env=cls.env)
        cls.viewer = Instance("share-b", service=cls.service, display=cls.display, env=cls.env)
        cls.instances += [cls.sharer, cls.viewer]
        cls.sharer.start()
        cls.viewer.start()

    def setUp(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool")
        self.relay = SignalRelay(self.sharer, self.viewer)
        self.cleanups = []

    def tearDown(self):
        for code in ("oda", "oda-2", "tcp-1", "udp-1", "turn-1", "drop-1", "out-1", "out-2", "cut-1", "cut-2",
                     "load-1", "load-2"):
            self.viewer.call("p2p_view_stop", {"code": code})
            self.sharer.call("p2p_host_stop", {"code": code})
        self.relay.stop()
        for stop in reversed(self.cleanups):
            stop()

    def share(self, code, target, kind="http", ice=(), relay_only=False):
        return self.sharer.invoke("p2p_host_start", {"code": code, "target": target, "iceServersIn": list(ice),
                                                     "maxViewers": 2, "relayOnly": relay_only, "kind": kind})

    def view(self, code, kind="http", ice=(), relay_only=False):
        mark = self.viewer.event_mark()
        self.relay.start()
        started = self.viewer.invoke("p2p_view_start", {"code": code, "title": "Site", "owner": "ayşe",
                                                        "iceServersIn": list(ice), "relayOnly": relay_only,
                                                        "kind": kind})
        allow_viewer(self.display)
        opened = viewer_state(self.viewer, mark, code, ("open", "error", "timeout", "closed"))
        self.assertEqual(opened["state"], "open", (opened, self.relay.errors))
        connected = viewer_state(self.viewer, mark, code, ("connected",))
        return started, opened, connected

    def peers(self, code, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            found = self.sharer.invoke("p2p_host_peers", {"code": code})
            if len(found) == count and all(p["state"] == "connected" for p in found):
                return found
            if time.monotonic() > deadline:
                self.fail(f"the sharer lists {found}, not {count} connected viewers")
            time.sleep(0.1)  # polling the sharer's list: it has no event of its own for a removal

    def test_a_site_in_the_viewer_window(self):
        site = Site({"/": ("text/html", PAGE)}).start()
        self.cleanups.append(site.stop)
        self.assertEqual(self.share("oda", f"127.0.0.1:{site.port}"), f"http://127.0.0.1:{site.port}")
        started, opened, connected = self.view("oda")
        self.assertEqual(started, {"port": None, "proto": "http"})
        # Direct: a check that arrives before its candidate makes a peer-reflexive pair ("srflx").
        self.assertIn(connected["kind"], ("host", "srflx"))

        beacon = site.wait_beacon(WAIT)
        self.assertNotIn("error", beacon, beacon)
        self.assertEqual((beacon["big"], beacon["echo"], beacon["ws"]), ("ok", "ok", "merhaba dünya|16384,16384,7232|ok|ok"), beacon)
        self.assertEqual(beacon["banner"], "none")  # the warning is the window's, not a part of the page
        self.assertEqual(beacon["bridge"], "none")
        self.assertTrue(all(cookie is None or "vlk_p2p" not in cookie for _, cookie in site.seen), site.seen)
        [peer] = self.peers("oda", 1)
        self.assertEqual((peer["connection_id"], peer["user"]), ("b-1", "ayse"))
        self.assertIn(peer["kind"], ("host", "srflx"))
        # The gateway answers nothing to a client without the view's cookie.
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"http://127.0.0.1:{opened['port']}/", timeout=10)
        self.assertEqual(refused.exception.code, 403)

        # The viewer ends the view: the sharer hears "bye" and drops the viewer.
        mark = self.viewer.event_mark()
        self.viewer.invoke("p2p_view_stop", {"code": "oda", "reason": "bitti"})
        self.assertEqual(viewer_state(self.viewer, mark, "oda", ("closed",))["reason"], "bitti")
        self.peers("oda", 0)
        self.assertTrue(self.relay.payloads("to-sharer", "bye"))
        self.assertEqual(self.relay.errors, [])

    def test_a_download_cut_by_the_sharers_stop_fails_in_the_page(self):
        # The page's download (saved where the user picks) is under way when the sharer stops: the
        # browser must take it as failed, never save the part that came as the whole file.
        site = Site({"/": ("text/html", CUT_PAGE)}).start()
        self.cleanups.append(site.stop)
        picked = self.viewer.folder("picked") / "cut.bin"
        picked.parent.mkdir(exist_ok=True)
        partial = picked.with_name(picked.name + ".wkdownload")  # where the browser writes until the end
        self.viewer.queue_picks(picked)
        self.share("cut-1", f"127.0.0.1:{site.port}")
        self.view("cut-1")
        site.wait_big_sent(16 << 20, WAIT)
        deadline = time.monotonic() + WAIT
        while not (partial.exists() and partial.stat().st_size > 0):
            self.assertLess(time.monotonic(), deadline, "the download did not start")
            time.sleep(0.05)  # polling files: a download reports to no one outside
        mark = self.viewer.event_mark()
        self.sharer.invoke("p2p_host_stop", {"code": "cut-1"})
        viewer_state(self.viewer, mark, "cut-1", ("closed",))
        deadline = time.monotonic() + WAIT
        while partial.exists():
            self.assertLess(time.monotonic(), deadline, "the download neither ended nor failed")
            time.sleep(0.05)  # polling files, as above
        self.assertFalse(picked.exists(), f"a cut download was saved whole: {picked.stat().st_size} bytes "
                                          f"of {CUT}" if picked.exists() else "")

    def test_a_tcp_stream_held_back_by_its_reader_and_cut_by_a_stop(self):
        total = 64 * 1024 * 1024
        source = TcpSource(total).start()
        self.cleanups.append(source.stop)
        self.share("cut-2", f"127.0.0.1:{source.port}", kind="tcp")
        started, _, _ = self.view("cut-2", kind="tcp")
        port = started["port"]

        # A client that reads nothing: the source is held back long before it sent everything (four
        # times what the view's channel could ever hold for it), and then every byte arrives.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        slow.connect(("127.0.0.1", port))
        self.assertTrue(source.wait(lambda c: c and (c[0]["held"] or c[0]["ended"]), WAIT), source.connections)
        self.assertTrue(source.connections[0]["held"], source.connections)
        self.assertLess(source.connections[0]["sent"], total)
        got = recv_until_closed(slow, WAIT)
        slow.close()
        self.assertEqual(len(got), total)
        self.assertTrue(got == pattern(total), "the stream arrived changed")
        self.assertTrue(source.wait(lambda c: c[0]["ended"], WAIT))
        self.assertEqual(source.connections[0]["ended"], "clean")

        # The sharing user stops the share while an endless stream flows: the client sees a reset.
        source.size = None
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as flowing:
            first = b""
            while len(first) < 1 << 20:
                first += flowing.recv(1 << 16)
            self.sharer.invoke("p2p_host_stop", {"code": "cut-2"})
            with self.assertRaises(ConnectionResetError):
                recv_until_closed(flowing, WAIT)
        self.assertEqual(self.relay.errors, [])

    def test_a_page_saves_files_only_where_the_user_picks(self):
        # The page starts a download by itself each time it loads: the first dialog is cancelled, the
        # second picks a path; nothing lands anywhere else, the Downloads folder (here home) included.
        page = b"""<!doctype html><html><body><a id=a href="/one.bin" download=".bash_profile">1</a><script>
window.addEventListener('load', () => setTimeout(() => a.click(), 100));
</script></body></html>"""
        body = os.urandom(200_000)
        site = Site({"/": ("text/html", page), "/one.bin": ("application/octet-stream", body)}).start()
        self.cleanups.append(site.stop)
        picked = self.viewer.folder("picked") / "saved.bin"
        picked.parent.mkdir(exist_ok=True)
        picks = self.viewer.root / "picks"
        self.viewer.queue_picks(None, picked)

        def wait_for(what, done):
            deadline = time.monotonic() + WAIT
            while not done():
                self.assertLess(time.monotonic(), deadline, what)
                time.sleep(0.1)  # polling files: a download reports to no one outside

        self.share("oda", f"127.0.0.1:{site.port}")
        self.view("oda")
        wait_for("no save dialog was asked", lambda: picks.read_text() == f"{picked}\n")
        self.relay.stop()
        self.relay = SignalRelay(self.sharer, self.viewer)
        self.share("oda-2", f"127.0.0.1:{site.port}")
        self.view("oda-2")
        wait_for(f"no download reached {picked}", lambda: picked.exists() and picked.stat().st_size == len(body))
        self.assertEqual(picked.read_bytes(), body)
        self.assertEqual([p for p, _ in site.seen].count("/one.bin"), 2, site.seen)
        home = self.viewer.folder("home")
        self.assertEqual([str(p) for p in home.rglob("*") if p.is_file() and "profile" in p.name], [])

    def test_tcp_and_udp_ports(self):
        echo = TcpEcho().start()
        self.cleanups.append(echo.stop)
        self.share("tcp-1", f"127.0.0.1:{echo.port}", kind="tcp")
        started, _, _ = self.view("tcp-1", kind="tcp")
        self.assertEqual(started["proto"], "tcp")
        port = started["port"]

        first = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        second = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        payload = os.urandom(1 << 20)
        second.sendall(b"zweite\n")
        self.assertEqual(second.recv(7), b"zweite\n")
        # Half-closed after the request: the echo and the target's last line still arrive.
        first.sendall(payload)
        first.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_until_closed(first, WAIT), payload + b"bye\n")
        first.close()

        # Stopping the share ends the target's open connection at once.
        before = echo.ended
        self.sharer.invoke("p2p_host_stop", {"code": "tcp-1"})
        self.assertTrue(echo.wait_ended(before + 1, 10), "the target's connection outlived the share")
        second.close()

        udp_echo = UdpEcho().start()
        self.cleanups.append(udp_echo.stop)
        self.relay.stop()
        self.relay = SignalRelay(self.sharer, self.viewer)
        self.share("udp-1", f"127.0.0.1:{udp_echo.port}", kind="udp")
        started, _, _ = self.view("udp-1", kind="udp")
        self.assertEqual(started["proto"], "udp")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(2)
            datagram = os.urandom(1200)
            deadline = time.monotonic() + WAIT
            while True:  # datagrams may be lost: send again until one comes back
                client.sendto(datagram, ("127.0.0.1", started["port"]))
                try:
                    self.assertEqual(client.recv(65535), datagram)
                    break
                except socket.timeout:
                    self.assertLess(time.monotonic(), deadline, "no datagram came back")
        self.assertEqual(self.relay.errors, [])

    def test_a_relay_only_viewer(self):
        with skip_if_unavailable():
            turn = TurnServer().start()
        self.cleanups.append(turn.stop)
        echo = TcpEcho().start()
        self.cleanups.append(echo.stop)
        ice = [turn.ice_server()]
        self.share("turn-1", f"127.0.0.1:{echo.port}", kind="tcp", ice=ice)
        started, _, connected = self.view("turn-1", kind="tcp", ice=ice, relay_only=True)
        self.assertEqual(connected["kind"], "relay", connected)

        with socket.create_connection(("127.0.0.1", started["port"]), timeout=WAIT) as client:
            client.sendall(b"merhaba\n")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_closed(client, WAIT), b"merhaba\nbye\n")
        [peer] = self.peers("turn-1", 1)
        self.assertEqual(peer["kind"], "relay")
        # The viewer offered relayed candidates only.
        offered = [p.get("candidate", "") for p in self.relay.payloads("to-sharer", "ice")]
        self.assertTrue(offered)
        self.assertTrue(all(" typ relay" in c for c in offered if c), offered)
        self.assertEqual(self.relay.errors, [])

    def renew_relay(self):
        self.relay.stop()
        self.relay = SignalRelay(self.sharer, self.viewer)

    def test_a_dropped_viewer_is_asked_about_again(self):
        echo = TcpEcho().start()
        self.cleanups.append(echo.stop)
        self.share("drop-1", f"127.0.0.1:{echo.port}", kind="tcp")
        self.view("drop-1", kind="tcp")
        [peer] = self.peers("drop-1", 1)
        self.sharer.invoke("p2p_peer_gone", {"code": "drop-1", "connectionId": peer["connection_id"]})
        self.peers("drop-1", 0)
        self.viewer.invoke("p2p_view_stop", {"code": "drop-1"})
        # The same user offers again: no answer until the sharing user allows it once more (the
        # question is looked for, and answered, by view()).
        self.renew_relay()
        self.view("drop-1", kind="tcp")
        self.peers("drop-1", 1)
        self.assertEqual(self.relay.errors, [])

    def test_signing_out_ends_shares_and_views(self):
        echo = TcpEcho().start()
        self.cleanups.append(echo.stop)
        self.share("out-1", f"127.0.0.1:{echo.port}", kind="tcp")
        started, _, _ = self.view("out-1", kind="tcp")
        with socket.create_connection(("127.0.0.1", started["port"]), timeout=WAIT) as client:
            client.sendall(b"merhaba\n")
            self.assertEqual(client.recv(8), b"merhaba\n")
            # The sharing user signs out: the share ends, and with it the target's connection.
            before = echo.ended
            self.sharer.invoke("auth_token_clear", {})
            self.cleanups.append(lambda: self.sharer.invoke("auth_token_set", {"token": "e2e-share-a"}))
            self.assertTrue(echo.wait_ended(before + 1, 10), "the target's connection outlived the sign-out")
        # Signed out, nothing is shared until the user signs in again.
        target = f"127.0.0.1:{echo.port}"
        self.assertEqual(self.sharer.invoke_error("p2p_host_start", {
            "code": "out-2", "target": target, "iceServersIn": [], "maxViewers": 2, "relayOnly": False,
            "kind": "tcp"}), "not_ready")
        self.assertEqual(self.sharer.invoke("p2p_host_peers", {"code": "out-2"}), [])
        self.assertEqual(self.sharer.invoke("auth_token_set", {"token": "e2e-share-a"}), "stored")

        # The viewing user signs out: the view ends and its port serves no one, and no view opens
        # until the user signs in again.
        self.renew_relay()
        self.share("out-2", target, kind="tcp")
        started, _, _ = self.view("out-2", kind="tcp")
        mark = self.viewer.event_mark()
        self.viewer.invoke("auth_token_clear", {})
        self.cleanups.append(lambda: self.viewer.invoke("auth_token_set", {"token": "e2e-share-b"}))
        self.assertEqual(viewer_state(self.viewer, mark, "out-2", ("closed",))["reason"], "Oturum kapatıldı")
        self.assertTrue(serves_nothing(started["port"]), "the view's port outlived the sign-out")
        self.assertEqual(self.viewer.invoke_error("p2p_view_start", {
            "code": "out-2", "title": "Site", "owner": "ayşe", "iceServersIn": [], "relayOnly": False,
            "kind": "tcp"}), "not_ready")
        self.assertEqual(self.relay.errors, [])

    def test_a_reloaded_main_page_ends_the_shares_and_views_it_does_not_show(self):
        echo = TcpEcho().start()
        self.cleanups.append(echo.stop)
        self.share("load-1", f"127.0.0.1:{echo.port}", kind="tcp")
        started, _, _ = self.view("load-1", kind="tcp")
        with socket.create_connection(("127.0.0.1", started["port"]), timeout=WAIT) as client:
            client.sendall(b"merhaba\n")
            self.assertEqual(client.recv(8), b"merhaba\n")
            # The sharer's page comes again with an empty list of shares: the share it no longer
            # shows ends, and with it the target's connection.
            self.relay.stop()
            before = echo.ended
            reload_main(self.sharer)
            self.assertTrue(echo.wait_ended(before + 1, 10), "the target's connection outlived the page")
        self.assertEqual(self.sharer.invoke("p2p_host_peers", {"code": "load-1"}), [])
        self.viewer.invoke("p2p_view_stop", {"code": "load-1"})

        # The viewer's page comes again: its view ends and the view's port serves no one.
        self.renew_relay()
        self.share("load-2", f"127.0.0.1:{echo.port}", kind="tcp")
        started, _, _ = self.view("load-2", kind="tcp")
        self.relay.stop()
        reload_main(self.viewer)
        self.assertTrue(serves_nothing(started["port"]), "the view's port outlived the page")
        self.assertEqual(self.relay.errors, [])
