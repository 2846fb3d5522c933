"""Remote program commands between two instances signed in as two devices of one user. The second runs
the program's bridge (a fake program on a Unix socket of its run folder); the harness hands it the
commands the service pushes. Calls come from a third device of the account, and from the program's
own page in a view of the first instance, through its remote API."""

import json
import os
import shutil
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.accounts import add_device, sign_in
from velorn_e2e.hub import ServiceHub
from velorn_e2e.program_ui import image_env, image_script, make_appimage, start_image, start_ui_program, stop_image
from velorn_e2e.testing import E2ECase

USER = 61
A, B, C = 6101, 6102, 6103
PROG = "acme.notes"
FAKE = Path(__file__).resolve().parent.parent / "programs" / "bridge" / "fake_bridge.py"
BRIDGE = {"source": "service", "protocol": "jsonl-v1", "transport": "unix", "path": "runtime:notes.sock",
          "methods": [{"name": "list", "readOnly": True, "remote": True}, {"name": "secret", "readOnly": True}]}


class ProgramRemote(E2ECase):
    @classmethod
    def start_instances(cls):
        # With keyrings the token read at start answers at once (see test_clip_sync).
        cls.a = Instance("remote-a", service=cls.service, page_service=True, display=cls.display, keyring=True)
        cls.b = Instance("remote-b", service=cls.service, page_service=True, display=cls.display, keyring=True)
        cls.instances += [cls.a, cls.b]
        cls.b.prepare()
        folder = cls.b.root / "apps" / PROG
        folder.mkdir(parents=True)
        make_appimage(folder / "python", {"fake_bridge.py": FAKE})
        apps = cls.b.folder("data") / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / f"{PROG}.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Notes\nExec={folder / 'python'}\nPath={folder}\n")
        programs = cls.b.data_dir / "programs"
        programs.mkdir(parents=True, exist_ok=True)
        record = {"id": PROG, "version": "1.0", "platform": "linux-appimage", "installedAt": 1, "name": "Notes",
                  "launch": {"os": "linux", "desktopId": f"{PROG}.desktop"}, "bridge": BRIDGE}
        (programs / "installed.json").write_text(json.dumps({"programs": {PROG: record}}))
        # The user of the second device agreed there earlier.
        (cls.b.data_dir / "program_remote_local.json").write_text(json.dumps({"deviceId": B, "programs": [PROG]}))
        run = cls.b.folder("runtime") / "velorn" / "run"
        run.mkdir(parents=True)
        os.chmod(run.parent, 0o700)
        os.chmod(run, 0o700)
        cls.lines = cls.b.root / "bridge.log"
        cls.program = start_image(
            [str(folder / "python"), *image_script("fake_bridge.py"), "--unix", str(run / "notes.sock"),
             "--log", str(cls.lines)], cwd=folder, env=image_env(cls.b.root / "tmp"), stdout=subprocess.PIPE)
        cls.program.stdout.readline()  # listening
        # The same program on the first device, with a page that calls its twin on the second.
        cls.ui_server, cls.ui_log = start_ui_program(cls.a, PROG, "Notes", "/remote-call.html", "notes.json",
                                                     "ui.log", "--remote-device", str(B))
        cls.a.start()
        cls.b.start()
        sign_in(cls.a, cls.service, USER, A, "Desk")
        cls.c_key = add_device(cls.service, USER, C, "Phone")
        add_device(cls.service, USER, B, "Laptop")
        # The agreement on the second device is the service's too: its page reads the service's list
        # once its hub connects (program_remote_hub_ready) and keeps the local record in line with it.
        status, body = cls.service.call("PUT", f"/api/devices/{B}/program-remote/{PROG}", {"enabled": True},
                                        headers={"Authorization": f"Bearer {cls.a.token}", "X-Sync-Device": str(C),
                                                 "X-Sync-Key": cls.c_key})
        if status != 200:
            raise AssertionError(f"program-remote: {status} {body}")
        sign_in(cls.b, cls.service, USER, B, "Laptop", known=True)
        cls.service.control("POST", "/__test/program-remote/methods", {"programId": PROG, "methods": ["list"]})
        cls.hub = ServiceHub(cls.service, {A: cls.a, B: cls.b}).start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.hub.stop()
        finally:
            super().tearDownClass()

    @classmethod
    def _tear_down(cls, check):
        # Also after a start that stopped half-way (a skip among them): a program left running would
        # hold the run's output open.
        try:
            super()._tear_down(check)
        finally:
            for p in (getattr(cls, "program", None), getattr(cls, "ui_server", None)):
                if p:
                    stop_image(p)

    def call_from_c(self, method):
        return self.service.call("POST", f"/api/devices/{B}/program-commands",
                                 {"programId": PROG, "method": method, "params": {"q": 1}},
                                 headers={"Authorization": f"Bearer {self.b.token}", "X-Sync-Device": str(C),
                                          "X-Sync-Key": self.c_key})

    def test_the_program_on_the_first_calls_its_twin_on_the_second(self):
        self.a.invoke("program_remote_set", {"programId": PROG, "enabled": True, "deviceId": B})
        self.assertEqual(self.a.invoke("program_open", {"id": PROG}), "embedded")
        self.assertIs(self.a.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        deadline = time.monotonic() + 40
        def reported():
            try:
                return [p for p in self.ui_log.read_text().splitlines() if p.startswith("/call-result?")]
            except OSError:
                return []
        while not reported():
            self.assertLess(time.monotonic(), deadline, "the page did not report back")
            time.sleep(0.05)
        answer = json.loads(urllib.parse.unquote(reported()[0].split("?", 1)[1]))
        self.assertEqual(answer["status"], "done", answer)
        self.assertEqual(answer["result"]["params"], {"from": "page"})
        self.assertEqual(answer["result"]["from"], {"deviceId": str(A), "deviceName": "Desk"})

    def test_a_command_from_another_device_runs_on_the_second(self):
        self.a.invoke("program_remote_set", {"programId": PROG, "enabled": True, "deviceId": B})
        status, body = self.call_from_c("list")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["status"], "done")
        self.assertEqual(body["result"]["method"], "list")
        self.assertEqual(body["result"]["from"], {"deviceId": str(C), "deviceName": "Phone"})
        delivered = self.hub.wait_delivered("program-remote:command", to=B)
        self.assertEqual(delivered[0].outcome.get("value"), {"ok": True, "code": None, "posted": True})
        # The first device agreed to nothing on its own behalf: its record stays empty.
        self.assertFalse((self.a.data_dir / "program_remote_local.json").exists())
