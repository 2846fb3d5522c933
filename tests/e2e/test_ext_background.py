"""An installed extension's background script in the real application, its clock moved by faketime
and its time zone set by TZ: the host starts after the install list is read, hears app.started,
reaches the stand-in's extension API from the background, and gets its daily trigger once the local
time passes it."""

import json
import os
import time
import unittest

from velorn_e2e import Instance
from velorn_e2e.ext_page import ext_signing_env
from velorn_e2e.testing import E2ECase

EXT_ID = "acme.e2e-bg"
TOKEN = "tok-e2e-bg"
USER = 52
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# The next 09:00 in Tokyo (00:00 UTC) at least a minute away, and the clock started 5 s before it:
# always after the stand-in's certificate was made and inside its 30 days (clock change days are
# left to the host tests).
TODAY_0900 = (int(time.time()) + 65) // 86400 * 86400 + 86400
FAKE_START = "@" + time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(TODAY_0900 - 5 + 9 * 3600))

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Arka plan", "apiVersion": 1,
    "description": {"tr": "Arka plan"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"background": "bg.js"},
    "permissions": [{"reason": {"tr": "Gerekli"}, "background": True}],
    "triggers": [{"event": "app.started"}, {"schedule": "daily 09:00"}, {"schedule": "daily 02:30"}],
}

BG_JS = """
const report = (what, data) => velorn.call("server", { method: "POST", path: "report/" + what, body: data })
  .catch(() => {});
velorn.on("app.started", () => report("started", { tz: new Date(0).getTimezoneOffset() }));
velorn.on("schedule", (p) => report("schedule", p));
"""


class ExtBackground(E2ECase):
    @classmethod
    def start_instances(cls):
        if not os.path.exists(FAKETIME_LIB):
            raise unittest.SkipTest("faketime is not installed")
        cls.app = Instance("bg", service=cls.service, display=cls.display, env={
            **ext_signing_env(cls.service),
            "TZ": "Asia/Tokyo", "LD_PRELOAD": FAKETIME_LIB, "FAKETIME": FAKE_START,
            "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_DONT_RESET": "1"})
        cls.instances.append(cls.app)
        cls.app.start()

    def reports(self, what):
        calls = self.service.control("GET", "/__test/ext/x")
        return [json.loads(c["body"] or "null") for c in calls if c["path"] == "report/" + what]

    def wait_reports(self, what, count, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            found = self.reports(what)
            if len(found) >= count:
                return found
            time.sleep(0.2)
        self.fail(f"no {what} report within {limit} s: {self.service.control('GET', '/__test/ext/x')}")

    def test_background_hears_the_app_and_its_schedule(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        self.service.control("POST", "/__test/ext/packages", {
            "id": EXT_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "bg.js": BG_JS},
            "release": {"permissions": ["background"]},
        })
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"background": True},
                          "startOnLaunch": True}],
            "blocklist": {"items": []},
        })
        # The last run recorded in an earlier session: yesterday's 09:00.
        user_dir = self.app.data_dir / "ext" / f"u{USER}"
        user_dir.mkdir(parents=True, exist_ok=True)
        (user_dir / "local.json").write_text(json.dumps(
            {"folders": {}, "lastRun": {EXT_ID: {"daily 09:00": TODAY_0900 - 86400}}, "openHosts": {}}))
        self.assertIsNone(self.app.invoke("ext_session", {"token": TOKEN, "api": self.service.base_url,
                                                          "userId": USER}))
        installs = self.app.invoke("ext_refresh")
        self.assertEqual([(i["id"], i["error"]) for i in installs], [(EXT_ID, None)])
        status = self.app.invoke("ext_bg_status")
        self.assertTrue(status[EXT_ID]["running"], status)
        started = self.wait_reports("started", 1, 30)
        # The script's clock reads the zone too: UTC+9.
        self.assertEqual(started[0], {"tz": -540})
        # The first pass after 09:00 fires daily 09:00 once (the file had yesterday's slot); daily 02:30,
        # seen for the first time, only gets its baseline.
        fired = self.wait_reports("schedule", 1, 75)
        self.assertEqual(fired, [{"schedule": "daily 09:00", "at": TODAY_0900}])
        self.assertTrue(self.app.invoke("ext_bg_status")[EXT_ID]["running"])
        self.assertIsNone(self.app.invoke("ext_set_bg_max", {"max": 0}))
