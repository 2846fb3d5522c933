"""Two instances in two network namespaces joined by a veth pair, each namespace with an mDNS daemon of
its own, as two computers on one LAN. Linked first through the stand-in (the session on a host pair
moves to the LAN bulk line and a file rides it; each learns the other as a LAN peer), then with the
service gone: a connect goes LAN-direct, hostile callers at the LAN listener are refused with their
log texts, a port tunnel reaches an HTTP server in the peer's namespace, signing out ends the LAN
road (its session and allow list), and a restart while signed out keeps it off until a sign-in."""

import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from velorn_e2e import Instance, Unavailable
from velorn_e2e.accounts import sign_in
from velorn_e2e.avahi import AvahiInNetns
from velorn_e2e.hub import ServiceHub
from velorn_e2e.link_pair import connect_ready, fp16, published_key
from velorn_e2e.netns import NetnsPair, cut_service, in_netns
from velorn_e2e.processes import wait_port
from velorn_e2e.testing import RelayedPairCase, skip_if_unavailable

USER = 64
A, B = 6401, 6402
HTTP_PORT = 18080      # the HTTP server in B's namespace, granted to A for tunnels
UNGRANTED_PORT = 18081
BIG = 3 * 1024 * 1024
WAIT = 60


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def service_requests(service) -> list:
    """What reached the stand-in's service endpoints (its test controls left out)."""
    return [r for r in service.requests() if not r["path"].startswith("/__test")]


def grant_files_and_tunnel(inst, service, granter: int, grantee: int, grantee_name: str, grantee_key: str,
                           ports: list) -> None:
    """The granter's earlier grant of files and tunnels to `ports`, on disk before it starts and in the
    service's copy (as link_pair.grant_before_start, with ports)."""
    inst.prepare()
    inst.data_dir.mkdir(parents=True, exist_ok=True)
    grant = {"grantee": grantee, "granteeName": grantee_name, "granteePk": grantee_key,
             "granteeFp16": fp16(grantee_key), "features": ["files", "tunnel"], "version": 1,
             "updatedAt": int(time.time() * 1000), "published": True, "tunnelPorts": list(ports)}
    (inst.data_dir / "link_grants.json").write_text(json.dumps({"mine": [grant], "toMe": []}))
    items = service.control("GET", "/__test/grants/items")
    items.append({"granterDeviceId": granter, "granteeDeviceId": grantee, "granteeName": grantee_name,
                  "features": ["files", "tunnel"], "granteeKeyFingerprint": fp16(grantee_key), "version": 1,
                  "params": {"tunnel": {"ports": list(ports)}}})
    service.control("POST", "/__test/grants/items", items)


class LanDirect(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("lan-a", "lan-b")
    keyring = True
    lan = None
    mdns = ()
    http = None
    scratch = None

    @classmethod
    def start_instances(cls):
        cls.lan = NetnsPair().create()
        cls.scratch = Path(tempfile.mkdtemp(prefix="velorn-lan-"))
        cls.mdns = []
        for side, host in ((0, "velorn-lan-a"), (1, "velorn-lan-b")):
            cls.mdns.append(AvahiInNetns(cls.lan.names[side], cls.lan.interfaces[side], host,
                                         cls.scratch / f"mdns-{side}").start())
        # The HTTP server a tunnel reaches, on B's loopback only.
        cls.served = cls.scratch / "www"
        cls.served.mkdir()
        cls.big = os.urandom(BIG)
        (cls.served / "big.bin").write_bytes(cls.big)
        cls.http = subprocess.Popen(
            ["ip", "netns", "exec", cls.lan.names[1], "python3", "-m", "http.server", "--bind", "127.0.0.1",
             "--directory", str(cls.served), str(HTTP_PORT)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def make(side):
            return Instance(cls.names[side], service=cls.service, page_service=True, display=cls.display, keyring=True,
                            netns=cls.lan.names[side], env={"DBUS_SYSTEM_BUS_ADDRESS": cls.mdns[side].bus_address})
        # B granted A files and a tunnel to its HTTP port in an earlier run, pinned to A's key.
        cls.a, cls.b = make(0), make(1)
        cls.instances += [cls.a, cls.b]
        cls.a.start()
        sign_in(cls.a, cls.service, USER, A)
        grant_files_and_tunnel(cls.b, cls.service, B, A, cls.names[0], published_key(cls.service, A), [HTTP_PORT])
        cls.b.start()
        sign_in(cls.b, cls.service, USER, B)
        cls.hub = ServiceHub(cls.service, {A: cls.a, B: cls.b}).start()
        for inst in (cls.a, cls.b):
            inst.downloads = inst.folder("home") / "Downloads"
            inst.downloads.mkdir(exist_ok=True)
        with in_netns(cls.lan.names[1]):
            if not wait_port(HTTP_PORT, 30):
                raise AssertionError("the HTTP server in B's namespace did not start")

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if cls.http:
                cls.http.terminate()
                cls.http.wait(10)
            for mdns in cls.mdns:
                mdns.stop()
            if cls.lan:
                cls.lan.remove()
            if cls.scratch:
                subprocess.run(["rm", "-rf", str(cls.scratch)])

    def link_lines(self, inst) -> list:
        return [line for line in inst.log().splitlines() if "link" in line][-25:]

    def wait_session(self, inst, mark, match, timeout=WAIT) -> dict:
        try:
            return inst.wait_event("link:session", since=mark, match=match, timeout=timeout)["payload"]
        except Exception as e:  # the sessions and logs tell why
            self.fail(f"{inst.name}: {e}; sessions {inst.events('link:session')[-6:]}; "
                      f"log {self.link_lines(inst)}")

    def lan_listener_port(self) -> int:
        found = re.findall(r"_velorn-link\._tcp yayında, kapı (\d+)", self.b.log())
        self.assertTrue(found, self.link_lines(self.b))
        return int(found[-1])

    def test_1_a_session_on_the_host_pair_moves_to_the_bulk_line_and_files_ride_it(self):
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        connect_ready(self.service, self.a, self.b)
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                self.wait_session(inst, marks[inst.name], lambda p: p["path"] == "bulk" and p["state"] == "ready")

        payload = os.urandom(2_000_000)
        source = self.a.downloads / "lan.bin"
        source.write_bytes(payload)
        mark_a, mark_b = self.a.event_mark(), self.b.event_mark()
        offer = self.a.invoke("link_files_offer", {"deviceId": B, "paths": [str(source)]})["offerId"]
        # B pastes it by itself.
        self.b.wait_event("link:transfer", since=mark_b, timeout=WAIT,
                          match=lambda p: p["offerId"] == offer and p["state"] == "done")
        self.a.wait_event("link:transfer", since=mark_a, timeout=WAIT,
                          match=lambda p: p["offerId"] == offer and p["state"] == "done")
        self.assertEqual(sha((self.b.downloads / "Velorn" / "lan.bin").read_bytes()), sha(payload))
        # The file channel opened on the session while its line was the bulk line, and the session
        # never left it.
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                last = inst.events("link:session")[-1]["payload"]
                self.assertEqual((last["state"], last["path"]), ("ready", "bulk"), inst.events("link:session")[-4:])
                self.assertTrue(any("files" in e["payload"]["channels"] and e["payload"]["path"] == "bulk"
                                    for e in inst.events("link:session")))

        # Each learnt the other as a LAN peer once the session proved its key.
        for inst, peer in ((self.a, B), (self.b, A)):
            with self.subTest(f"{inst.name} learnt"):
                deadline = time.monotonic() + 15
                while True:
                    files = list(inst.data_dir.rglob("link_lan.json"))
                    devices = json.loads(files[0].read_text()).get("devices", {}) if files else {}
                    if str(peer) in devices or time.monotonic() > deadline:
                        break
                    time.sleep(0.1)
                self.assertIn(str(peer), devices, files)
                self.assertEqual(devices[str(peer)]["pk"], published_key(self.service, peer))

    def test_2_with_the_service_gone_a_connect_goes_lan_direct(self):
        # The service goes away, then the user ends the session it made.
        for inst in (self.a, self.b):
            cut_service(inst)
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        self.assertIsNone(self.a.invoke("link_disconnect", {"deviceId": B}))
        for inst in (self.a, self.b):
            self.wait_session(inst, marks[inst.name], lambda p: p["state"] == "closed")
        before = len(service_requests(self.service))
        outcome = self.a.wait_call(self.a.start_call("link_connect", {"deviceId": B}), timeout=WAIT)
        self.assertTrue(outcome.get("ok"), (outcome, self.link_lines(self.a)))
        ready = {}
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                ready[inst.name] = self.wait_session(
                    inst, marks[inst.name], lambda p: p["state"] == "ready" and p["sessionId"].startswith("lan-"))
                self.assertRegex(ready[inst.name]["sessionId"], r"^lan-[0-9a-f]{16}$")
                self.assertEqual(ready[inst.name]["path"], "lan_direct")
        self.assertEqual((ready["lan-a"]["deviceId"], ready["lan-b"]["deviceId"]), (B, A))
        # The user's connect and a dial an advertisement started share one dial: the first LAN session
        # each side tells is the one both hold.
        self.assertEqual(ready["lan-a"]["sessionId"], ready["lan-b"]["sessionId"],
                         (self.a.events("link:session")[-4:], self.b.events("link:session")[-4:]))
        deadline = time.monotonic() + WAIT
        while True:
            held = (self.sessions_with(self.a, B), self.sessions_with(self.b, A))
            if len(held[0]) == 1 and held[0] == held[1] and held[0][0][1] == "ready":
                break
            self.assertLess(time.monotonic(), deadline, (held, self.b.events("link:session")[-4:]))
            time.sleep(0.1)
        # Both report LAN direct as working, found through mDNS.
        for inst in (self.a, self.b):
            with self.subTest(f"{inst.name} capability"):
                lan = inst.invoke("link_caps_recheck")["features"]["transport_lan_direct"]
                self.assertEqual(lan["state"], "supported", lan)
                self.assertEqual(lan["detail"]["discovery"], "mdns", lan)
        # The hellos and the handshake ran between the namespaces: A dialled, B accepted.
        self.a.wait_log("sunucusuz oturum (bağlanan)")
        self.b.wait_log("sunucusuz oturum (kabul eden)")
        self.assertEqual(service_requests(self.service)[before:], [])

    def sessions_with(self, inst, peer) -> list:
        """(sessionId, state) of every session `inst` holds with `peer`."""
        return [(s.get("sessionId"), s.get("state")) for s in inst.invoke("link_status")["sessions"]
                if s.get("deviceId") == peer]

    def test_3_hostile_callers_at_the_lan_listener_are_refused_with_their_texts(self):
        port = self.lan_listener_port()
        # The one session B holds with A.
        kept = self.sessions_with(self.b, A)
        self.assertEqual([state for _, state in kept], ["ready"], self.b.events("link:session")[-4:])
        mark = self.b.event_mark()
        nonce = os.urandom(16)
        cases = (
            ("closed unread", None, "closed"),
            ("wrong magic", b"VLX1" + struct.pack(">q", A) + nonce, "proto:lan_magic"),
            ("id not in the allow list", b"VLD1" + struct.pack(">q", 6499) + nonce, "cap:not_allowed"),
        )
        for name, hello, text in cases:
            with self.subTest(name):
                with in_netns(self.lan.names[0]):
                    caller = socket.socket()
                caller.settimeout(20)
                caller.connect((self.lan.addresses[1], port))
                own = caller.getsockname()
                if hello is not None:
                    caller.sendall(hello)
                    # The listener answers a refused hello by closing (it may have sent its own hello).
                    while caller.recv(4096):
                        pass
                caller.close()
                self.b.wait_log(f"link lan gelen {own[0]}:{own[1]}: {text}")
        # The session of A and B is untouched.
        diagnostics = (self.b.events("link:session")[-4:], self.link_lines(self.b)[-30:])
        self.assertEqual(self.sessions_with(self.b, A), kept, diagnostics)
        told = [e["payload"] for e in self.b.events()[mark:] if e["name"] == "link:session"]
        self.assertEqual([p for p in told if p["sessionId"] == kept[0][0]], [], diagnostics)

    def test_4_a_port_tunnel_reaches_the_http_server_in_the_peers_namespace(self):
        item = self.a.invoke("link_tunnel_add", {"deviceId": B, "localPort": 0, "remotePort": HTTP_PORT})
        self.assertEqual((item["deviceId"], item["bind"], item["remotePort"], item["conns"]),
                         (B, "127.0.0.1", HTTP_PORT, 0), item)
        local = item["localPort"]
        self.assertNotEqual(local, 0)

        fetched = self.scratch / "fetched.bin"
        done = self.lan.run(0, ["curl", "-sS", "--max-time", "60", "-o", str(fetched),
                                f"http://127.0.0.1:{local}/big.bin"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sha(fetched.read_bytes()), sha(self.big))

        # The same port is held at ::1, where a client's "localhost" may go first: it reaches the
        # tunnel, not whoever else might listen there.
        with in_netns(self.lan.names[0]):
            v6 = socket.socket(socket.AF_INET6)
        try:
            v6.bind(("::1", 0))
            has_v6 = True
        except OSError:
            has_v6 = False
        v6.close()
        if has_v6:
            fetched6 = self.scratch / "fetched6.bin"
            done = self.lan.run(0, ["curl", "-sS", "--max-time", "60", "-o", str(fetched6),
                                    f"http://[::1]:{local}/big.bin"], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(sha(fetched6.read_bytes()), sha(self.big))

        # A client that half-closes its sending side after the request still gets the whole answer.
        with in_netns(self.lan.names[0]):
            client = socket.socket()
        client.settimeout(60)
        client.connect(("127.0.0.1", local))
        client.sendall(b"GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n")
        client.shutdown(socket.SHUT_WR)
        answer = bytearray()
        while chunk := client.recv(65536):
            answer += chunk
        client.close()
        head, _, body = bytes(answer).partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head[:100])
        self.assertEqual(sha(body), sha(self.big))

        # Counters: both answers came down, requests went up, no connection left open.
        deadline = time.monotonic() + 15
        while True:
            stats = [t for t in self.a.invoke("link_tunnels") if t["id"] == item["id"]]
            if stats and stats[0]["conns"] == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(len(stats), 1)
        self.assertEqual(stats[0]["conns"], 0, stats)
        self.assertGreaterEqual(stats[0]["bytesDown"], 2 * BIG, stats)
        self.assertGreater(stats[0]["bytesUp"], 0, stats)

        # A port B did not grant is refused, and no listener is left for it.
        self.assertEqual(self.a.invoke_error("link_tunnel_add",
                                             {"deviceId": B, "localPort": 0, "remotePort": UNGRANTED_PORT}),
                         "not_granted")
        self.assertEqual([t["remotePort"] for t in self.a.invoke("link_tunnels")], [HTTP_PORT])

        self.assertTrue(self.a.invoke("link_tunnel_rm", {"id": item["id"]}))
        self.assertFalse(self.a.invoke("link_tunnel_rm", {"id": item["id"]}))
        for family, address in [(socket.AF_INET, "127.0.0.1")] + ([(socket.AF_INET6, "::1")] if has_v6 else []):
            with in_netns(self.lan.names[0]):
                probe = socket.socket(family)
            with self.assertRaises(OSError):
                probe.settimeout(5)
                probe.connect((address, local))
            probe.close()
        # All of it over the serverless session.
        last = self.a.events("link:session")[-1]["payload"]
        self.assertEqual((last["state"], last["path"]), ("ready", "lan_direct"))

    def test_6_signing_out_ends_the_lan_road(self):
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        self.assertTrue(self.b.invoke("auth_token_clear"))
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                self.wait_session(inst, marks[inst.name],
                                  lambda p: p["state"] == "closed" and p["sessionId"].startswith("lan-"))
        # B's allow list is emptied, file and all.
        files = list(self.b.data_dir.rglob("link_lan.json"))
        self.assertEqual(len(files), 1, files)
        self.assertEqual(json.loads(files[0].read_text()), {"devices": {}})
        # A still knows B, but B links no more.
        outcome = self.a.wait_call(self.a.start_call("link_connect", {"deviceId": B}), timeout=WAIT)
        self.assertFalse(outcome.get("ok"), outcome)
        self.assertFalse([e for e in self.b.events()[marks["lan-b"]:]
                          if e["name"] == "link:session" and e["payload"]["state"] == "ready"], self.link_lines(self.b))

    def test_7_a_restart_while_signed_out_keeps_the_lan_road_off_until_a_sign_in(self):
        # B signed out in test 6; this computer's sync device credentials are kept.
        self.b.stop()
        since = len(self.b.log())
        self.b.start()
        self.wait_new_log(self.b, since, "link lan: oturum kapalı, oturum açılana dek kapalı")
        # The page binds sync to this computer's registration again: its credentials are back, the road is not.
        self.b.invoke("sync_rekey", {"token": self.b.token, "api": self.service.base_url, "deviceId": B})
        self.wait_new_log(self.b, since, "link lan: oturum kapalı, cihaz bilgileri yolu açmıyor")
        self.assertNotIn("_velorn-link._tcp yayında", self.b.log()[since:], self.link_lines(self.b))
        # The user signs in again: the road comes back.
        token = f"e2e-{USER}-{B}-again"
        self.service.add_users({"token": token, "userId": USER})
        self.assertEqual(self.b.invoke("auth_token_set", {"token": token}), "stored")
        self.wait_new_log(self.b, since, "_velorn-link._tcp yayında")

    def wait_new_log(self, inst, since: int, text: str, timeout: float = WAIT) -> None:
        deadline = time.monotonic() + timeout
        while text not in inst.log()[since:]:
            if time.monotonic() >= deadline:
                self.fail(f"{inst.name}: no {text!r} since the restart; {self.link_lines(inst)}")
            time.sleep(0.05)

    def test_5_no_relay_errors(self):
        self.assertEqual(self.hub.errors(), [])


def setUpModule():
    with skip_if_unavailable():
        NetnsPair.check()
        AvahiInNetns.check()
        if not shutil.which("curl"):
            raise Unavailable("curl is not installed (package curl)")


if __name__ == "__main__":
    unittest.main()
