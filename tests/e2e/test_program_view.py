"""A program's interface inside the main window: the program's own UI server (already running, as one
started at login would be) is opened from the page, its view is built over the main window's page and
loads through the vlprog scheme, and the page's tries to leave the view or open windows stay out of it."""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase

PROG = "acme.web"
FAKE_UI = Path(__file__).resolve().parent.parent / "program_ui" / "fake_ui.py"


class ProgramView(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("progview", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.prepare()
        folder = cls.app.root / "apps" / PROG
        folder.mkdir(parents=True)
        shutil.copy(os.path.realpath("/usr/bin/python3"), folder / "fakeprog")
        shutil.copy(FAKE_UI, folder / "fake_ui.py")
        apps = cls.app.folder("data") / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / f"{PROG}.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Web\nExec={folder / 'fakeprog'}\nPath={folder}\n")
        programs = cls.app.data_dir / "programs"
        programs.mkdir(parents=True, exist_ok=True)
        record = {"id": PROG, "version": "1.0", "platform": "linux-appimage", "installedAt": 1, "name": "Acme Web",
                  "processName": "fakeprog", "launch": {"os": "linux", "desktopId": f"{PROG}.desktop"},
                  "ui": {"endpoint": {"transport": "http", "portFile": "acme.json", "handshake": "file"},
                         "urlPath": "/start.html"}}
        (programs / "installed.json").write_text(json.dumps({"programs": {PROG: record}}))
        (programs / "runtime.json").write_text(json.dumps({"uiOk": [PROG]}))  # opened before: no question
        run = cls.app.folder("runtime") / "velorn" / "run"
        run.mkdir(parents=True)
        os.chmod(run.parent, 0o700)
        os.chmod(run, 0o700)
        cls.requests = cls.app.root / "requests.log"
        env = dict(os.environ, XDG_RUNTIME_DIR=str(cls.app.folder("runtime")))
        cls.server = subprocess.Popen(
            [str(folder / "fakeprog"), "fake_ui.py", "--port-file", "acme.json", "--handshake", "file",
             "--log", str(cls.requests)], cwd=folder, env=env, stdout=subprocess.PIPE)
        cls.server.stdout.readline()  # its port: the port file is written
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.server.kill()
            cls.server.wait(timeout=10)

    def requested(self):
        try:
            return self.requests.read_text().splitlines()
        except OSError:
            return []

    def test_view_loads_through_the_scheme_and_stays_with_its_program(self):
        self.assertEqual(self.app.invoke_error("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), "not_open")
        self.assertEqual(self.app.invoke("program_open", {"id": PROG}), "embedded")
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        deadline = time.monotonic() + 30
        while not any(p.startswith("/still-here") for p in self.requested()):
            self.assertLess(time.monotonic(), deadline, f"the program's page did not report back: {self.requested()}")
            time.sleep(0.05)
        paths = self.requested()
        self.assertEqual(paths[:2], ["/start.html", "/loaded"])
        # Refused without a question (neither is a public web address), the page still where it was.
        self.assertIn("/still-here?at=vlprog%3A%2F%2Facme.web%2Fstart.html", paths)
        self.assertNotIn("/popup", paths)
        self.app.wait_log("acme.web: dış adres açılmadı: http")
        self.app.wait_log("acme.web: dış adres açılmadı: vlprog")
        self.assertIs(self.app.invoke("program_run_info", {"id": PROG})["view"], True)
        # Hidden it stays; stopped it goes.
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": False}), False)
        self.assertIs(self.app.invoke("program_run_info", {"id": PROG})["view"], True)
        self.assertIsNone(self.app.invoke("program_ui_stop", {"id": PROG}))
        self.assertIs(self.app.invoke("program_run_info", {"id": PROG})["view"], False)
