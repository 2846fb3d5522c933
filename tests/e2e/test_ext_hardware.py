"""An extension page drives real devices through the application: a serial port that is one end of a
pty pair (socat), listed through the automation-only port list, picked in the shell page's chooser
with a click, opened, written and read from the other end, and unplugged by ending socat."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

EXT_ID = "acme.e2e-serial"
TOKEN = "tok-e2e-serial"
USER = 53

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Serial", "apiVersion": 1,
    "description": {"tr": "Seri port"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
    "permissions": [{"reason": {"tr": "Gerekli"}, "serial": True}],
}

# Calls go to the bridge under a tag; what the port sends and its close are reported as they come.
APP_JS = """
const report = (name, value) => window.parent.postMessage({ type: "e2e-serial", name, value }, "*");
let received = "";
window.addEventListener("message", async (e) => {
  if (!e.data || e.data.type !== "e2e-request") return;
  const { tag, method, args } = e.data;
  try {
    let value;
    if (method === "watch") {
      velorn.serial.onData(args.id, (bytes) => { received += new TextDecoder().decode(bytes); report("data", received); });
      velorn.serial.onClose(args.id, (reason) => report("closed", reason));
      value = true;
    } else if (method === "write") {
      value = await velorn.serial.write(args.id, new TextEncoder().encode(args.text));
    } else {
      value = await velorn.call(method, args);
    }
    report(tag, { ok: value === undefined ? null : value });
  } catch (err) {
    report(tag, { code: err.code, message: err.message });
  }
});
report("ready", true);
"""

INDEX = '<!doctype html><html><body><p>serial</p><script src="app.js"></script></body></html>'


class SerialPty:
    """A pty pair made by socat: `device` is the end the application opens, `peer` the test's."""

    def __init__(self, folder):
        self.device = Path(folder) / "ttyVL0"
        self.peer = Path(folder) / "ttyVL0-peer"
        self.proc = subprocess.Popen(
            ["socat", "-d", "-d", f"pty,raw,echo=0,link={self.device}", f"pty,raw,echo=0,link={self.peer}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # socat says so on its error output once both ends and their links exist.
        while True:
            line = self.proc.stderr.readline()
            if not line:
                raise RuntimeError("socat ended before its ptys were ready")
            if "starting data transfer loop" in line:
                break
        self.fd = os.open(self.peer, os.O_RDWR | os.O_NOCTTY)

    def read_until(self, wanted, timeout=20):
        got = b""
        deadline = time.monotonic() + timeout
        while not got.endswith(wanted):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            readable, _, _ = select.select([self.fd], [], [], left)
            if readable:
                got += os.read(self.fd, 4096)
        return got

    def unplug(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)

    def close(self):
        self.unplug()
        try:
            os.close(self.fd)
        except OSError:
            pass
        self.proc.stderr.close()


@unittest.skipIf(shutil.which("socat") is None, "socat is not installed (scripts/deps/hw.list)")
class ExtSerial(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.ports = tempfile.mkdtemp(prefix="velorn-e2e-serial-")
        key = cls.service.control("GET", "/__test/ext/key")
        cls.app = Instance("serial", service=cls.service, display=cls.display,
                           env={"VELORN_EXT_SIGNING_KEY_ID": key["keyId"], "VELORN_EXT_SIGNING_KEY": key["publicKey"],
                                "VELORN_AUTOMATION_SERIAL_PORTS": str(Path(cls.ports) / "ttyVL0")})
        cls.instances.append(cls.app)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.ports, ignore_errors=True)

    def open_page(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        self.service.control("POST", "/__test/ext/packages", {
            "id": EXT_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX,
                      "app.js": APP_JS},
            "release": {"permissions": ["serial"]},
        })
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"serial": True}}],
            "blocklist": {"items": []},
        })
        self.assertIsNone(self.app.invoke("ext_session", {"token": TOKEN, "api": self.service.base_url,
                                                          "userId": USER}))
        self.app.invoke("ext_refresh")
        self.app.driver.set_script_timeout(30)
        ready = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.__serial = {};
            window.addEventListener("message", (e) => {
              if (!e.data || e.data.type !== "e2e-serial") return;
              window.__serial[e.data.name] = e.data.value;
              if (e.data.name === "ready") done(true);
            });
            velornExt.open(document.body, arguments[0]).then((f) => { window.__serialFrame = f; },
                                                             (e) => done(String(e)));
        """, EXT_ID)
        self.assertIs(ready, True)

    def request(self, method, args, tag):
        self.app.driver.execute_script("""
            window.__serialFrame.contentWindow.postMessage({ type: "e2e-request", method: arguments[0],
                                                             args: arguments[1], tag: arguments[2] }, "*");
        """, method, args, tag)

    def reported(self, name, until=None):
        """What the page reported under `name`, once it has (and `until` holds for it)."""
        return self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const [name, until] = [arguments[0], arguments[1]];
            const look = () => {
              const r = window.__serial[name];
              if (r !== undefined && (until === null || r === until)) done(r); else setTimeout(look, 20);
            };
            look();
        """, name, until)

    def call(self, method, args, tag):
        self.request(method, args, tag)
        return self.reported(tag)

    def test_open_write_read_and_unplug_a_real_port(self):
        pty = SerialPty(self.ports)
        self.addCleanup(pty.close)
        self.open_page()
        self.request("serial.request", {"filters": []}, "picked")
        # The user picks the port in the shell page's chooser, with the pointer.
        wait = WebDriverWait(self.app.driver, 30)
        row = wait.until(EC.element_to_be_clickable(
            (By.XPATH, "//dialog[contains(@class, 'vl-chooser')]//button[@data-pick][contains(., 'ttyVL0')]")))
        self.assertIn(str(pty.device), row.text)
        row.click()
        picked = self.reported("picked")
        port = picked.get("ok", {}).get("id")
        self.assertIsInstance(port, str, picked)

        self.assertEqual(self.call("serial.open", {"id": port, "options": {"baudRate": 115200}}, "open"), {"ok": None})
        self.assertEqual(self.call("watch", {"id": port}, "watch"), {"ok": True})
        # The page's bytes reach the other end whole, and the other end's reach the page.
        self.assertEqual(self.call("write", {"id": port, "text": "merhaba\n"}, "write"), {"ok": {"bytesWritten": 8}})
        self.assertEqual(pty.read_until(b"merhaba\n"), b"merhaba\n")
        os.write(pty.fd, b"d\xc3\xbcnya\n")
        self.assertEqual(self.reported("data", "dünya\n"), "dünya\n")
        # A second open of the same port is refused while it is open.
        self.assertEqual(self.call("serial.open", {"id": port, "options": {"baudRate": 115200}}, "again"),
                         {"code": "already_open", "message": "Port zaten açık"})

        # Unplugged: the page hears the close with its reason, and the port is no longer open.
        mark = self.app.event_mark()
        pty.unplug()
        self.assertEqual(self.reported("closed"), "disconnected")
        self.app.wait_event("ext:hw-changed", since=mark, timeout=30)
        self.assertEqual(self.call("write", {"id": port, "text": "x"}, "after"),
                         {"code": "not_open", "message": "Port açık değil; önce open()"})


if __name__ == "__main__":
    unittest.main()
