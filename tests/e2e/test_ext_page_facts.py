"""What the shell page tells the back end of an extension's frame, beside its calls: whether the frame is
shown, and whether a call follows the user's own click in it; and what it answers itself: the wake lock
and the location. The extension is the companion of an installed program whose bridge (a fake program on
a Unix socket) has a write method; the instance's buses carry a screen saver and a GeoClue2 of the
test's own."""

import json
import os
import shutil
import subprocess
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.desktop_bus import DesktopBus
from velorn_e2e.ext_page import ext_signing_env
from velorn_e2e.testing import E2ECase

EXT_ID = "acme.e2e-facts"
PROG = "acme.facts"
TOKEN = "tok-e2e-facts"
USER = 52
FAKE = Path(__file__).resolve().parent.parent / "programs" / "bridge" / "fake_bridge.py"
BRIDGE = {"source": "service", "protocol": "jsonl-v1", "transport": "unix", "path": "runtime:facts.sock",
          "methods": [{"name": "list", "readOnly": True}, {"name": "put", "readOnly": False}]}

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Facts", "apiVersion": 1,
    "description": {"tr": "Olgular"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
    "companionOf": PROG,
    "permissions": [{"reason": {"tr": "Gerekli"}, "browser": "open"},
                    {"reason": {"tr": "Gerekli"}, "programs": "companion"},
                    {"reason": {"tr": "Gerekli"}, "wakeLock": True},
                    {"reason": {"tr": "Gerekli"}, "location": "approximate"}],
}

# The page writes through its program once by itself as it loads, and twice in a row on each click of its
# button.
APP_JS = """
const send = (type, out) => window.parent.postMessage({ type, out }, "*");
const attempt = async (run) => {
  try { return { ok: await run() }; } catch (e) { return { code: e.code, message: e.message }; }
};
window.vlTry = attempt;
(async () => send("e2e-scripted", await attempt(() => velorn.programs.call("put", { n: 1 }))))();
let clicks = 0;
document.getElementById("put").addEventListener("click", async () => {
  const n = ++clicks;
  const first = await attempt(() => velorn.programs.call("put", { n: 2, click: n }));
  const second = await attempt(() => velorn.programs.call("put", { n: 3, click: n }));
  send("e2e-clicked-" + n, [first, second]);
});
"""

INDEX = ('<!doctype html><html><body style="margin:0"><button id="put" style="width:200px;height:80px">yaz</button>'
         '<script src="app.js"></script></body></html>')

WAIT_MESSAGE = """
    const done = arguments[arguments.length - 1];
    const want = arguments[0];
    const seen = (window.__facts || []).find((d) => d.type === want);
    if (seen) done(seen.out);
    else window.addEventListener("message", (e) => { if (e.data && e.data.type === want) done(e.data.out); });
"""


class ExtPageFacts(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.bus = DesktopBus(latitude=41.0123, longitude=28.9784, accuracy=25.0).start()
        cls.app = Instance("facts", service=cls.service, display=cls.display, own_bus=False,
                           env={**ext_signing_env(cls.service),
                                **cls.bus.env()})
        cls.instances.append(cls.app)
        cls.app.prepare()
        folder = cls.app.root / "apps" / PROG
        folder.mkdir(parents=True)
        shutil.copy(os.path.realpath("/usr/bin/python3"), folder / "python")
        shutil.copy(FAKE, folder / "fake_bridge.py")
        apps = cls.app.folder("data") / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / f"{PROG}.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Facts\nExec={folder / 'python'}\nPath={folder}\n")
        programs = cls.app.data_dir / "programs"
        programs.mkdir(parents=True, exist_ok=True)
        record = {"id": PROG, "version": "1.0", "platform": "linux-appimage", "installedAt": 1, "name": "Facts",
                  "launch": {"os": "linux", "desktopId": f"{PROG}.desktop"}, "bridge": BRIDGE,
                  "widget": {"kind": "extension", "extensionId": EXT_ID, "widgetId": "main"}}
        (programs / "installed.json").write_text(json.dumps({"programs": {PROG: record}}))
        run = cls.app.folder("runtime") / "velorn" / "run"
        run.mkdir(parents=True)
        os.chmod(run.parent, 0o700)
        os.chmod(run, 0o700)
        cls.lines = cls.app.root / "bridge.log"
        cls.program = subprocess.Popen(
            [str(folder / "python"), "fake_bridge.py", "--unix", str(run / "facts.sock"), "--log", str(cls.lines)],
            cwd=folder, stdout=subprocess.PIPE)
        cls.program.stdout.readline()  # listening
        cls.app.start()
        cls.service.add_users({"token": TOKEN, "userId": USER})
        cls.service.control("POST", "/__test/ext/packages", {
            "id": EXT_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX, "app.js": APP_JS},
            "release": {"permissions": ["browser.open", "programs.companion", "wakeLock", "location.approximate"]},
        })
        cls.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0",
                          "grants": {"browser.open": True, "programs.companion": True, "wakeLock": True,
                                     "location.approximate": True}}],
            "blocklist": {"items": []},
        })
        cls.app.invoke("ext_session", {"token": TOKEN, "api": cls.service.base_url, "userId": USER})
        installs = cls.app.invoke("ext_refresh")
        assert [(i["id"], i["error"]) for i in installs] == [(EXT_ID, None)], installs

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if getattr(cls, "program", None):
                cls.program.kill()
                cls.program.wait(timeout=10)
            if getattr(cls, "bus", None):
                cls.bus.stop()

    def open_frame(self):
        """Opens the extension's page in a frame of the main window; answers its scripted call's outcome."""
        driver = self.app.driver
        driver.set_script_timeout(30)
        driver.execute_script("""
            document.querySelectorAll("iframe").forEach((f) => f.remove());
            window.__facts = [];
            if (!window.__factsHeard) {
              window.__factsHeard = true;
              window.addEventListener("message", (e) => {
                if (e.data && typeof e.data.type === "string" && e.data.type.startsWith("e2e-")) window.__facts.push(e.data);
              });
            }
            velornExt.open(document.getElementById("main-content"), arguments[0]).then((f) => { f.id = "facts"; });
        """, EXT_ID)
        return driver.execute_async_script(WAIT_MESSAGE, "e2e-scripted")

    def wait_visible(self, want):
        return self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const f = document.getElementById("facts");
            const check = () => { if (f.dataset.visible === arguments[0]) { done(true); return true; } return false; };
            if (!check()) new MutationObserver((_, o) => { if (check()) o.disconnect(); }).observe(f, { attributes: true });
        """, want)

    def call_in_frame(self, method, args):
        driver = self.app.driver
        driver.switch_to.frame(driver.find_element("id", "facts"))
        try:
            return driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                window.vlTry(() => velorn.call(arguments[0], arguments[1])).then(done);
            """, method, args)
        finally:
            driver.switch_to.default_content()

    def test_a_hidden_frame_is_refused_what_needs_a_shown_page(self):
        self.open_frame()
        self.assertTrue(self.wait_visible("1"))
        open_link = ("browser.open", {"url": "http://a.example.org"})
        # Shown: the page check passes and the method itself refuses the address.
        self.assertEqual(self.call_in_frame(*open_link), {"code": "bad_request", "message": "yalnız https bağlantıları açılır"})
        hidden = {"code": "ui_only", "message": "Bu yöntem yalnız uygulama sayfası görünürken çağrılır"}
        for hide, show in (('f.style.display = "none"', 'f.style.display = ""'),
                           ('f.style.cssText = "position:absolute;top:-5000px"', 'f.style.cssText = ""'),
                           # Touching the window's lower edge from below: in the viewport with no area.
                           ('f.style.cssText = "position:fixed;left:0;top:100vh"', 'f.style.cssText = ""')):
            self.app.driver.execute_script('const f = document.getElementById("facts");' + hide)
            self.assertTrue(self.wait_visible("0"))
            self.assertEqual(self.call_in_frame(*open_link), hidden, hide)
            self.app.driver.execute_script('const f = document.getElementById("facts");' + show)
            self.assertTrue(self.wait_visible("1"))
            self.assertEqual(self.call_in_frame(*open_link)["code"], "bad_request", show)

    def set_frame_style(self, css):
        self.app.driver.execute_script('document.getElementById("facts").style.cssText = arguments[0];', css)

    def test_the_wake_lock_holds_the_screen_while_the_frame_is_shown(self):
        self.open_frame()
        self.assertTrue(self.wait_visible("1"))
        # The bus is the class's: earlier tests' calls come first.
        earlier = self.bus.wait_screen_saver("Inhibit", 0)
        n = earlier.count("Inhibit")
        self.assertEqual(self.call_in_frame("wakeLock.request", None), {"ok": {"active": True, "mode": "web"}})
        self.bus.wait_screen_saver("Inhibit", n + 1)
        # Hidden, the frame loses its lock, and cannot take one.
        self.set_frame_style("display:none")
        self.assertTrue(self.wait_visible("0"))
        self.bus.wait_screen_saver("UnInhibit", n + 1)
        self.assertEqual(self.call_in_frame("wakeLock.request", None),
                         {"code": "ui_only", "message": "Bu yöntem yalnız uygulama sayfası görünürken çağrılır"})
        self.set_frame_style("")
        self.assertTrue(self.wait_visible("1"))
        self.assertEqual(self.call_in_frame("wakeLock.request", None)["ok"]["mode"], "web")
        self.bus.wait_screen_saver("Inhibit", n + 2)
        self.assertEqual(self.call_in_frame("wakeLock.release", None), {"ok": None})
        calls = self.bus.wait_screen_saver("UnInhibit", n + 2)
        self.assertEqual(calls[len(earlier):], ["Inhibit", "UnInhibit", "Inhibit", "UnInhibit"])

    def test_a_wake_lock_taken_as_its_frame_closes_is_given_back(self):
        self.open_frame()
        self.assertTrue(self.wait_visible("1"))
        n = self.bus.wait_screen_saver("Inhibit", 0).count("Inhibit")
        driver = self.app.driver
        driver.switch_to.frame(driver.find_element("id", "facts"))
        try:
            # Both calls leave before the first is answered: the frame is gone when the lock arrives. They
            # leave after this script has returned, or the frame could go while the driver still runs it.
            driver.execute_script('setTimeout(() => { velorn.call("wakeLock.request", null).catch(() => {}); '
                                  'velorn.call("ui.close", null); }, 0);')
        finally:
            driver.switch_to.default_content()
        # A lock kept for the gone frame would also hold the next frame's, past its release.
        self.open_frame()
        self.assertTrue(self.wait_visible("1"))
        self.assertEqual(self.call_in_frame("wakeLock.request", None)["ok"]["active"], True)
        self.bus.wait_screen_saver("Inhibit", n + 1)
        self.assertEqual(self.call_in_frame("wakeLock.release", None), {"ok": None})
        calls = self.bus.wait_screen_saver("UnInhibit", self.bus.wait_screen_saver("Inhibit", 0).count("Inhibit"))
        self.assertEqual(calls.count("Inhibit"), calls.count("UnInhibit"), calls)

    def test_a_lock_let_go_before_the_screen_saver_answers_is_given_back(self):
        # The screen saver takes its time over each inhibition: the frame's lock goes while the first
        # answer is still on its way, and the cookie it brings must still be given back.
        driver = self.app.driver
        let_go = {
            "released": lambda: self.assertEqual(self.call_in_frame("wakeLock.release", None), {"ok": None}),
            "hidden": lambda: (self.set_frame_style("display:none"), self.assertTrue(self.wait_visible("0"))),
            "closed": lambda: driver.execute_script('document.getElementById("facts").remove();'),
        }
        self.bus.answer_inhibit_after(0.5)
        try:
            for how, go in let_go.items():
                with self.subTest(how):
                    self.open_frame()
                    self.assertTrue(self.wait_visible("1"))
                    n = self.bus.wait_screen_saver("Inhibit", 0).count("Inhibit")
                    self.assertEqual(self.call_in_frame("wakeLock.request", None), {"ok": {"active": True, "mode": "web"}})
                    self.bus.wait_screen_saver("Inhibit", n + 1)
                    go()
                    self.assertEqual(self.bus.screen_saver_held(timeout=30), [], how)
        finally:
            self.bus.answer_inhibit_after(0)

    def test_the_location_comes_rounded_to_an_approximate_grant(self):
        self.open_frame()
        self.assertTrue(self.wait_visible("1"))
        got = self.call_in_frame("location.get", {"timeout": 20000})
        self.assertIn("ok", got, got)
        place = got["ok"]
        self.assertEqual((place["latitude"], place["longitude"], place["approximate"]), (41.0, 29.0, True), place)
        self.assertGreaterEqual(place["accuracy"], 11000)
        self.assertIsInstance(place["timestamp"], (int, float))
        self.set_frame_style("display:none")
        self.assertTrue(self.wait_visible("0"))
        self.assertEqual(self.call_in_frame("location.get", {})["code"], "ui_only")

    def test_a_write_through_the_program_needs_a_click_in_the_frame(self):
        from selenium.webdriver.common.action_chains import ActionChains
        scripted = self.open_frame()
        self.assertEqual(scripted.get("code"), "gesture_required", scripted)
        driver = self.app.driver
        frame = driver.find_element("id", "facts")
        # One click allows one write: the second, made while the engine still counts the click as
        # active, needs a click of its own.
        for n in (1, 2):
            driver.switch_to.frame(frame)
            try:
                driver.find_element("id", "put").click()
            finally:
                driver.switch_to.default_content()
            first, second = driver.execute_async_script(WAIT_MESSAGE, f"e2e-clicked-{n}")
            self.assertEqual(first.get("ok", {}).get("method"), "put", first)
            self.assertEqual(first["ok"]["params"], {"n": 2, "click": n})
            self.assertEqual(second.get("code"), "gesture_required", second)
        # A click in the page around the frame is no gesture of the frame's, even when the pointer then
        # rests on the frame and the frame takes the focus itself.
        driver.find_element("tag name", "h1").click()
        ActionChains(driver).move_to_element(frame).perform()
        driver.switch_to.frame(frame)
        try:
            after = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                window.focus();
                window.vlTry(() => velorn.programs.call("put", { n: 3 })).then(done);
            """)
        finally:
            driver.switch_to.default_content()
        self.assertEqual(after.get("code"), "gesture_required", after)
