"""An extension page's request() of a device: the shell page opens the application's own chooser,
and the page receives what the user picked (here: nothing, the user cancels) or the listing's error.
A page has one chooser open at a time, and a page whose frame is removed gives back what it held.
Bluetooth rows come from BlueZ's stand-in (python3-dbusmock's bluez5 template) on a system bus of the
test's own."""

import json
import unittest

from velorn_e2e import Instance
from velorn_e2e.bluez import BluezRig
from velorn_e2e.ext_page import ext_signing_env
from velorn_e2e.testing import E2ECase

EXT_ID = "acme.e2e-devices"
TOKEN = "tok-e2e-devices"
USER = 52

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Devices", "apiVersion": 1,
    "description": {"tr": "Cihazlar"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
    "permissions": [{"reason": {"tr": "Gerekli"}, "serial": True},
                    {"reason": {"tr": "Gerekli"}, "bluetooth": True}],
}

# Each request's outcome goes to the hosting window, under its tag (its method when it has none).
APP_JS = """
const report = (name, value) => window.parent.postMessage({ type: "e2e-device", name, value }, "*");
window.addEventListener("message", async (e) => {
  if (!e.data || e.data.type !== "e2e-request") return;
  const tag = e.data.tag || e.data.method;
  try {
    report(tag, { ok: await velorn.call(e.data.method, e.data.args) });
  } catch (err) {
    report(tag, { code: err.code, message: err.message });
  }
});
report("ready", true);
"""

INDEX = '<!doctype html><html><body><p>devices</p><script src="app.js"></script></body></html>'

# The page registers a global shortcut as soon as it is shown and says what that gave.
KEYS_JS = """
(async () => {
  let value;
  try { value = { ok: await velorn.call("shortcuts.register", { accelerator: "Ctrl+Shift+F9" }) }; }
  catch (err) { value = { code: err.code }; }
  window.parent.postMessage({ type: "e2e-keys", value }, "*");
})();
"""

IDLE_ID = "acme.e2e-idle"
IDLE_MANIFEST = dict(MANIFEST, id=IDLE_ID, name="Idle", permissions=[{"reason": {"tr": "Gerekli"}, "idle": True}])
# The page watches the user's idleness as soon as it is shown and says what the watch gave.
IDLE_JS = """
(async () => {
  let value;
  try { value = { ok: await velorn.call("idle.watch", { threshold: 60 }) }; } catch (err) { value = { code: err.code }; }
  window.parent.postMessage({ type: "e2e-idle", value }, "*");
})();
"""


class ExtDevices(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("devices", service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.app.start()

    def open_page(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        self.service.control("POST", "/__test/ext/packages", {
            "id": EXT_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX,
                      "app.js": APP_JS},
            "release": {"permissions": ["serial", "bluetooth"]},
        })
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"serial": True, "bluetooth": True}}],
            "blocklist": {"items": []},
        })
        self.assertIsNone(self.app.invoke("ext_session", {"token": TOKEN, "api": self.service.base_url,
                                                          "userId": USER}))
        self.app.invoke("ext_refresh")
        self.app.driver.set_script_timeout(30)
        ready = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.__deviceResults = {};
            window.addEventListener("message", (e) => {
              if (!e.data || e.data.type !== "e2e-device") return;
              window.__deviceResults[e.data.name] = e.data.value;
              if (e.data.name === "ready") done(true);
            });
            velornExt.open(document.getElementById("main-content"), arguments[0]).then((f) => { window.__deviceFrame = f; },
                                                             (e) => done(String(e)));
        """, EXT_ID)
        self.assertIs(ready, True)

    def test_a_removed_frame_gives_its_idle_watcher_back(self):
        # An extension holds at most sixteen watchers: a page that leaves must take its own along, or
        # after sixteen pages come and go the next one can no longer watch.
        self.open_page()
        self.service.control("POST", "/__test/ext/packages", {
            "id": IDLE_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(IDLE_MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX,
                      "app.js": IDLE_JS},
            "release": {"permissions": ["idle"]},
        })
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"serial": True, "bluetooth": True}},
                         {"id": IDLE_ID, "version": "1.0.0", "grants": {"idle": True}}],
        })
        self.app.invoke("ext_refresh")
        outcomes = []
        for _ in range(17):
            outcomes.append(self.app.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                velornExt.open(document.getElementById("main-content"), arguments[0]).then((frame) => {
                  window.addEventListener("message", function seen(e) {
                    if (e.source !== frame.contentWindow || !e.data || e.data.type !== "e2e-idle") return;
                    window.removeEventListener("message", seen);
                    frame.remove();
                    done(e.data.value);
                  });
                }, (e) => done(String(e)));
            """, IDLE_ID))
        if outcomes[0] == {"code": "unsupported"}:
            self.skipTest("the display reports no idle time")
        self.assertEqual(["ok" in o for o in outcomes], [True] * 17, outcomes)

    def test_a_removed_frame_gives_its_shortcuts_back(self):
        # A global shortcut a page registered is the page's: once its frame is gone the combination
        # is no longer grabbed from the desktop for it.
        self.open_page()
        keys_id = "acme.e2e-keys"
        self.service.control("POST", "/__test/ext/packages", {
            "id": keys_id, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(dict(MANIFEST, id=keys_id, name="Keys", permissions=[
                          {"reason": {"tr": "Gerekli"}, "shortcuts": "global"}])),
                      "icon.svg": "<svg/>", "index.html": INDEX, "app.js": KEYS_JS},
            "release": {"permissions": ["shortcuts.global"]},
        })
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"serial": True, "bluetooth": True}},
                         {"id": keys_id, "version": "1.0.0", "grants": {"shortcuts.global": True}}],
        })
        self.app.invoke("ext_refresh")
        mark = self.app.event_mark()
        registered = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            velornExt.open(document.getElementById("main-content"), arguments[0]).then((frame) => {
              window.addEventListener("message", function seen(e) {
                if (e.source !== frame.contentWindow || !e.data || e.data.type !== "e2e-keys") return;
                window.removeEventListener("message", seen);
                frame.remove();
                done(e.data.value);
              });
            }, (e) => done(String(e)));
        """, keys_id)
        if registered.get("code") == "unsupported":
            self.skipTest("no global shortcuts on this display")
        self.assertEqual(registered, {"ok": {"accelerator": "Ctrl+Shift+F9"}})
        # Each change of the extension's shortcuts is announced; the last one leaves none.
        while self.app.invoke("ext_shortcuts_list", {"extId": keys_id}):
            seen = self.app.wait_event("ext:shortcuts-changed", since=mark,
                                       match=lambda p: p.get("extId") == keys_id, timeout=60)
            mark = seen["seq"] + 1
        self.assertEqual(self.app.invoke("ext_shortcuts_list", {"extId": keys_id}), [])

    def request(self, method, args, tag=None):
        self.app.driver.execute_script("""
            window.__deviceFrame.contentWindow.postMessage({ type: "e2e-request", method: arguments[0],
                                                             args: arguments[1], tag: arguments[2] }, "*");
        """, method, args, tag)

    def result(self, method):
        return self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const look = () => {
              const r = window.__deviceResults[arguments[0]];
              if (r !== undefined) done(r); else setTimeout(look, 20);
            };
            look();
        """, method)

    def shown_chooser(self):
        """The kind and title of the open chooser, once there is one."""
        return self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const look = () => {
              const d = document.querySelector("dialog.vl-chooser");
              if (d && d.open) done([d.dataset.kind, d.querySelector("h2").textContent]); else setTimeout(look, 20);
            };
            look();
        """)

    def choosers(self):
        return self.app.driver.execute_script('return document.querySelectorAll("dialog.vl-chooser").length;')

    def test_chooser_cancel_and_listing_errors(self):
        self.open_page()
        self.request("serial.request", {"filters": []})
        # The chooser is the shell page's own dialog, never the frame's.
        self.assertEqual(self.shown_chooser(), ["serial", "Seri port seç"])
        self.app.driver.execute_script('document.querySelector("dialog.vl-chooser > button").click();')
        self.assertEqual(self.result("serial.request"), {"ok": None})
        self.assertIsNone(self.app.driver.execute_script('return document.querySelector("dialog.vl-chooser");'))
        # A Bluetooth request that names no service fails in the listing; the page gets that error.
        self.request("bluetooth.request", {"filters": []})
        self.assertEqual(self.result("bluetooth.request"), {
            "code": "bad_request",
            "message": "bluetooth.request: filters[].services ya da optionalServices ile en az bir servis gerekli"})
        self.assertIsNone(self.app.driver.execute_script('return document.querySelector("dialog.vl-chooser");'))

    def test_a_method_named_like_an_object_member_goes_to_the_bridge(self):
        # Only the device requests open the shell page's chooser; a name the lookup table inherits is
        # one more method for the bridge to refuse.
        self.open_page()
        for method in ("constructor", "toString", "__proto__", "hasOwnProperty"):
            self.request(method, {}, tag="call " + method)
            self.assertEqual(self.result("call " + method),
                             {"code": "unknown_method", "message": "bilinmeyen yöntem: " + method})
        self.assertEqual(self.choosers(), 0)

    def test_a_row_is_not_picked_by_a_click_as_it_appears(self):
        # A page can open the chooser just as the user clicks: a row that has only just appeared under
        # the pointer takes no click (nor the key that would press it), so no device is given unmeant.
        self.open_page()
        self.request("serial.request", {"filters": []})
        self.assertEqual(self.shown_chooser(), ["serial", "Seri port seç"])
        taken = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const d = document.querySelector("dialog.vl-chooser");
            const look = () => {
              if (d.querySelector("p").textContent === "Cihaz bulunamadı") {
                done(null);
                return true;
              }
              const pick = d.querySelector("button[data-pick]");
              if (!pick) return false;
              const early = pick.disabled;
              pick.click();
              done(early);
              return true;
            };
            if (!look()) new MutationObserver((_, o) => { if (look()) o.disconnect(); })
              .observe(d, { childList: true, subtree: true });
        """)
        if taken is None:
            self.skipTest("no serial port on this machine")
        self.assertIs(taken, True, "a row took a click as it appeared")
        # Once it has been shown a while, a click picks it.
        picked = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const d = document.querySelector("dialog.vl-chooser");
            const pick = d.querySelector("button[data-pick]");
            const look = () => {
              if (pick.disabled) return false;
              done([d.open, pick.isConnected]);
              pick.click();
              return true;
            };
            if (!look()) new MutationObserver((_, o) => { if (look()) o.disconnect(); })
              .observe(pick, { attributes: true });
        """)
        self.assertEqual(picked, [True, True])
        picked = self.result("serial.request")
        self.assertIsInstance(picked.get("ok", {}).get("id"), str, picked)

    def test_one_chooser_per_page(self):
        # A page that asks again while its chooser is open gets null at once, of any kind, and no
        # second chooser stacks over the first; once that one closes, the page may ask again.
        self.open_page()
        self.request("serial.request", {"filters": []}, tag="first")
        self.assertEqual(self.shown_chooser(), ["serial", "Seri port seç"])
        for tag, method, args in (("again", "serial.request", {"filters": []}),
                                  ("usb", "usb.request", {"filters": []}),
                                  ("ble", "bluetooth.request", {"filters": [{"services": ["heart_rate"]}]})):
            self.request(method, args, tag=tag)
            self.assertEqual(self.result(tag), {"ok": None}, tag)
        self.assertEqual(self.choosers(), 1)
        self.assertEqual(self.shown_chooser(), ["serial", "Seri port seç"])
        self.app.driver.execute_script('document.querySelector("dialog.vl-chooser > button").click();')
        self.assertEqual(self.result("first"), {"ok": None})
        self.assertEqual(self.choosers(), 0)
        self.request("serial.request", {"filters": []}, tag="later")
        self.assertEqual(self.shown_chooser(), ["serial", "Seri port seç"])
        self.app.driver.execute_script('document.querySelector("dialog.vl-chooser > button").click();')
        self.assertEqual(self.result("later"), {"ok": None})


BATTERY = "0000180f-0000-1000-8000-00805f9b34fb"

# The chooser's rows once a listing after the first `since` ones shows `count` of them: [name, pick
# disabled] each, top first.
ROWS = """
    const done = arguments[arguments.length - 1];
    const [count, since] = arguments;
    const d = document.querySelector("dialog.vl-chooser");
    let renders = 0;
    const rows = () => [...d.querySelectorAll("button[data-pick]")]
      .map((b) => [b.querySelector("strong").textContent, b.disabled]);
    const look = () => {
      if (renders < since || rows().length !== count) return false;
      done(rows());
      return true;
    };
    if (!look()) new MutationObserver((records, o) => {
      if (records.some((r) => r.target.tagName === "UL" && r.addedNodes.length)) renders++;
      if (look()) o.disconnect();
    }).observe(d, { childList: true, subtree: true });
"""


class ExtDeviceRows(E2ECase):
    """Rows that move under the pointer as the Bluetooth list refreshes."""

    open_page = ExtDevices.open_page
    request = ExtDevices.request
    result = ExtDevices.result
    shown_chooser = ExtDevices.shown_chooser

    @classmethod
    def start_instances(cls):
        cls.rig = BluezRig()
        cls.app = Instance("devrows", service=cls.service, display=cls.display,
                           env={**ext_signing_env(cls.service),
                                "DBUS_SYSTEM_BUS_ADDRESS": cls.rig.address})
        cls.instances.append(cls.app)
        cls.app.start()
        cls.send({"op": "adapter"})

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if getattr(cls, "rig", None):
                cls.rig.stop()

    @classmethod
    def send(cls, command):
        cls.rig.send(command)

    def rows(self, count, since=0):
        return self.app.driver.execute_async_script(ROWS, count, since)

    def test_a_row_that_another_takes_the_place_of_waits_again(self):
        self.send({"op": "device", "address": "AA:00:00:00:00:01", "name": "Alt", "rssi": -70, "uuids": [BATTERY]})
        self.open_page()
        self.request("bluetooth.request", {"filters": [{"services": [BATTERY]}]}, tag="ble")
        self.assertEqual(self.shown_chooser(), ["bluetooth", "Bluetooth cihazı seç"])
        self.rows(1)
        self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const d = document.querySelector("dialog.vl-chooser");
            const look = () => { const b = d.querySelector("button[data-pick]"); return b && !b.disabled; };
            if (look()) done();
            else new MutationObserver((_, o) => { if (look()) { o.disconnect(); done(); } })
              .observe(d, { childList: true, subtree: true, attributes: true });
        """)
        # A listing that leaves the device in its place keeps it armed.
        self.assertEqual(self.rows(1, since=1), [["Alt", False]])
        # A stronger device comes in above: both places show another device than before.
        self.send({"op": "device", "address": "AA:00:00:00:00:02", "name": "Üst", "rssi": -40, "uuids": [BATTERY]})
        self.assertEqual(self.rows(2), [["Üst", True], ["Alt", True]])
        self.app.driver.execute_script('document.querySelector("dialog.vl-chooser > button").click();')
        self.assertEqual(self.result("ble"), {"ok": None})


if __name__ == "__main__":
    unittest.main()
