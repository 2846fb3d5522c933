"""The emergency chord in a running instance: while a peer uses this device (B accepted A's files
channel), B watches Ctrl+Alt+Shift+F12 on its display; the chord typed with xdotool cuts B's
channels and links, writes one "emergency" audit line with the reason "chord" and tells the indicator
that nothing is left. The keys still reach the display (the watcher takes nothing)."""

import json
import shutil
import subprocess
import time

from velorn_e2e.link_pair import connect_ready
from velorn_e2e.testing import RelayedPairCase

USER = 74
A, B = 7401, 7402
WAIT = 45


class LinkEmergency(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("stop-a", "stop-b")
    keyring = True
    granted = ("files",)
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @classmethod
    def start_instances(cls):
        super().start_instances()
        for inst in (cls.a, cls.b):
            inst.downloads = inst.folder("home") / "Downloads"
            inst.downloads.mkdir(exist_ok=True)

    @staticmethod
    def audit(inst) -> list:
        found = list(inst.data_dir.rglob("link_audit.jsonl"))
        if not found:
            return []
        return [json.loads(line) for line in found[0].read_text().splitlines() if line.strip()]

    def test_the_chord_cuts_every_link_of_the_device_in_use(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool")
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        # A offers B a file: A's files channel stays open on B while the offer waits for B's user
        # (over the size a paste starts by itself).
        path = self.a.downloads / "held.txt"
        with open(path, "wb") as f:
            f.truncate((1 << 30) + 1)
        mark = self.b.event_mark()
        self.a.invoke("link_files_offer", {"deviceId": B, "paths": [str(path)]})
        # B's indicator has a row and its chord watcher is running.
        self.b.wait_event("link:indicator", since=mark, timeout=WAIT,
                          match=lambda p: p["active"] and p["emergency"] == "ready")
        self.assertEqual(self.a.invoke("link_status")["sessions"][0]["deviceId"], B)

        audited = len(self.audit(self.b))
        mark = self.b.event_mark()
        subprocess.run(["xdotool", "key", "ctrl+alt+shift+F12"], check=True, timeout=30,
                       env={**self.display.client_env(), "PATH": "/usr/bin:/bin"})
        self.b.wait_event("link:indicator", since=mark, timeout=WAIT, match=lambda p: not p["active"])
        self.b.wait_log("link acil durdurma (chord)", timeout=WAIT)

        deadline = time.monotonic() + WAIT
        while self.b.invoke("link_status")["sessions"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.b.invoke("link_status")["sessions"], [])
        stops = [r for r in self.audit(self.b)[audited:] if r.get("event") == "emergency"]
        self.assertEqual([r.get("reason") for r in stops], ["chord"])
