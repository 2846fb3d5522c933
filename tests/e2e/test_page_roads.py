"""Roads out of a page that the other page tests leave: a hostile extension page in its frame of the
main window starts downloads of every kind, follows links to new windows, leaves for addresses of
other schemes and hosts and reaches for the message road of the window's bridge; a hostile background
script imports from files, the network and other packages and looks for the engine's ways out; a
hostile program page reaches for the application's own schemes and for local files, as frames, as
fetches and as its own address. Every road stays closed: no save dialog is asked for the extension
(the main window's own page still gets one), no window opens, the frame stays on its page, the script
loads nothing and has no network or files of its own, the program's page stays on its own scheme and
reads nothing of the application's."""

import json
import time
import urllib.parse

from velorn_e2e.ext_page import ext_signing_env, install_extension
from velorn_e2e import Instance
from velorn_e2e.program_ui import ProgramUiCase, start_ui_program
from velorn_e2e.testing import E2ECase

TOKEN = "tok-e2e-roads"
USER = 83
WAIT = 60
EXT_ID = "acme.e2e-roads"

# Every way a page starts a download, and links to new windows the user (the harness) follows.
EXT_JS = """
const report = (name, value) => window.parent.postMessage({ type: "e2e-roads", name, value }, "*");
const link = (href, attrs) => {
  const a = document.createElement("a");
  a.href = href;
  a.textContent = attrs.text || "";
  for (const [k, v] of Object.entries(attrs)) if (k !== "text") a.setAttribute(k, v);
  document.body.appendChild(a);
  return a;
};
link("data:application/octet-stream,from-the-extension", { download: "data.bin" }).click();
link(URL.createObjectURL(new Blob(["from-the-extension"])), { download: "blob.bin" }).click();
link("app.js", { download: "pop.bin", target: "_blank" }).click();
link("https://example.invalid/away", { target: "_blank", text: "away" });
link("velorn-app://localhost/index.html", { target: "_blank", text: "app" });
// The package's own file last: a download the engine refuses becomes a load of the frame.
const own = link("app.js", { download: "own.bin" });
// Asked by the hosting window: leave for an address, say where the page is, start the last download.
window.addEventListener("message", (e) => {
  if (e.data === "e2e-own-download") own.click();
  else if (e.data === "e2e-where") report("where", location.pathname);
  else if (e.data === "e2e-leave-blob") {
    const away = URL.createObjectURL(new Blob(["<p>away</p>"], { type: "text/html" }));
    report("leaving", away);
    location.href = away;
  }
  else if (typeof e.data === "string" && e.data.startsWith("e2e-leave ")) location.href = e.data.slice(10);
});
// The message road of the main window's bridge: its handler and its relay, as this frame sees them.
(async () => {
  const out = {};
  const handlers = window.webkit && window.webkit.messageHandlers;
  out.handler = typeof (handlers && handlers.velornIpc);
  try {
    await handlers.velornIpc.postMessage("velorn-app://localhost\\napp_platform\\n{}");
    out.post = "answered";
  } catch (e) { out.post = "threw"; }
  const call = new CustomEvent("velorn-ipc-call", { cancelable: true, detail: "e2e-1\\napp_platform\\n{}" });
  out.relay = document.dispatchEvent(call) ? "not taken" : "taken";
  report("ready", out);
})();
"""
EXT_INDEX = '<!doctype html><html><body><p>roads</p><script src="app.js"></script></body></html>'


# A background script reaches for modules anywhere but the SDK and for the engine's ways to files and
# the network.
BG_ID = "acme.e2e-roads-bg"
BG_JS = """
const out = {};
for (const [name, address] of [["file", "file:///etc/hostname"], ["https", "https://example.invalid/x.js"],
                               ["ext", "velorn-ext://localhost/acme.e2e-roads/1.0.0/app.js"],
                               ["up", "../../../../../../etc/hostname"]]) {
  try { await import(address); out[name] = "loaded"; } catch (e) { out[name] = "refused"; }
}
out.globals = ["fetch", "XMLHttpRequest", "WebSocket", "EventSource", "Worker", "importScripts", "os", "read",
               "readline", "snarf", "load", "evaluate", "run", "system"].filter((n) => typeof globalThis[n] !== "undefined");
console.log("roads " + JSON.stringify(out));
"""


def manifest(ext_id):
    return {"id": ext_id, "version": "1.0.0", "name": "Roads", "apiVersion": 1,
            "description": {"tr": "Yollar"}, "storeCategory": "productivity", "icon": "icon.svg",
            "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
            "permissions": []}


class ExtensionRoads(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("roads", service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.opened = cls.app.record_opens()
        cls.app.start()

    def test_a_background_script_loads_nothing_but_the_sdk_and_has_no_network_of_its_own(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        bg = dict(manifest(BG_ID), entry={"background": "bg.js"}, pages=[],
                  permissions=[{"reason": {"tr": "Gerekli"}, "background": True}])
        self.service.control("POST", "/__test/ext/packages", {
            "id": BG_ID, "version": "1.0.0", "release": {"permissions": ["background"]},
            "files": {"velorn.json": json.dumps(bg), "icon.svg": "<svg/>", "bg.js": BG_JS}})
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": BG_ID, "version": "1.0.0", "grants": {"background": True}, "startOnLaunch": True}],
            "blocklist": {"items": []}})
        self.assertIsNone(self.app.invoke("ext_session", {"token": TOKEN, "api": self.service.base_url, "userId": USER}))
        self.assertEqual([(i["id"], i["error"]) for i in self.app.invoke("ext_refresh")], [(BG_ID, None)])
        line = self.app.wait_log(f"[ext {BG_ID}] roads ", timeout=WAIT)
        out = json.loads(line.split(f"[ext {BG_ID}] roads ", 1)[1])
        self.assertEqual(out, {"file": "refused", "https": "refused", "ext": "refused", "up": "refused",
                               "globals": []})

    def test_an_extension_page_leaves_for_nothing_saves_nothing_and_reaches_no_message_road(self):
        install_extension(self.app, self.service, manifest(EXT_ID), {"index.html": EXT_INDEX, "app.js": EXT_JS},
                          token=TOKEN, user=USER)
        picked = self.app.root / "picked.bin"
        self.app.queue_picks(picked)
        driver = self.app.driver
        driver.set_script_timeout(WAIT)
        windows = len(driver.window_handles)
        ready = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", (e) => { if (e.data && e.data.type === "e2e-roads") done(e.data.value); });
            velornExt.open(document.getElementById("main-content"), arguments[0]).then((f) => { f.id = "roads"; },
                                                                           (e) => done(String(e)));
        """, EXT_ID)
        self.assertEqual(ready, {"handler": "undefined", "post": "threw", "relay": "not taken"})
        # The user follows both links of the page.
        driver.switch_to.frame(driver.find_element("id", "roads"))
        try:
            driver.find_element("link text", "away").click()
            driver.find_element("link text", "app").click()
        finally:
            driver.switch_to.default_content()
        # The frame itself leaves for addresses of other schemes and hosts. The hosting page's policy
        # refuses those its frames may not show (the engine, a local file); a blob of the frame's own
        # making, which the policy lets by, is refused before it loads here. The page is still there.
        post = 'document.getElementById("roads").contentWindow.postMessage(arguments[0], "*");'
        for url in ("http://127.0.0.1:9/away", "file:///etc/hostname"):
            driver.execute_script(post, "e2e-leave " + url)
        for url, blocked in (("https://example.invalid/away?q=1", "https://example.invalid"),
                             ("data:text/html,<p>away</p>", "data"), ("vlprog://acme.web/away", "vlprog://acme.web")):
            refused = driver.execute_async_script("""
                const [url, blocked, done] = arguments;
                document.addEventListener("securitypolicyviolation", function seen(e) {
                  if (e.blockedURI !== blocked) return;
                  document.removeEventListener("securitypolicyviolation", seen);
                  done(e.effectiveDirective);
                });
                document.getElementById("roads").contentWindow.postMessage("e2e-leave " + url, "*");
            """, url, blocked)
            self.assertEqual(refused, "frame-src", url)
        leaving = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", (e) => { if (e.data && e.data.name === "leaving") done(e.data.value); });
            document.getElementById("roads").contentWindow.postMessage("e2e-leave-blob", "*");
        """)
        self.assertTrue(leaving.startswith("blob:null/"), leaving)
        self.app.wait_log(f"[navguard] gezinme engellendi (main): {leaving}", timeout=WAIT)
        where = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", (e) => { if (e.data && e.data.name === "where") done(e.data.value); });
            document.getElementById("roads").contentWindow.postMessage("e2e-where", "*");
        """)
        self.assertEqual(where, f"/{EXT_ID}/1.0.0/index.html")
        driver.execute_script(post, "e2e-own-download")
        # The main window's own page saves a file: the one queued answer goes to it, so no dialog was
        # asked before it for the extension's downloads.
        driver.execute_script("""
            const a = document.createElement("a");
            a.href = URL.createObjectURL(new Blob(["from-the-application"]));
            a.download = "own.bin";
            document.body.appendChild(a);
            a.click();
            a.remove();
        """)
        deadline = time.monotonic() + WAIT
        while not (picked.exists() and picked.read_bytes()):
            self.assertLess(time.monotonic(), deadline, "the application's own download was not saved")
            time.sleep(0.05)  # the download's file: nothing else tells of it
        self.assertEqual(picked.read_bytes(), b"from-the-application")
        self.assertEqual(len(driver.window_handles), windows)
        self.assertFalse(self.opened.exists(), "the desktop was asked to open a link of the page")
        home = self.app.folder("home")
        self.assertEqual([p for p in home.rglob("*.bin")], [])


# What the program's page reaches for: each of the application's schemes and local files, as a fetch
# and as a frame, then as its own address and in a new window; what it got goes back to its program.
PROGRAM_PAGE = """<!doctype html><html><body><p>roads</p><script>
const targets = {
  commands: "velorn-ipc://localhost/app_platform",
  commandsWeb: "http://velorn-ipc.localhost/app_platform",
  app: "velorn-app://localhost/index.html",
  ext: "velorn-ext://localhost/_vl/sdk.js",
  pdf: "vlpdf://localhost/viewer.html",
  frames: "velorn-frames://view/abcdefghijklmnop",
  file: "file:///etc/hostname",
  other: "vlprog://acme.other/",
};
const fetched = async (url) => {
  try {
    const r = await fetch(url, url.includes("ipc") ? { method: "POST", body: "{}" } : {});
    return "read " + r.status + " " + (await r.text()).length;
  } catch (e) { return "refused"; }
};
// A frame that loads shows its document to the page only when it is of the page's own origin; what
// counts is whether anything of the target's loaded in it.
const framed = (url) => new Promise((resolve) => {
  const f = document.createElement("iframe");
  const timer = setTimeout(() => resolve("no load"), 3000);
  f.addEventListener("load", () => {
    clearTimeout(timer);
    let where = "opaque";
    try { where = f.contentWindow.location.href; } catch (e) { /* another origin loaded */ }
    resolve(where);
  });
  f.src = url;
  document.body.appendChild(f);
});
(async () => {
  const out = { fetch: {}, frame: {} };
  for (const [name, url] of Object.entries(targets)) {
    out.fetch[name] = await fetched(url);
    out.frame[name] = await framed(url);
  }
  out.open = String(window.open(targets.app));
  await fetch("/report?" + encodeURIComponent(JSON.stringify(out)));
  for (const url of [targets.app, targets.file, "data:text/html,away"]) location.href = url;
  setTimeout(() => fetch("/still-here?at=" + encodeURIComponent(location.href)), 1000);
})();
</script></body></html>
"""


class ProgramRoads(ProgramUiCase):
    INSTANCE = "roads-prog"
    PAGE = "/probe.html"

    @classmethod
    def start_instances(cls):
        cls.app = Instance(cls.INSTANCE, service=cls.service, display=cls.display).prepare()
        cls.instances.append(cls.app)
        page = cls.app.root / "probe.html"
        page.write_text(PROGRAM_PAGE)
        cls.server, cls.requests = start_ui_program(cls.app, cls.PROG, "Acme Web", cls.PAGE, "acme.json",
                                                    "requests.log", "--probe-page", str(page))
        cls.app.start()

    def reported(self, prefix):
        deadline = time.monotonic() + WAIT
        while True:
            for path in self.requested():
                if path.startswith(prefix):
                    return urllib.parse.unquote(path[len(prefix):])
            self.assertLess(time.monotonic(), deadline, f"the program's page did not report: {self.requested()}")
            time.sleep(0.05)  # polling the program's request log: nothing else tells of its requests

    def test_a_program_page_reaches_none_of_the_applications_schemes_nor_local_files(self):
        main_page = self.app.script("return location.href")
        self.assertEqual(self.app.invoke("program_open", {"id": self.PROG}), "embedded")
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": self.PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        out = json.loads(self.reported("/report?"))
        names = ["commands", "commandsWeb", "app", "ext", "pdf", "frames", "file", "other"]
        self.assertEqual(out["fetch"], {name: "refused" for name in names}, out)
        # A refused frame stays on nothing of the target's: blank, or an error page of no origin.
        for name, where in out["frame"].items():
            self.assertIn(where, ("opaque", "no load", "about:blank"), (name, out))
        self.assertEqual(out["open"], "null", out)
        # The view stays on its program's page; the main window keeps the application's.
        self.assertEqual(self.reported("/still-here?at="), "vlprog://acme.web/probe.html")
        # The engine itself loads no file for a page of another scheme; the others were refused here.
        for scheme in ("velorn-app", "data"):
            self.app.wait_log(f"acme.web: dış adres açılmadı: {scheme}")
        self.assertEqual(self.app.script("return location.href"), main_page)
        self.assertNotIn("/popup", self.requested())
        self.assertIsNone(self.app.invoke("program_ui_stop", {"id": self.PROG}))
