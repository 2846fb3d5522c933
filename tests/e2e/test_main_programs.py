"""The main window's Programs area as a person uses it: a program installed from its signed catalogue
record (a real AppImage the stand-in serves, checked against the test's own signing key), its interface
opened inside the window, its background part started and stopped, a newer version installed over it,
and a record whose signature does not match refused with the system's message beside the form."""

import base64
import hashlib
import json
import os
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from velorn_e2e import Instance
from velorn_e2e.page import Page
from velorn_e2e.program_ui import FAKE_UI, image_script, make_appimage, requested
from velorn_e2e.testing import E2ECase

PROG = "acme.web"
NAME = "Acme Web"


class MainPrograms(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.key = Ed25519PrivateKey.generate()
        public = cls.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        cls.app = Instance("main-progs", service=cls.service, display=cls.display,
                           env={"VELORN_PROGRAMS_PUBKEY": base64.b64encode(public).decode()})
        cls.instances.append(cls.app)
        cls.app.prepare()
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
        # Opening the interface and running the background part were allowed on an earlier run; the
        # questions themselves are the back end's windows, not this screen's.
        programs = cls.app.data_dir / "programs"
        programs.mkdir(parents=True, exist_ok=True)
        (programs / "runtime.json").write_text(json.dumps({"uiOk": [PROG], "bgOk": [PROG]}))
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
            "compat": {"linux": {
                "processName": "fakeprog",
                "ui": {"transport": "http", "portFile": "acme.json", "handshake": "file", "urlPath": "/start.html",
                       "args": [*image_script("fake_ui.py"), "--port-file", "acme.json", "--handshake", "file",
                                "--log", str(cls.log)]},
                "background": {"args": ["-c", "import time\nwhile True: time.sleep(60)"]},
            }},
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
        row = self.row()
        self.page.wait_text(row, "Sürüm 1.0")
        self.page.wait_text("status", "Arayüz kapalı", within=row)

        # Open: the program's server starts from the installed image and its page loads in the view.
        self.page.click("button", f"{NAME} arayüzünü aç", within=row)
        self.page.wait_text("status", "Arayüz açık", within=self.row(), timeout=30)
        self.page.wait("region", f"{NAME} arayüzü")
        deadline = time.monotonic() + 30
        while "/start.html" not in requested(self.log):
            self.assertLess(time.monotonic(), deadline, f"the program's page was not asked for: {requested(self.log)}")
            time.sleep(0.05)
        self.page.screenshot("programs-open")

        # The background part: stopped, started, stopped again, as its events tell.
        part = self.page.wait("group", f"{NAME} arka plan parçası", within=self.row())
        self.page.wait_text("status", "Durdu", within=part)
        self.page.click("button", f"{NAME} arka plan parçasını başlat", within=part)
        self.page.wait_text("status", "Çalışıyor", within=part, timeout=30)
        self.page.screenshot("programs-background")
        self.page.click("button", f"{NAME} arka plan parçasını durdur", within=part)
        self.page.wait_text("status", "Durdu", within=part, timeout=30)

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
