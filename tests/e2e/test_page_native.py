"""Where pages meet native code: the command door answers only the bridge's host and gives an unknown
name back cut and escaped; an extension's `server` calls reach the user's notes, mail and other data
only with their permission; a package whose local header names another file than its directory is
refused; an older release the service's list moves back to is installed but shown and logged; and one
extension's window stops neither another's Bluetooth scan nor hears of another's capture stop.
Bluetooth comes from BlueZ's stand-in (python3-dbusmock's bluez5 template) on a system bus of the
test's own."""

import base64
import io
import json
import time
import unittest
import zipfile

from velorn_e2e import Instance
from velorn_e2e.bluez import BluezRig
from velorn_e2e.ext_page import ExtPage, ext_signing_env
from velorn_e2e.testing import E2ECase

TOKEN = "tok-e2e-native"
USER = 82
WAIT = 60
BATTERY = "0000180f-0000-1000-8000-00805f9b34fb"

# The page calls what the hosting window asks and reports each outcome under its tag.
APP_JS = """
const report = (name, value) => window.parent.postMessage({ type: "e2e-native", name, value }, "*");
window.addEventListener("message", async (e) => {
  if (!e.data || e.data.type !== "e2e-request") return;
  try { report(e.data.tag, { ok: await velorn.call(e.data.method, e.data.args) }); }
  catch (err) { report(e.data.tag, { code: err.code, message: err.message, permission: err.permission }); }
});
report("ready", true);
"""
INDEX = '<!doctype html><html><body><p>native</p><script src="app.js"></script></body></html>'


def manifest(ext_id, version="1.0.0", permissions=()):
    return {"id": ext_id, "version": version, "name": "Native", "apiVersion": 1,
            "description": {"tr": "Yerel"}, "storeCategory": "productivity", "icon": "icon.svg",
            "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
            "permissions": [{"reason": {"tr": "Gerekli"}, name: value} for name, value in permissions]}


def files(ext_id, version="1.0.0", permissions=()):
    return {"velorn.json": json.dumps(manifest(ext_id, version, permissions)), "icon.svg": "<svg/>",
            "index.html": INDEX, "app.js": APP_JS}


class NativeBoundaries(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.rig = BluezRig()
        cls.app = Instance("native", service=cls.service, display=cls.display,
                           env={**ext_signing_env(cls.service),
                                "DBUS_SYSTEM_BUS_ADDRESS": cls.rig.address})
        cls.instances.append(cls.app)
        cls.app.start()
        cls.rig.send({"op": "adapter"})
        cls.service.add_users({"token": TOKEN, "userId": USER})
        assert cls.app.invoke("ext_session", {"token": TOKEN, "api": cls.service.base_url, "userId": USER}) is None
        cls.installs = {}

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if getattr(cls, "rig", None):
                cls.rig.stop()

    def discovering(self):
        return self.rig.send({"op": "get", "path": "/org/bluez/hci0", "iface": "org.bluez.Adapter1", "name": "Discovering"})

    def publish(self, ext_id, version="1.0.0", permissions=(), grants=None, package=None):
        body = {"id": ext_id, "version": version, "release": {"permissions": [
            f"{n}.{v}" if isinstance(v, str) else n for n, v in permissions]}}
        if package is None:
            body["files"] = files(ext_id, version, permissions)
        else:
            body["zipBase64"] = base64.b64encode(package).decode()
        self.service.control("POST", "/__test/ext/packages", body)
        self.installs[ext_id] = {"id": ext_id, "version": version, "grants": grants or {}}

    def refresh(self):
        self.service.control("POST", "/__test/ext/state", {"installs": list(self.installs.values()),
                                                          "blocklist": {"items": []}})
        return {i["id"]: i for i in self.app.invoke("ext_refresh")}

    def open_page(self, ext_id):
        """The extension's page in a frame of the main window, once it says it is ready."""
        page = ExtPage(self.app, "e2e-native")
        self.assertIs(page.open(ext_id, timeout=WAIT), True)
        return page

    def test_the_command_door_answers_only_the_bridges_host(self):
        call = """
            const done = arguments[arguments.length - 1];
            fetch(arguments[0], { method: "POST", body: "{}" }).then(
              async (r) => done([r.status, await r.text()]), (e) => done(["threw", String(e)]));
        """
        driver = self.app.driver
        self.assertEqual(driver.execute_async_script(call, "velorn-ipc://localhost/app_platform"),
                         [200, '"linux-x86_64"'])
        for host in ("evil", "localhost.evil", "127.0.0.1"):
            got = driver.execute_async_script(call, f"velorn-ipc://{host}/app_platform")
            self.assertEqual(got, [400, '"forbidden"'], host)
            self.app.wait_log(f"[ipc-guard] komut reddedildi (pencere main, ana makine {host}): app_platform")
        # A name no command has comes back cut after its first 64 bytes, line breaks and the backslash
        # as codes: what the page sent is never echoed whole.
        name = "x\r\nSet-Cookie: a=b\\" + "A" * 5000
        shown = "x\\x0d\\x0aSet-Cookie: a=b\\x5c" + "A" * 45 + "\u2026"
        self.assertEqual(self.app.invoke_error(name, {}), f"Command {shown} not found")

    def test_server_calls_to_the_users_data_need_their_permission(self):
        self.publish("acme.native-data")
        self.refresh()
        page = self.open_page("acme.native-data")
        before = len(self.service.control("GET", "/__test/ext/x"))
        for method, path, needs in (("GET", "notes/1", "velorn.notes.read"), ("GET", "not%65s/1", "velorn.notes.read"),
                                    ("POST", "mail/send", "velorn.mail.send"), ("POST", "mail/a1/send", "velorn.mail.send"),
                                    ("GET", "connections/3/secret", "velorn.connections.secrets")):
            got = page.call("server", {"method": method, "path": path}, path)
            self.assertEqual(got, {"code": "permission_required", "message": f"Bu işlem için {needs} izni gerekli",
                                   "permission": needs}, path)
        # Nothing reached the service with the user's token.
        self.assertEqual(len(self.service.control("GET", "/__test/ext/x")), before)

    def test_a_package_whose_local_header_names_another_file_is_refused(self):
        ext_id = "acme.native-zip"
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            for name, text in {**files(ext_id), "good.js": "good()"}.items():
                z.writestr(name, text)
        package = bytearray(out.getvalue())
        at = 0
        # The local header of good.js names evil.js; the directory still lists good.js.
        while True:
            at = package.find(b"PK\x03\x04", at)
            length = int.from_bytes(package[at + 26:at + 28], "little")
            if package[at + 30:at + 30 + length] == b"good.js":
                package[at + 30:at + 30 + length] = b"evil.js"
                break
            at += 4
        self.publish(ext_id, package=bytes(package))
        entry = self.refresh()[ext_id]
        self.assertEqual(entry["error"], "paket okunamadı: yerel başlık merkezi dizinden başka bir ad taşıyor: good.js")
        self.assertIsNone(entry["manifest"])
        pkg = self.app.data_dir / "ext" / "pkg"
        self.assertEqual([p for p in pkg.rglob("*") if p.name in ("evil.js", "good.js")], [])
        del self.installs[ext_id]

    def test_an_older_release_the_list_moves_back_to_is_shown_and_logged(self):
        ext_id = "acme.native-back"
        self.publish(ext_id, "1.1.0")
        self.assertIsNone(self.refresh()[ext_id]["downgradedFrom"])
        self.publish(ext_id, "1.0.0")
        entry = self.refresh()[ext_id]
        self.assertEqual((entry["version"], entry["error"], entry["downgradedFrom"]), ("1.0.0", None, "1.1.0"))
        self.assertEqual(entry["manifest"]["version"], "1.0.0")
        self.app.wait_log(f"ext: {ext_id} 1.0.0 sürümüne geri indi; bu cihazda 1.1.0 sürümü vardı")
        listed = {i["id"]: i for i in self.app.invoke("ext_list")}
        self.assertEqual(listed[ext_id]["downgradedFrom"], "1.1.0")
        del self.installs[ext_id]

    def test_one_extensions_window_stops_nothing_of_anothers(self):
        scanning, other = "acme.native-scan", "acme.native-other"
        self.publish(scanning, permissions=[("bluetooth", True)], grants={"bluetooth": True})
        self.publish(other)
        self.refresh()
        self.rig.send({"op": "device", "address": "AA:00:00:00:00:01", "name": "Pil", "rssi": -50, "uuids": [BATTERY]})
        page = self.open_page(scanning)
        page.request("bluetooth.request", {"filters": [{"services": [BATTERY]}]}, "ble")
        # The chooser lists while it is open: the scan runs.
        self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const look = () => {
              const d = document.querySelector("dialog.vl-chooser");
              if (d && d.querySelector("button[data-pick]")) done(); else setTimeout(look, 20);
            };
            look();
        """)
        self.assertIs(self.discovering(), True)
        self.assertEqual(self.app.invoke("ext_pip_open", {"extId": other}), "pip-acme_native-other")
        self.app.switch_to_page(f"/pip/{other}/main", timeout=WAIT)
        try:
            self.app.event_mark()  # the recorder of this window's events, from here on
            for args in ({}, {"extId": other}, {"extId": scanning}):
                self.assertIsNone(self.app.invoke("ext_hw_scan_stop", args))
                self.assertIs(self.discovering(), True, args)
        finally:
            self.app.switch_to_main()
        # The user stops the capture of each extension in turn: the other one's window hears only its own.
        self.assertIsNone(self.app.invoke("ext_capture_stop", {"extId": scanning}))
        self.assertIsNone(self.app.invoke("ext_capture_stop", {"extId": other}))
        self.app.switch_to_page(f"/pip/{other}/main", timeout=WAIT)
        try:
            self.app.wait_event("ext:device-stop", match=lambda p: p == {"extId": other}, timeout=WAIT)
            self.assertEqual([e["payload"] for e in self.app.events("ext:device-stop")], [{"extId": other}])
        finally:
            self.app.switch_to_main()
        # The scanning extension's chooser, cancelled, ends the scan.
        self.app.driver.execute_script('document.querySelector("dialog.vl-chooser > button").click();')
        self.assertEqual(page.reported("ble"), {"ok": None})
        deadline = time.monotonic() + WAIT
        while self.discovering():
            self.assertLess(time.monotonic(), deadline, "the cancelled chooser left the scan running")
            time.sleep(0.05)  # the stand-in's adapter tells of its scan only when asked
        self.app.invoke("ext_pip_control", {"extId": other, "action": "close"})


if __name__ == "__main__":
    unittest.main()
