"""The main window's Programs area as a person uses it: a program installed from its signed catalogue
record (a real AppImage the stand-in serves, checked against the test's own signing key), its interface
opened inside the window, its background part started and stopped (and, once a version allows it, set to
start at sign-in), a newer version installed over it, the program stopped as a whole and taken off the
list, and a record whose signature does not match refused with the system's message beside the form.
Then, signed in: a program's page asks to sign in with the account and the person approves it with fewer
scopes, refuses it the next time; and the person lets the program take remote commands from the
account's other devices through the system's own question, turns it down once, and switches it off;
the service's history of remote commands, with one the account's other computer sent. Before installing
over the program, what stands in the way is checked and the program closed first from the form."""

import base64
import hashlib
import json
import os
import time
import urllib.parse

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.accounts import add_device, sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.program_ui import FAKE_UI, image_script, make_appimage, requested, start_ui_program, stop_image
from velorn_e2e.share_pair import allow_viewer
from velorn_e2e.testing import E2ECase
from velorn_e2e.x11 import xdotool
from velorn_e2e.x11_windows import wait_windows

PROG = "acme.web"
NAME = "Acme Web"


class MainPrograms(E2ECase):
    screen = (1920, 1080)  # the open interface is pictured from the display at both sizes

    @classmethod
    def start_instances(cls):
        cls.key = Ed25519PrivateKey.generate()
        public = cls.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        cls.app = Instance("main-progs", service=cls.service, display=cls.display, keyring=True,
                           env={"VELORN_PROGRAMS_PUBKEY": base64.b64encode(public).decode()})
        cls.instances.append(cls.app)
        cls.app.prepare()
        # The programs the application starts run from their images' extracted trees (no FUSE needed).
        extracted = cls.app.root / "tmp"
        extracted.mkdir()
        cls.app.extra_env.update(APPIMAGE_EXTRACT_AND_RUN="1", APPIMAGE_TEST_TMPDIR=str(extracted))
        cls.log = cls.app.root / "requests.log"
        cls.records = {}
        files = {}
        for version in ("1.0", "2.0"):
            image = cls.app.root / "packages" / version / "Acme.AppImage"
            image.parent.mkdir(parents=True)
            make_appimage(image, {"fake_ui.py": FAKE_UI})
            cls.records[version] = cls.signed(cls.record(version, image))
            files[f"{PROG}/{version}/linux-appimage"] = str(image)
        cls.service.control("POST", "/__test/programs", {"files": files})
        run = cls.app.folder("runtime") / "velorn" / "run"
        run.mkdir(parents=True, exist_ok=True)
        os.chmod(run.parent, 0o700)
        os.chmod(run, 0o700)
        cls.app.start()
        cls.page = Page(cls.app)

    @classmethod
    def record(cls, version: str, image) -> str:
        data = image.read_bytes()
        return json.dumps({
            "kind": "program-package", "id": PROG, "version": version, "platform": "linux-appimage",
            "fileName": "Acme.AppImage", "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "name": NAME,
            # Only the launch object has a member per operating system; the rest of compat is the same
            # on every system.
            "compat": {
                "processName": "fakeprog",
                "ui": {"transport": "http", "portFile": "acme.json", "handshake": "file", "urlPath": "/start.html",
                       "args": [*image_script("fake_ui.py"), "--port-file", "acme.json", "--handshake", "file",
                                "--log", str(cls.log)]},
                # 2.0's part may outlive the application, so it can start at sign-in.
                "background": {"args": ["-c", "import time\nwhile True: time.sleep(60)"], "persist": version == "2.0"},
            },
        })

    @classmethod
    def signed(cls, record: str) -> tuple:
        return record, base64.b64encode(cls.key.sign(record.encode())).decode()

    def paste_record(self, record: str, signature: str):
        form = self.page.wait("form", "Katalogdan kur ya da güncelle")
        self.page.type("textbox", "Paket kaydı (JSON)", record, within=form)
        self.page.type("textbox", "İmza (base64)", signature, within=form)
        return form

    def row(self):
        return self.page.wait("listitem", NAME)

    def wait_switch(self, name: str, within, on: bool):
        """Waits until the switch shows `on` and its command has answered."""
        self.page.wait("switch", name, within=within)
        self.page.wait("group", f"{NAME} arka plan parçası", within=self.row())
        deadline = time.monotonic() + 30
        while True:
            switch = self.page.find("switch", name, within=within)
            if switch.is_selected() == on and switch.is_enabled() and switch.get_attribute("aria-busy") != "true":
                return
            self.assertLess(time.monotonic(), deadline, f"the switch {name!r} never showed {on}")
            time.sleep(0.05)

    def test_install_open_background_and_update(self):
        self.page.go("Programlar")
        self.page.wait_text("status", "Henüz kurulu program yok")
        self.page.screenshot("programs-empty")

        # A record whose signature is another's: refused, nothing installed, what was pasted kept.
        record, _ = self.records["1.0"]
        _, other = self.records["2.0"]
        form = self.paste_record(record, other)
        self.page.wait_text("status", f"{NAME} 1.0 kurulacak.", within=form)
        self.page.click("button", "Kur", within=form)
        self.page.wait_text("alert", "Paket imzası geçersiz; kurulmadı", within=form)
        self.assertEqual(self.page.find("textbox", "Paket kaydı (JSON)", within=form).get_property("value"), record)
        self.page.screenshot("programs-bad-signature")

        # Install.
        form = self.paste_record(*self.records["1.0"])
        self.page.click("button", "Kur", within=form)
        self.page.wait_text("status", f"{NAME} 1.0 kuruldu.", within=form, timeout=60)
        # Installed: the form is emptied for the next record.
        for field in ("Paket kaydı (JSON)", "İmza (base64)"):
            self.assertEqual(self.page.find("textbox", field, within=form).get_property("value"), "")
        row = self.row()
        self.page.wait_text(row, "Sürüm 1.0")
        self.page.wait_text("status", "Arayüz kapalı", within=row)

        # Open: the program's server starts from the installed image and its page loads in the view.
        # A program installed in this run is asked about the first time, in the system's own question.
        self.page.click("button", f"{NAME} arayüzünü aç", within=row)
        allow_viewer(self.display, "Program açılsın mı?")
        self.page.wait_text("status", "Arayüz açık", within=self.row(), timeout=30)
        self.page.wait("region", f"{NAME} arayüzü")
        deadline = time.monotonic() + 30
        while "/start.html" not in requested(self.log):
            self.assertLess(time.monotonic(), deadline, f"the program's page was not asked for: {requested(self.log)}")
            time.sleep(0.05)
        self.page.screenshot("programs-open")
        # The program's own view is laid over the page: the display shows where it lands.
        self.page.screenshot("programs-open-display", display=True)

        # The view takes its box's size whenever the window changes, larger and smaller: the program's
        # page sees it.
        region = self.page.find("region", f"{NAME} arayüzü")
        for width, height in ((1920, 1080), (1280, 720)):
            self.page.resize(width, height)
            box = self.app.script("const r = arguments[0].firstElementChild.getBoundingClientRect();"
                                  " return [Math.round(r.width), Math.round(r.height)];", region)
            want = f"/size?{box[0]}x{box[1]}"
            deadline = time.monotonic() + 30
            while [p for p in requested(self.log) if p.startswith("/size?")][-1:] != [want]:
                self.assertLess(time.monotonic(), deadline,
                                f"the program's page never had its box's size {box}: {requested(self.log)}")
                time.sleep(0.05)

        # Reloading starts the interface's server again and loads its page anew, which the program's
        # server sees as another request for its start page.
        before = requested(self.log).count("/start.html")
        self.page.click("button", f"{NAME} arayüzünü yeniden yükle", within=self.row())
        self.page.wait_text("status", "Arayüz açık", within=self.row(), timeout=30)
        deadline = time.monotonic() + 30
        while requested(self.log).count("/start.html") <= before:
            self.assertLess(time.monotonic(), deadline, f"the reloaded page was not asked for: {requested(self.log)}")
            time.sleep(0.05)
        self.page.wait("region", f"{NAME} arayüzü")

        # The background part: stopped, started, stopped again, as its events tell.
        part = self.page.wait("group", f"{NAME} arka plan parçası", within=self.row())
        self.page.wait_text("status", "Durdu", within=part)
        self.page.click("button", f"{NAME} arka plan parçasını başlat", within=part)
        allow_viewer(self.display, f"“{NAME}” arka planda çalışsın mı?")
        self.page.wait_text("status", "Çalışıyor", within=part, timeout=30)
        self.page.screenshot("programs-background")
        self.page.click("button", f"{NAME} arka plan parçasını durdur", within=part)
        self.page.wait_text("status", "Durdu", within=part, timeout=30)
        # 1.0's part ends with the application: starting it at sign-in is not offered, and the switch
        # says why.
        login = f"{NAME} oturum açılışında başlasın"
        self.assertFalse(self.page.find("switch", login, within=part).is_enabled())
        self.page.wait_text(part, "oturum açılışında başlayamaz")

        # Update to 2.0: the form says it is one, and the row shows the new version after it.
        form = self.paste_record(*self.records["2.0"])
        self.page.wait_text("status", f"Güncelleme var: {NAME} 1.0 → 2.0", within=form)
        self.page.click("button", "Güncelle", within=form)
        self.page.wait_text("status", f"{NAME} 2.0 kuruldu.", within=form, timeout=60)
        self.page.wait_text(self.row(), "Sürüm 2.0")
        self.page.screenshot("programs-updated")

        # The interface closes on request.
        self.page.click("button", f"{NAME} arayüzünü kapat", within=self.row())
        self.page.wait_text("status", "Arayüz kapalı", within=self.row())
        self.page.wait_gone("region", f"{NAME} arayüzü")

        # Before installing over it again: what stands in the way is asked for, and the program is
        # closed first from there. Its background part, started again (allowed already, so no question
        # this time), runs as the program's own process.
        run = self.page.wait("group", f"{NAME} çalışma durumu", within=self.row())
        self.page.wait_text("status", "Çalışmıyor", within=run)
        part = self.page.wait("group", f"{NAME} arka plan parçası", within=self.row())
        self.page.click("button", f"{NAME} arka plan parçasını başlat", within=part)
        self.page.wait_text("status", "Çalışıyor", within=part, timeout=30)
        form = self.paste_record(*self.records["2.0"])
        blockers = self.page.wait("group", f"{NAME} güncellemesinin önündekiler", within=form)
        self.page.click("button", f"{NAME} güncellemesini engelleyenleri denetle", within=blockers)
        verdict = self.page.wait_text("status", f"{NAME} çalışıyor; güncellemeden önce kapatılmalı:", within=blockers, timeout=30)
        self.assertIn("fakeprog (PID ", verdict)
        self.page.screenshot("programs-update-blocked")
        self.page.click("button", f"Güncellemeden önce {NAME} programını kapat", within=blockers)
        self.page.wait_text(blockers, "Program durduruldu.", timeout=30)
        self.page.wait_text("status", f"{NAME} çalışmıyor; yeni sürüm kendiliğinden kurulabilir.", within=blockers, timeout=30)
        self.page.wait_text("status", "Durdu", within=part, timeout=30)
        self.assertFalse(self.app.invoke("program_status_all")[PROG])
        for field in ("Paket kaydı (JSON)", "İmza (base64)"):
            self.page.type("textbox", field, "", within=form)
        self.page.wait_gone("group", f"{NAME} güncellemesinin önündekiler")

        # Stopping the program ends what runs of it: its background part, started again, is stopped
        # with it and the run state says so.
        self.page.wait_text("status", "Çalışmıyor", within=run)
        part = self.page.wait("group", f"{NAME} arka plan parçası", within=self.row())
        self.page.click("button", f"{NAME} arka plan parçasını başlat", within=part)
        self.page.wait_text("status", "Çalışıyor", within=part, timeout=30)
        self.page.wait_text("status", "Çalışıyor: arka plan parçası", within=run, timeout=30)
        self.page.click("button", f"{NAME} programını durdur", within=run)
        self.page.wait_text("status", "Program durduruldu.", within=run, timeout=30)
        self.page.wait_text("status", "Durdu", within=part, timeout=30)
        self.page.wait_text("status", "Çalışmıyor", within=run)
        self.page.screenshot("programs-stopped")

        # 2.0's part may start at sign-in: switched on, the desktop's start-at-login entry starts it
        # through this application; switched off, the entry is gone.
        entry = self.app.folder("config") / "autostart" / f"velorn-{PROG}.desktop"
        self.assertFalse(entry.exists())
        self.page.click("switch", login, within=part)
        self.wait_switch(login, part, True)
        self.assertIn(f"--program-part {PROG}", entry.read_text())
        self.page.screenshot("programs-login-on")
        self.page.click("switch", login, within=part)
        self.wait_switch(login, part, False)
        self.assertFalse(entry.exists())

        # Taken off the list by keyboard alone: the question says what goes with it; Escape keeps it,
        # the dialog's own button removes it, and the list is empty again.
        self.page.tab_to("button", f"{NAME} programını listeden kaldır", within=self.row())
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", f"{NAME} listeden kaldırılsın mı?")
        self.page.wait_text(dialog, "Programın kendi dosyaları kurulduğu yerde kalır")
        self.page.screenshot("programs-forget-question")
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", f"{NAME} listeden kaldırılsın mı?")
        self.row()
        self.page.tab_to("button", f"{NAME} programını listeden kaldır", within=self.row())
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", f"{NAME} listeden kaldırılsın mı?")
        self.page.tab_to("button", "Listeden kaldır", within=dialog)
        self.page.keys(Keys.ENTER)
        self.page.wait_gone("listitem", NAME)
        self.page.wait_text("status", "Henüz kurulu program yok")



ACCOUNT = {"userId": 8601, "username": "deniz", "email": "deniz@example.test", "password": "pw"}
# The program's signed bridge: one method the other devices may call, one they may not.
BRIDGE = {"source": "service", "protocol": "jsonl-v1", "transport": "unix", "path": "runtime:web.sock",
          "methods": [{"name": "list", "readOnly": True, "remote": True}, {"name": "wipe", "readOnly": False}]}
CODE = "BCDF-2345"  # what the program's page asks with
SCOPES = [{"id": "openid", "tr": "Kimliğiniz", "en": "Your identity"},
          {"id": "profile", "tr": "Profiliniz", "en": "Your profile"},
          {"id": "mail.read", "tr": "<b>E-postalarınız</b> \u202eokunur", "en": "Your mail"}]
REMOTE_QUESTION = f"“{NAME}” uzaktan komut alsın mı?"


def refuse_dialog(display, title: str) -> None:
    """Answers the system's question titled `title` with Escape, as a person would."""
    window = wait_windows(display, title, visible=True, timeout=30)[0]
    xdotool(display, "windowfocus", "--sync", str(window), "key", "Escape")


class ProgramRequestsCase(E2ECase):
    """A signed-in instance with the program's interface installed, whose page asks to sign in."""
    app_name = "main-progreq"

    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", ACCOUNT)
        cls.app = Instance(cls.app_name, service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.server, cls.log = start_ui_program(cls.app, PROG, NAME, "/login.html", "acme.json", "requests.log")
        listed = cls.app.data_dir / "programs" / "installed.json"
        store = json.loads(listed.read_text())
        store["programs"][PROG]["bridge"] = BRIDGE
        listed.write_text(json.dumps(store))
        cls.app.start()
        cls.page = Page(cls.app)
        sign_in_on_page(cls.page, ACCOUNT["username"], ACCOUNT["password"], ACCOUNT["username"])
        cls.service.control("POST", "/__test/programs", {"store": {PROG: {"body": {
            "login": {"clientId": "cl-web"}, "item": {"name": NAME}}}}})
        cls.service.control("POST", "/__test/program-remote/methods", {"programId": PROG, "methods": ["list"]})

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if getattr(cls, "server", None):
                stop_image(cls.server)

    def seed_request(self):
        self.service.control("POST", "/__test/oauth/requests", [{
            "userCode": CODE, "kind": "device", "client": {"clientId": "cl-web"}, "scopes": SCOPES,
            "grant": {"coversScopes": False}}])

    def page_answers(self) -> list:
        return [json.loads(urllib.parse.unquote(p.split("?", 1)[1]))
                for p in requested(self.log) if p.startswith("/login-result?")]

    def wait_page_answer(self, count: int) -> dict:
        deadline = time.monotonic() + 30
        while len(self.page_answers()) < count:
            self.assertLess(time.monotonic(), deadline, f"the program's page got no answer: {requested(self.log)}")
            time.sleep(0.05)
        return self.page_answers()[count - 1]

    def row(self):
        return self.page.wait("listitem", NAME)

    def open_interface(self):
        self.page.click("button", f"{NAME} arayüzünü aç", within=self.row())
        self.page.wait("region", f"{NAME} arayüzü", timeout=30)

    def close_interface(self):
        self.page.click("button", f"{NAME} arayüzünü kapat", within=self.row())
        self.page.wait_gone("region", f"{NAME} arayüzü")



class MainProgramRequests(ProgramRequestsCase):
    def test_a_sign_in_request_approved_with_fewer_scopes_then_refused(self):
        self.seed_request()
        self.page.go("Programlar")
        self.open_interface()

        # The request: who asks, the code to compare, each scope by its label; the identity always goes.
        request = self.page.wait("listitem", f"{NAME} oturum açma isteği", timeout=30)
        self.page.wait_text(request, f"{NAME} hesabınızla oturum açmak istiyor")
        self.page.wait_text(request, f"Kod: {CODE}")
        identity = self.page.find("checkbox", "Kimliğiniz (openid) (her zaman verilir)", within=request)
        self.assertTrue(identity.is_selected())
        self.assertFalse(identity.is_enabled())
        profile = self.page.find("checkbox", "Profiliniz (profile)", within=request)
        mail = self.page.find("checkbox", "(mail.read)", exact=False, within=request)
        self.assertTrue(profile.is_selected() and mail.is_selected())
        self.assertIn("<b>E-postalarınız</b>", self.page.text(mail.find_element("xpath", "..")))  # text, not markup
        self.page.screenshot("programs-sign-in-request")

        self.page.click(profile)
        self.page.click(mail)
        self.page.click("button", f"{NAME} oturum açma isteğini onayla", within=request)
        self.page.wait_text("status", "Onaylandı: program oturum açtı.", within=request, timeout=30)
        self.assertEqual(self.wait_page_answer(1), {"status": "approved", "scopes": ["openid"]})
        record = self.service.control("GET", f"/__test/oauth/requests/{CODE}")
        self.assertEqual((record["state"], record["approval"]["body"]["scopes"]), ("approved", ["openid"]))
        self.page.screenshot("programs-sign-in-approved")
        self.page.click("button", f"{NAME} isteğini listeden kaldır", within=request)
        self.page.wait_gone("listitem", f"{NAME} oturum açma isteği")

        # The page asks again when the interface opens again: refused this time.
        self.seed_request()
        self.close_interface()
        self.open_interface()
        request = self.page.wait("listitem", f"{NAME} oturum açma isteği", timeout=30)
        self.page.click("button", f"{NAME} oturum açma isteğini reddet", within=request)
        self.page.wait_text("status", "Reddedildi: program oturum açamadı.", within=request, timeout=30)
        self.assertEqual(self.wait_page_answer(2), {"status": "denied"})
        self.assertEqual(self.service.control("GET", f"/__test/oauth/requests/{CODE}")["state"], "denied")
        self.close_interface()

    def test_a_sign_in_request_of_ten_thousand_scopes_draws_a_few_and_reaches_any(self):
        scopes = [SCOPES[0]] + [{"id": f"depo.{n}", "tr": f"Depo {n}", "en": f"Store {n}"} for n in range(1, 10_000)]
        self.service.control("POST", "/__test/oauth/requests", [{
            "userCode": CODE, "kind": "device", "client": {"clientId": "cl-web"}, "scopes": scopes,
            "grant": {"coversScopes": False}}])
        self.page.go("Programlar")
        # What an earlier case left listed is put away as a person would.
        for ended in self.page.find_all("button", f"{NAME} isteğini listeden kaldır"):
            self.page.click(ended)
        self.page.wait_gone("listitem", f"{NAME} oturum açma isteği")
        started = time.monotonic()
        self.open_interface()
        request = self.page.wait("listitem", f"{NAME} oturum açma isteği", timeout=60)
        self.page.wait("checkbox", "Kimliğiniz (openid) (her zaman verilir)", within=request, timeout=60)
        self.assertLess(time.monotonic() - started, 60)  # only a hang check
        boxes = self.page.find_all("checkbox", within=request)
        self.assertEqual(len(boxes), 200)
        self.assertTrue(all(b.is_selected() for b in boxes))
        self.assertIn("9800 izin daha istenmiş ve burada gösterilmiyor", self.page.text(request))
        self.page.screenshot("programs-sign-in-many-scopes")
        # The last one asked for, far past those drawn, found and left out of the approval.
        self.page.type("textbox", "İstenen izinlerde ara", "depo.9999", within=request)
        last = self.page.wait("checkbox", "Depo 9999 (depo.9999)", within=request)
        self.assertEqual(len(self.page.find_all("checkbox", within=request)), 1)
        self.assertNotIn("gösterilmiyor", self.page.text(request))
        self.page.click(last)
        self.assertFalse(last.is_selected())
        self.page.type("textbox", "İstenen izinlerde ara", "yok böyle bir izin", within=request)
        self.page.wait_text(request, "Aramaya uyan izin yok.")
        self.page.click("button", f"{NAME} oturum açma isteğini onayla", within=request)
        self.page.wait_text("status", "Onaylandı: program oturum açtı.", within=request, timeout=60)
        given = self.service.control("GET", f"/__test/oauth/requests/{CODE}")["approval"]["body"]["scopes"]
        self.assertEqual(given, [s["id"] for s in scopes if s["id"] != "depo.9999"])
        self.page.click("button", f"{NAME} isteğini listeden kaldır", within=request)
        self.page.wait_gone("listitem", f"{NAME} oturum açma isteği")
        self.close_interface()

    def test_remote_commands_allowed_through_the_question_refused_once_and_switched_off(self):
        self.page.go("Programlar")
        group = self.page.wait("group", f"{NAME} uzak komutları", within=self.row())
        self.page.wait_text(group, "Diğer cihazlarınızın çağırabileceği komutlar: list")
        self.page.wait_text("status", "Bu cihazda kapalı", within=group)
        switch = f"{NAME}, diğer cihazlarımdan uzak komut alsın"
        local = self.app.data_dir / "program_remote_local.json"

        # Turned down in the question: still off, and the page says why beside the switch.
        self.page.click("switch", switch, within=group)
        self.page.wait_text("status", "Açılan onay penceresinde yanıtlayın…", within=group)
        refuse_dialog(self.display, REMOTE_QUESTION)
        self.page.wait_text("alert", "Onay penceresinde vazgeçildi", within=group, timeout=30)
        self.page.wait_text("status", "Bu cihazda kapalı", within=group)
        self.assertFalse(self.page.find("switch", switch, within=group).is_selected())
        self.assertFalse(local.exists() and PROG in json.loads(local.read_text()).get("programs", []))

        # Allowed: on here, as the service now lists it, and agreed on this device.
        self.page.click("switch", switch, within=group)
        allow_viewer(self.display, REMOTE_QUESTION)
        self.page.wait_text("status", "Bu cihazda açık", within=group, timeout=30)
        self.assertTrue(self.page.find("switch", switch, within=group).is_selected())
        self.assertIn(PROG, json.loads(local.read_text())["programs"])
        self.page.screenshot("programs-remote-on")

        # Off again, with no question.
        self.page.click("switch", switch, within=group)
        self.page.wait_text("status", "Bu cihazda kapalı", within=group, timeout=30)
        self.assertNotIn(PROG, json.loads(local.read_text())["programs"])

    def test_the_history_of_remote_commands_comes_from_the_service(self):
        # The account's other computer calls the program here, as that device does through the
        # service. This computer takes it through its hub connection and answers an error (the program
        # is not allowed remote calls on this device itself); the service keeps the command in its
        # history with that outcome.
        self.page.go("Programlar")
        self.page.wait("heading", "Bu cihaza gelen uzak komutlar")
        here = self.app.invoke("program_remote_devices")["thisDeviceId"]
        token = f"e2e-other-{ACCOUNT['userId']}"
        self.service.add_users({"token": token, "userId": ACCOUNT["userId"]})
        key = add_device(self.service, ACCOUNT["userId"], 8702, "Çalışma <b>masası</b>")
        other = {"Authorization": f"Bearer {token}", "X-Sync-Device": "8702", "X-Sync-Key": key}
        status, _ = self.service.call("PUT", f"/api/devices/{here}/program-remote/{PROG}", {"enabled": True}, headers=other)
        self.assertEqual(status, 200)
        self.addCleanup(self.service.call, "PUT", f"/api/devices/{here}/program-remote/{PROG}", {"enabled": False}, headers=other)
        status, answer = self.service.call("POST", f"/api/devices/{here}/program-commands",
                                           {"programId": PROG, "method": "list"}, headers=other)
        self.assertEqual((status, answer["status"]), (200, "error"), answer)
        self.page.click("button", "Hizmetten son 50 komutu göster")
        history = self.page.wait("list", "Hesabınızdaki uzak komutların geçmişi", timeout=30)
        [entry] = self.page.find_all("listitem", within=history)
        self.assertRegex(self.page.text(entry),
                         rf"^{PROG}: list komutu, Çalışma <b>masası</b> cihazından \S.* cihazına — error · ")
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b').length;", history), 0)
        self.page.screenshot("programs-remote-history")
        # Read again while the service cannot answer: its refusal beside the button.
        self.service.set_faults({"path": "/api/devices/program-commands", "status": 503})
        self.addCleanup(self.service.clear_faults)
        group = self.page.find("group", "Hesabınızdaki uzak komutların geçmişi")
        self.page.click("button", "Geçmişi yeniden oku", within=group)
        self.page.wait("alert", within=group, timeout=30)
        # The last reading stays in view.
        self.assertEqual(len(self.page.find_all("listitem", within=self.page.find("list", "Hesabınızdaki uzak komutların geçmişi"))), 1)


class ProgramRequestAtQuit(ProgramRequestsCase):
    app_name = "progreq-quit"

    def test_quitting_with_a_sign_in_request_waiting_refuses_it_and_ends(self):
        # The request is shown and nobody answers it; the application is asked to quit as the harness
        # does. It ends within the harness's bound, with its exit sequence, and the request is refused at
        # the service rather than left to run out.
        self.seed_request()
        self.page.go("Programlar")
        self.open_interface()
        request = self.page.wait("listitem", f"{NAME} oturum açma isteği", timeout=30)
        self.page.wait("button", f"{NAME} oturum açma isteğini onayla", within=request)
        self.assertEqual(self.service.control("GET", f"/__test/oauth/requests/{CODE}")["state"], "pending")
        started = time.monotonic()
        report = self.app.stop(check=False)
        took = time.monotonic() - started
        self.assertTrue(report["clean"], f"{report} after {took:.1f} s; log {self.app.log_file}")
        self.assertEqual(self.service.control("GET", f"/__test/oauth/requests/{CODE}")["state"], "denied")
