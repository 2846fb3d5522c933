"""The main window's Sharing area as a person uses it, between two computers of one user: a TCP port
shared on one (its code shown), opened on the other by typing the code, the sharing user letting the
viewer in through the question, bytes through the opened port, the viewer listed on the sharing side
with its connection's state and route, leaving when it closes the share and back when it opens it
again, then removed, the share stopped (the other side says it closed); a target the system refuses and an
empty code stay beside their forms."""

import shutil
import socket

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.share_pair import SignalRelay, TcpEcho, allow_viewer
from velorn_e2e.testing import E2ECase

ACCOUNT = {"userId": 8601, "username": "derya", "email": "derya@example.test", "password": "pw"}
ENV = {"VELORN_RTC_NETWORKS": "loopback"}
LISTED = rf"^{ACCOUNT['username']} \(bağlı, (doğrudan|NAT üzerinden doğrudan)\) Çıkar$"


class MainSharing(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", ACCOUNT)
        cls.sharer = Instance("sharing-a", service=cls.service, display=cls.display, page_service=True, keyring=True, env=ENV)
        cls.viewer = Instance("sharing-b", service=cls.service, display=cls.display, page_service=True, keyring=True, env=ENV)
        cls.instances += [cls.sharer, cls.viewer]
        cls.sharer.start()
        cls.viewer.start()
        cls.spage, cls.vpage = Page(cls.sharer), Page(cls.viewer)
        for page in (cls.spage, cls.vpage):
            sign_in_on_page(page, ACCOUNT["username"], ACCOUNT["password"], ACCOUNT["username"])

    def setUp(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool")

    def test_a_port_shared_opened_by_its_code_and_stopped(self):
        s, v = self.spage, self.vpage
        s.go("Paylaşım")
        self.assertIn("Şu an paylaşılan bir şey yok.", s.text(s.wait("main")))
        echo = TcpEcho().start()
        self.addCleanup(echo.stop)
        relay = SignalRelay(self.sharer, self.viewer, user=ACCOUNT["username"]).start()
        self.addCleanup(relay.stop)

        form = s.wait("form", "Bir site ya da bağlantı noktası paylaş")
        s.click("radio", "TCP bağlantı noktası", within=form)
        s.type("textbox", "Adres", f"127.0.0.1:{echo.port}", within=form)
        s.click("button", "Paylaş", within=form)
        # The share is named by the address as the system read it.
        shown = f"tcp://127.0.0.1:{echo.port}"
        share = s.wait("listitem", f"Paylaşım: {shown}", timeout=60)
        code = s.text(s.find("status", "Paylaşım kodu", within=share))
        self.assertRegex(code, r"^[2-9a-z]{5}-[2-9a-z]{5}$")
        s.screenshot("shared")

        v.go("Paylaşım")
        open_form = v.wait("form", "Başka bir aygıtın paylaşımını aç")
        v.click("radio", "TCP bağlantı noktası", within=open_form)
        # Typed as people copy it: with spaces and capitals.
        v.type("textbox", "Paylaşım kodu", f" {code.upper()} ", within=open_form)
        v.click("button", "Aç", within=open_form)
        allow_viewer(self.display)
        row = v.wait("listitem", f"Açık paylaşım: {code}", timeout=60)
        text = v.wait_text(row, "127.0.0.1:", timeout=60)
        port = int(text.split("127.0.0.1:")[1].split(" ")[0])
        self.assertIn("Açık", text)
        v.screenshot("opened")
        with socket.create_connection(("127.0.0.1", port), timeout=60) as client:
            client.sendall(b"merhaba\n")
            self.assertEqual(client.recv(8), b"merhaba\n")

        # The sharing side lists the viewer by its user, with how its connection runs: on loopback directly,
        # or "through NAT" when a check arrived before its candidate (a peer-reflexive pair).
        viewers = s.wait("list", f"{shown} izleyicileri", timeout=60)
        self.assertRegex(s.wait_text(viewers, f"{ACCOUNT['username']} (bağlı, ", timeout=60), LISTED)
        s.screenshot("viewer-listed")
        # The viewer closes the share there: it leaves the list here.
        v.click("button", f"{code} paylaşımını kapat")
        v.wait_gone("listitem", f"Açık paylaşım: {code}")
        s.wait_gone("list", f"{shown} izleyicileri", timeout=60)
        self.assertIn("Henüz izleyen yok.", s.text(share))
        # Opened again (the sharing user let this user in already for the share), it is listed again.
        v.type("textbox", "Paylaşım kodu", code, within=open_form)
        v.click("button", "Aç", within=open_form)
        row = v.wait("listitem", f"Açık paylaşım: {code}", timeout=60)
        v.wait_text(row, "127.0.0.1:", timeout=60)
        viewers = s.wait("list", f"{shown} izleyicileri", timeout=60)
        self.assertRegex(s.wait_text(viewers, f"{ACCOUNT['username']} (bağlı, ", timeout=60), LISTED)
        # Dropped, the viewer leaves the list.
        s.click("button", f"{ACCOUNT['username']} izleyicisini çıkar", within=viewers)
        s.wait_gone("list", f"{shown} izleyicileri")
        self.assertIn("Henüz izleyen yok.", s.text(share))

        # Stopped after its question, the share is gone here and closes there.
        s.click("button", f"{shown} paylaşımını durdur")
        dialog = s.wait("dialog", f"{shown} paylaşımı durdurulsun mu?")
        s.click("button", "Paylaşımı durdur", within=dialog)
        s.wait_gone("listitem", f"Paylaşım: {shown}")
        self.assertIn("Şu an paylaşılan bir şey yok.", s.text(s.wait("main")))
        v.wait_text(row, "Kapandı", timeout=60)
        v.screenshot("closed")
        v.click("button", f"{code} listeden kaldır")
        v.wait_gone("listitem", f"Açık paylaşım: {code}")
        self.assertEqual(relay.errors, [])

    def test_b_refused_target_and_empty_code(self):
        s, v = self.spage, self.vpage
        s.go("Paylaşım")
        form = s.wait("form", "Bir site ya da bağlantı noktası paylaş")
        s.click("button", "Paylaş", within=form)
        self.assertEqual(s.text(s.wait("alert", within=form)), "Paylaşılacak adresi yazın.")
        # An address outside the local network is the system's refusal, what was typed kept.
        s.click("radio", "Web sitesi", within=form)
        s.type("textbox", "Adres", "http://example.com", within=form)
        s.click("button", "Paylaş", within=form)
        alert = s.wait("alert", within=form, timeout=60)
        self.assertNotEqual(s.text(alert), "Paylaşılacak adresi yazın.")
        self.assertEqual(self.sharer.script("return arguments[0].value;", s.find("textbox", "Adres", within=form)), "http://example.com")
        s.screenshot("refused")
        v.go("Paylaşım")
        open_form = v.wait("form", "Başka bir aygıtın paylaşımını aç")
        v.type("textbox", "Paylaşım kodu", "   ", within=open_form)
        v.click("button", "Aç", within=open_form)
        self.assertEqual(v.text(v.wait("alert", within=open_form)), "Paylaşan aygıtta gösterilen kodu yazın.")
