"""The names a page makes this computer look up: an extension's frame tries every way out to hosts
named only for it (DNS prefetch, preconnect, prefetch, preload, `<a ping>`, pictures, fetch,
WebSocket, EventSource, beacons) and no query for any of them leaves the instance, whose resolver is a
DNS listener of the test's own (the instance runs in a mount namespace of its own whose resolv.conf
names it). The main window's page, whose policy shows https pictures of any host, makes the same
listener hear the name of its picture: the listener hears what an allowed page asks for."""

import os
import random
import shutil
import socket
import threading
import unittest

from velorn_e2e import Instance
from velorn_e2e.ext_page import ext_signing_env, install_extension
from velorn_e2e.net_probe import probe_page, probe_script
from velorn_e2e.testing import E2ECase

TOKEN = "tok-e2e-names"
USER = 83
WAIT = 60


class DnsListener:
    """A DNS server on 127.53.x.y:53 that keeps every name asked for and answers each "no such name"."""

    def __init__(self):
        self.address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((self.address, 53))
        self._cond = threading.Condition()
        self._names = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                query, peer = self._sock.recvfrom(4096)
            except OSError:
                return
            labels, at = [], 12
            while at < len(query) and query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
                at += 1 + query[at]
            question_end = at + 5
            # The same id and question; flags: a response, recursion available, "no such name".
            answer = query[:2] + b"\x81\x83" + query[4:6] + b"\x00\x00\x00\x00\x00\x00" + query[12:question_end]
            try:
                self._sock.sendto(answer, peer)
            except OSError:
                pass
            with self._cond:
                self._names.append(".".join(labels).lower())
                self._cond.notify_all()

    def names(self) -> list:
        with self._cond:
            return list(self._names)

    def wait_name(self, name: str, timeout: float = WAIT) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: name in self._names, timeout)

    def close(self):
        self._sock.close()


def manifest(ext_id):
    return {"id": ext_id, "version": "1.0.0", "name": "Names", "apiVersion": 1,
            "description": {"tr": "Adlar"}, "storeCategory": "productivity", "icon": "icon.svg",
            "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
            "permissions": []}


class PageNames(E2ECase):
    @classmethod
    def start_instances(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: a DNS listener on port 53 and a mount namespace for the instance")
        if not shutil.which("unshare"):
            raise unittest.SkipTest("needs unshare (package util-linux)")
        cls.dns = DnsListener()
        cls.app = Instance("names", service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.app.prepare()
        resolv = cls.app.root / "resolv.conf"
        resolv.write_text(f"nameserver {cls.dns.address}\noptions timeout:2 attempts:1\n")
        cls.app.resolv_conf = str(resolv)
        cls.instances.append(cls.app)
        cls.app.start()

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if getattr(cls, "dns", None):
                cls.dns.close()

    def test_an_extension_frame_makes_this_computer_look_up_no_name(self):
        ext_id = "acme.names-frame"
        nonce = random.randint(10 ** 8, 10 ** 9)
        hosts = [f"leak-{nonce}-{i}.example.org" for i in range(2)]
        targets = [f"http://{hosts[0]}", f"https://{hosts[1]}"]
        install_extension(self.app, self.service, manifest(ext_id), {
            "index.html": probe_page(targets, script_src="app.js"),
            "app.js": probe_script(targets, done=f'velorn.log("names-done {nonce}");')}, token=TOKEN, user=USER)
        self.assertEqual([(i["id"], i["error"]) for i in self.app.invoke("ext_list")], [(ext_id, None)])
        self.app.script("velornExt.open(document.body, arguments[0]); return 1;", ext_id)
        self.app.wait_log(f"names-done {nonce}", timeout=WAIT)
        # The main window's page may show a picture of any https host: its name is looked up (by the
        # web proxy, which checks where it points), and the listener hears it.
        allowed = f"picture-{nonce}.example.net"
        self.app.script(f"new Image().src = 'https://{allowed}/a.png'; return 1;")
        self.assertTrue(self.dns.wait_name(allowed), self.dns.names())
        self.app.wait_log(f"web vekili: reddedildi (açık yol): {allowed}:443", timeout=WAIT)
        leaked = [n for n in self.dns.names() if str(nonce) in n and n != allowed]
        self.assertEqual(leaked, [], self.dns.names())
