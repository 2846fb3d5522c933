"""An installed extension's page in a frame of the main window: served by the velorn-ext scheme,
handed its MessagePort by the shell page, and calling bridge methods through ext_call."""

import json
import time

from selenium.webdriver.common.by import By

from velorn_e2e import CommandError, Instance
from velorn_e2e.ext_page import ext_signing_env
from velorn_e2e.testing import E2ECase

EXT_ID = "acme.e2e-frame"
TOKEN = "tok-e2e-ext"
USER = 51

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Frame", "apiVersion": 1,
    "description": {"tr": "Çerçeve"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
    "permissions": [{"reason": {"tr": "Gerekli"}, "browser": "open"}],
}

# The page reports to the hosting window what its calls gave.
APP_JS = """
(async () => {
  const out = { sdk: typeof velorn };
  const attempt = async (name, run) => {
    try { out[name] = { ok: await run() }; } catch (e) { out[name] = { code: e.code, message: e.message }; }
  };
  await attempt("info", () => velorn.info());
  // A reserved member written by the page itself is dropped; the shell page names the frame.
  await attempt("browser", () => velorn.call("browser.open", { url: "http://a.example.org", __owner: "forged" }));
  await attempt("usb", () => velorn.call("usb.open", {}));
  await attempt("missing", () => velorn.call("no.such.method"));
  try {
    await fetch("velorn-ipc://localhost/app_platform", { method: "POST", body: "{}" });
    out.ipc = "reached";
  } catch (e) {
    out.ipc = "blocked";
  }
  window.parent.postMessage({ type: "e2e-result", out }, "*");
})();
"""

INDEX = '<!doctype html><html><body><p>frame</p><script src="app.js"></script></body></html>'


# The page tries the ways out of its frame and reports what each gave.
HOSTILE_JS = """
(async () => {
  const out = {};
  try { out.open = window.open("velorn-app://localhost/index.html") ? "opened" : "null"; } catch (e) { out.open = "threw"; }
  try { window.top.location.href = "velorn-app://localhost/index.html#away"; out.top = "assigned"; } catch (e) { out.top = "threw"; }
  const probe = '<script>fetch("velorn-ipc://localhost/app_platform", { method: "POST", body: "{}" })' +
    '.then(() => parent.postMessage("reached", "*"), () => parent.postMessage("blocked", "*"));<' + '/script>';
  const tryFrame = (attr, value) => new Promise((resolve) => {
    const f = document.createElement("iframe");
    const timer = setTimeout(() => resolve("no answer"), 3000);
    window.addEventListener("message", (e) => {
      if (e.source === f.contentWindow) { clearTimeout(timer); resolve(String(e.data)); }
    });
    f[attr] = value;
    document.body.appendChild(f);
  });
  out.srcdoc = await tryFrame("srcdoc", probe);
  out.data = await tryFrame("src", "data:text/html," + encodeURIComponent(probe));
  out.blob = await tryFrame("src", URL.createObjectURL(new Blob([probe], { type: "text/html" })));
  // Posing to the shell page as a frame it made, with a key of its own choosing.
  window.parent.postMessage({ type: "vl:ready", tok: "forged", key: "0123" }, "*");
  window.parent.postMessage({ type: "e2e-result", out }, "*");
})();
"""

# A page of one extension keeps a secret in its frame and in the engine's storage.
VICTIM_JS = """
try { localStorage.setItem("vl-secret", "of the victim"); } catch (e) { /* no storage for this frame */ }
window.vlSecret = "of the victim";
window.parent.postMessage({ type: "e2e-victim", secure: window.isSecureContext }, "*");
"""
VICTIM_INDEX = ('<!doctype html><html><body><p>victim</p><script src="app.js"></script>'
                '<script type="module" src="mod.js"></script></body></html>')
VICTIM_MODULE = 'window.parent.postMessage({ type: "e2e-module" }, "*");'

# A page of another extension reaches for the frames beside it and for the shared storage.
PRYING_JS = """
(async () => {
  const out = {};
  try { out.storage = localStorage.getItem("vl-secret"); } catch (e) { out.storage = "threw"; }
  const others = [];
  for (let i = 0; i < window.parent.frames.length; i++) {
    if (window.parent.frames[i] !== window) others.push(window.parent.frames[i]);
  }
  out.others = others.length;
  out.reads = others.map((w) => { try { return String(w.vlSecret); } catch (e) { return "threw"; } });
  out.calls = await Promise.all(others.map(async (w) => {
    try { return (await w.velorn.info()).id; } catch (e) { return "threw"; }
  }));
  // The other extension's files, by every way a page reads: a fetch, a worker's fetch, an import.
  const base = "velorn-ext://localhost/acme.e2e-victim/1.0.0/";
  const read = async (run) => { try { return "read " + (await run()); } catch (e) { return "refused"; } };
  out.fetch = await read(async () => (await fetch(base + "app.js")).text());
  out.worker = await read(() => new Promise((resolve, reject) => {
    const src = "fetch(" + JSON.stringify(base + "app.js") + ").then((r) => r.text())" +
      ".then((t) => postMessage(t.length), () => postMessage(null))";
    const w = new Worker(URL.createObjectURL(new Blob([src], { type: "text/javascript" })));
    w.onmessage = (e) => (e.data === null ? reject(new Error("refused")) : resolve(e.data));
    w.onerror = () => reject(new Error("no worker"));
  }));
  out.import = await read(async () => Object.keys(await import(base + "mod.js")).length);
  window.parent.postMessage({ type: "e2e-prying", out }, "*");
})();
"""

RT_ID = "acme.e2e-rt"
RT_MANIFEST = dict(MANIFEST, id=RT_ID, name="Oda",
                   permissions=[{"reason": {"tr": "Gerekli"}, "velorn.realtime": True}])
# The page joins a room by its code (the SDK then enters it over the hub) and reports what it hears.
RT_JS = """
(async () => {
  const out = { status: [] };
  const report = (type) => window.parent.postMessage({ type, out: JSON.parse(JSON.stringify(out)) }, "*");
  velorn.realtime.onStatus((s) => out.status.push(s));
  velorn.realtime.onMessage((m) => { out.message = m; report("e2e-rt-message"); });
  try { out.joined = await velorn.realtime.join(" ab12 "); } catch (e) { out.joinError = e.code + " " + e.message; }
  report("e2e-rt-joined");
})();
"""


def pdf_of(objs):
    """A PDF of the object bodies `objs` (object 1 is the catalogue), with its cross-reference table."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, body.encode())
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def page_tree_of_shared_nodes(depth):
    """A PDF whose page tree is `depth` levels of nodes that list one child twice: 2^depth pages."""
    objs = ["<< /Type /Catalog /Pages 3 0 R >>",
            "<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 200] >>" % (depth + 2)]
    for level in range(depth, 0, -1):
        n = 3 + depth - level  # the root is object 3, its child 4, ...
        child = n + 1 if level > 1 else 2
        objs.append("<< /Type /Pages /Kids [%d 0 R %d 0 R] /Count %d >>" % (child, child, 2 ** level))
    return pdf_of(objs)


def hostile_pdf(depth, side):
    """2^depth pages (a page tree of shared nodes), the one page they all name painting a grey image of
    side x side pixels whose zeros compress to almost nothing."""
    import zlib
    pixels = zlib.compressobj(9)
    row = bytes(side)
    packed = b"".join(pixels.compress(row) for _ in range(side)) + pixels.flush()
    content = b"q 200 0 0 200 0 0 cm /Im1 Do Q"
    objs = ["<< /Type /Catalog /Pages 3 0 R >>",
            "<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 200] /Contents %d 0 R "
            "/Resources << /XObject << /Im1 %d 0 R >> >> >>" % (depth + 2, depth + 3, depth + 4)]
    for level in range(depth, 0, -1):
        n = 3 + depth - level
        child = n + 1 if level > 1 else 2
        objs.append("<< /Type /Pages /Kids [%d 0 R %d 0 R] /Count %d >>" % (child, child, 2 ** level))
    streams = [b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content),
               b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
               b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n%s\nendstream"
               % (side, side, len(packed), packed)]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate([o.encode() for o in objs] + streams, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(offsets) + 1, xref)
    return bytes(out)


def pages_of_sizes(sizes):
    """A PDF of empty pages of the given (width, height) in points."""
    kids = " ".join("%d 0 R" % (3 + i) for i in range(len(sizes)))
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(sizes))]
    objs += ["<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] >>" % wh for wh in sizes]
    return pdf_of(objs)


class ExtFrames(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("ext", service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.app.start()

    def install(self):
        self.service.add_users({"token": TOKEN, "userId": USER})
        self.service.control("POST", "/__test/ext/packages", {
            "id": EXT_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX,
                      "app.js": APP_JS, "sayfa #1 100%.html": INDEX},
            "release": {"permissions": ["browser.open"]},
        })
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"browser.open": True}}],
            "blocklist": {"items": []},
        })
        self.assertIsNone(self.app.invoke("ext_session", {"token": TOKEN, "api": self.service.base_url,
                                                          "userId": USER}))
        installs = self.app.invoke("ext_refresh")
        self.assertEqual([(i["id"], i["error"]) for i in installs], [(EXT_ID, None)])

    def test_page_joins_a_room_and_hears_the_hub(self):
        self.install()
        self.service.control("POST", "/__test/ext/packages", {
            "id": RT_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(RT_MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX, "app.js": RT_JS},
            "release": {"permissions": ["velorn.realtime"]},
        })
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"browser.open": True}},
                         {"id": RT_ID, "version": "1.0.0", "grants": {"velorn.realtime": True}}],
        })
        self.app.invoke("ext_refresh")
        self.service.control("POST", "/__test/ext/x", {"path": "realtime/join", "method": "POST", "status": 200,
                                                       "body": json.dumps({"roomId": "r9", "code": "AB12"})})
        driver = self.app.driver
        driver.set_script_timeout(30)
        wait_for = """
            const done = arguments[arguments.length - 1];
            const want = arguments[0];
            const seen = (window.__rt || []).find((d) => d.type === want);
            if (seen) done(seen.out);
            else window.addEventListener("message", (e) => { if (e.data && e.data.type === want) done(e.data.out); });
        """
        driver.execute_script("""
            window.__rt = [];
            window.addEventListener("message", (e) => { if (e.data && e.data.type && e.data.type.startsWith("e2e-rt")) window.__rt.push(e.data); });
            velornExt.open(document.getElementById("main-content"), arguments[0]);
        """, RT_ID)
        joined = driver.execute_async_script(wait_for, "e2e-rt-joined")
        # The code went trimmed and in upper case; the page then entered the room over the hub.
        self.assertEqual(joined.get("joined"), {"roomId": "r9"}, joined)
        calls = [c for c in self.service.control("GET", "/__test/ext/x") if c["path"] == "realtime/join"]
        self.assertEqual(json.loads(calls[-1]["body"]), {"code": "AB12"})
        self.service.control("POST", "/__test/ext/hub/send", {
            "text": json.dumps({"type": 1, "target": "message", "arguments": [{"from": "ayşe", "data": 7}]}) + "\x1e"})
        heard = driver.execute_async_script(wait_for, "e2e-rt-message")
        self.assertEqual(heard["message"], {"from": "ayşe", "data": 7})
        self.assertIn({"connected": True}, heard["status"])

    def test_page_cannot_leave_its_frame(self):
        self.install()
        hostile_id = "acme.e2e-hostile"
        self.service.control("POST", "/__test/ext/packages", {
            "id": hostile_id, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(dict(MANIFEST, id=hostile_id, permissions=[])), "icon.svg": "<svg/>",
                      "index.html": INDEX, "app.js": HOSTILE_JS}})
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"browser.open": True}},
                         {"id": hostile_id, "version": "1.0.0"}]})
        self.app.invoke("ext_refresh")
        driver = self.app.driver
        driver.set_script_timeout(60)
        windows = len(driver.window_handles)
        start = driver.execute_script("return location.href")
        out = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", (e) => { if (e.data && e.data.type === "e2e-result") done(e.data.out); });
            velornExt.open(document.getElementById("main-content"), arguments[0]).catch((e) => done({ openError: String(e) }));
        """, hostile_id)
        self.assertEqual(out["open"], "null", out)
        for probe in ("srcdoc", "data", "blob"):
            self.assertNotEqual(out[probe], "reached", (probe, out))
        self.assertEqual(len(driver.window_handles), windows)
        self.assertEqual(driver.execute_script("return location.href"), start, out)

    def test_frames_of_two_extensions_cannot_reach_each_other(self):
        self.install()
        victim_id, prying_id = "acme.e2e-victim", "acme.e2e-prying"
        for ext_id, index, files in ((victim_id, VICTIM_INDEX, {"app.js": VICTIM_JS, "mod.js": VICTIM_MODULE}),
                                     (prying_id, INDEX, {"app.js": PRYING_JS})):
            manifest = dict(MANIFEST, id=ext_id, permissions=[], **({"workers": True} if ext_id == prying_id else {}))
            self.service.control("POST", "/__test/ext/packages", {
                "id": ext_id, "version": "1.0.0",
                "files": dict(files, **{"velorn.json": json.dumps(manifest),
                                        "icon.svg": "<svg/>", "index.html": index})})
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"browser.open": True}},
                         {"id": victim_id, "version": "1.0.0"}, {"id": prying_id, "version": "1.0.0"}]})
        self.app.invoke("ext_refresh")
        driver = self.app.driver
        driver.set_script_timeout(60)
        # The victim's classic and module scripts have run, in a secure context, before the other page
        # is opened.
        secure = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const want = new Set(["e2e-victim", "e2e-module"]);
            let secure = null;
            window.addEventListener("message", (e) => {
              if (e.data && e.data.type === "e2e-victim") secure = e.data.secure;
              if (e.data && want.delete(e.data.type) && !want.size) done(secure);
            });
            velornExt.open(document.getElementById("main-content"), arguments[0]);
        """, victim_id)
        self.assertIs(secure, True)
        out = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", (e) => { if (e.data && e.data.type === "e2e-prying") done(e.data.out); });
            velornExt.open(document.getElementById("main-content"), arguments[0]);
        """, prying_id)
        self.assertGreaterEqual(out["others"], 1, out)
        self.assertIn(out["storage"], (None, "threw"), out)
        self.assertEqual(set(out["reads"]), {"threw"}, out)
        self.assertEqual(set(out["calls"]), {"threw"}, out)
        for way in ("fetch", "worker", "import"):
            self.assertEqual(out[way], "refused", (way, out))
        # Nor may the application's own page read them.
        app_read = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch("velorn-ext://localhost/acme.e2e-victim/1.0.0/app.js").then((r) => r.text())
              .then((t) => done("read " + t.length), () => done("refused"));
        """)
        self.assertEqual(app_read, "refused")

    def test_frame_calls_bridge_methods(self):
        self.install()
        self.app.driver.set_script_timeout(30)
        out = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", (e) => {
              if (e.data && e.data.type === "e2e-result") done(e.data.out);
            });
            velornExt.open(document.getElementById("main-content"), arguments[0]).then((f) => { window.__extFrame = f; },
                                                             (e) => done({ openError: String(e) }));
        """, EXT_ID)
        self.assertEqual(out["sdk"], "object")
        self.assertEqual(out["info"]["ok"]["id"], EXT_ID)
        self.assertEqual(out["info"]["ok"]["grants"], {"browser.open": True})
        # The page-caller check passed with the frame the shell page made (the page's own __owner was
        # dropped); the method then refused the address itself.
        self.assertEqual(out["browser"], {"code": "bad_request", "message": "yalnız https bağlantıları açılır"})
        self.assertEqual(out["usb"], {"code": "permission_required", "message": "Bu işlem için usb izni gerekli"})
        self.assertEqual(out["missing"], {"code": "unknown_method", "message": "bilinmeyen yöntem: no.such.method"})
        self.assertEqual(out["ipc"], "blocked")
        # The page announced itself with the token the scheme gave it.
        ready = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const f = window.__extFrame;
            const check = () => { if (f.dataset.ready) { done(f.dataset.ready); return true; } return false; };
            if (!check()) new MutationObserver(check).observe(f, { attributes: true });
        """)
        self.assertEqual(ready, "1")

    def test_a_call_without_the_frames_secret_is_not_served(self):
        # Calls travel as window messages: only those with the secret that came with the frame's port
        # are served. A forged "ui.close" (none, or a wrong secret) would remove the frame if it were.
        self.install()
        driver = self.app.driver
        driver.set_script_timeout(30)
        driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", (e) => { if (e.data && e.data.type === "e2e-result") done(true); });
            velornExt.open(document.getElementById("main-content"), arguments[0]).then((f) => { f.id = "forged"; }, (e) => done(String(e)));
        """, EXT_ID)
        driver.switch_to.frame(driver.find_element(By.ID, "forged"))
        try:
            answered = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const forged = new Set();
                window.addEventListener("message", (e) => {
                  if (e.source === window.parent && e.data && e.data.t === "res" && e.data.id >= 1e9) forged.add(e.data.id);
                });
                for (const [id, s] of [[1e9, undefined], [1e9 + 1, "0".repeat(32)], [1e9 + 2, ""]])
                  window.parent.postMessage({ t: "call", id, method: "ui.close", args: null, s }, "*");
                // A real call made after them is answered after them: by then they were refused.
                velorn.call("info").then((info) => done([info.id, [...forged]]), (e) => done(String(e)));
            """)
        finally:
            driver.switch_to.default_content()
        self.assertEqual(answered, [EXT_ID, []])
        self.assertEqual(len(driver.find_elements(By.ID, "forged")), 1)

    def test_page_named_with_url_characters_opens(self):
        # A page's name is a file name of the package, not part of an address: "#", "%" and spaces in
        # it name that file.
        self.install()
        self.app.driver.set_script_timeout(30)
        out = self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.addEventListener("message", function seen(e) {
              if (!e.data || e.data.type !== "e2e-result") return;
              window.removeEventListener("message", seen);
              done(e.data.out);
            });
            velornExt.open(document.getElementById("main-content"), arguments[0], "sayfa #1 100%.html").then((f) => { f.id = "named-page"; },
                                                                                (e) => done({ openError: String(e) }));
        """, EXT_ID)
        self.app.driver.execute_script('document.getElementById("named-page").remove();')
        self.assertEqual(out["info"]["ok"]["id"], EXT_ID)

    def test_blocked_extension_loses_its_window(self):
        # The picture-in-picture window of an extension the service blocks closes: its page, already
        # loaded, would otherwise run on over every other window.
        self.install()
        self.assertEqual(self.app.invoke("ext_pip_open", {"extId": EXT_ID}), "pip-acme_e2e-frame")
        self.assertIsNone(self.app.invoke("ext_pip_control", {"extId": EXT_ID, "action": "size", "width": 400}))
        mark = self.app.event_mark()
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": EXT_ID, "version": "1.0.0", "grants": {"browser.open": True},
                          "blocked": {"reason": "kötü amaçlı"}}]})
        self.app.invoke("ext_refresh")
        # Every window hears of it once the window system has run the close.
        self.app.wait_event("ext:pip-closed", since=mark, match=lambda p: p == EXT_ID, timeout=60)
        with self.assertRaises(CommandError) as gone:
            self.app.invoke("ext_pip_control", {"extId": EXT_ID, "action": "size", "width": 400})
        self.assertIn("pip_closed", str(gone.exception))

    def test_main_frame_stays_on_the_application(self):
        driver = self.app.driver
        # A data: page is refused before it loads: the shell page is still there.
        driver.execute_script('location.href = "data:text/html,<p>away</p>";')
        self.app.wait_log("[navguard] gezinme engellendi (main): data:")
        self.assertEqual(driver.execute_script("return [location.protocol, typeof velornExt]"),
                         ["velorn-app:", "object"])
        # An extension address may start loading, and the window is taken back to its start page.
        driver.execute_script('location.href = "velorn-ext://localhost/acme.e2e-frame/1.0.0/index.html";')
        self.app.wait_log("[navguard] ana çerçeve uzantı/program adresine geçti, geri alınıyor (main)")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if driver.execute_script("return location.href + ' ' + typeof velornExt") == \
                        "velorn-app://localhost/ object":
                    return
            except Exception:  # the page is being replaced
                pass
            time.sleep(0.1)
        self.fail("the main window did not return to its start page: " + driver.current_url)

    def test_application_pages_run_no_script_in_a_sandboxed_frame(self):
        # An application page in a frame of no origin (as an extension's sandboxed frame navigated to one
        # would show it) runs none of its scripts: their source, the page's own origin, is not the
        # frame's. The engine holds answers of the application's schemes to no frame-ancestors rule.
        driver = self.app.driver
        driver.set_script_timeout(30)
        for page in ("index.html", "link-indicator.html"):
            driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const f = document.createElement("iframe");
                f.id = "framed-app-page";
                f.setAttribute("sandbox", "allow-scripts");
                f.addEventListener("load", () => done(), { once: true });
                f.src = new URL(arguments[0], location.href).href;
                document.body.appendChild(f);
            """, page)
            driver.switch_to.frame(driver.find_element("id", "framed-app-page"))
            try:
                ran = driver.execute_script('return { bridge: typeof window.velorn };')
            finally:
                driver.switch_to.default_content()
                driver.execute_script('document.getElementById("framed-app-page").remove();')
            self.assertEqual(ran["bridge"], "undefined", page)

    def test_pdf_viewer_draws_a_document(self):
        from io import BytesIO
        import base64
        from reportlab.pdfgen import canvas
        out = BytesIO()
        c = canvas.Canvas(out)
        for n in range(3):
            c.drawString(72, 720, f"sayfa {n + 1}")
            c.showPage()
        c.save()
        driver = self.app.driver
        driver.set_script_timeout(60)
        # The viewer in a sandboxed frame of the main window: pdf.js loads from the scheme, runs its worker
        # code in the frame and opens the bytes handed over by message; bytes that are no PDF are refused.
        answers = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const docs = [arguments[0], btoa("no pdf here"), arguments[1]];
            const answers = [];
            const f = document.createElement("iframe");
            f.setAttribute("sandbox", "allow-scripts");
            f.src = "vlpdf://localhost/viewer.html";
            const send = () => {
              const b64 = docs.shift();
              const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
              f.contentWindow.postMessage({ type: "vlpdf:open", data: bytes.buffer }, "*", [bytes.buffer]);
            };
            window.addEventListener("message", (e) => {
              if (e.source !== f.contentWindow || !e.data) return;
              if (e.data.type === "vlpdf:ready") return send();
              answers.push(e.data);
              if (docs.length) send(); else done(answers);
            });
            document.body.appendChild(f);
        """, base64.b64encode(out.getvalue()).decode(), base64.b64encode(page_tree_of_shared_nodes(30)).decode())
        self.assertEqual(answers[0], {"type": "vlpdf:opened", "pages": 3})
        self.assertEqual(answers[1]["type"], "vlpdf:error")
        # A few hundred bytes whose page tree names one page 2^30 times: refused, not laid out page by page.
        self.assertEqual(answers[2]["type"], "vlpdf:error")

    def test_pdf_viewer_follows_no_link_or_action_of_the_document(self):
        import base64
        import os
        import shutil
        import tempfile
        from selenium.webdriver.common.action_chains import ActionChains
        # A page whose opening, showing and three links ask to run a program (which would leave the file
        # "launched"), run scripts and open file: and other addresses.
        folder = tempfile.mkdtemp(prefix="e2e-pdf-actions-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = os.path.join(folder, "launch.sh")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % os.path.join(folder, "launched"))
        os.chmod(program, 0o755)
        run = "<< /S /Launch /F (%s) >>" % program
        script = "<< /S /JavaScript /JS (app.launchURL\\('file:///etc/passwd', true\\);) >>"
        link = "<< /Type /Annot /Subtype /Link /Rect [0 %d 200 %d] /F 4 /A %s >>"
        text = "BT /F1 24 Tf 20 140 Td (eylemler) Tj ET"
        document = pdf_of([
            "<< /Type /Catalog /Pages 2 0 R /OpenAction %s /Names << /JavaScript << /Names [(go) 4 0 R] >> >> >>" % run,
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 5 0 R /Resources << /Font << /F1 9 0 R >> >>"
            " /AA << /O %s /C %s >> /Annots [6 0 R 7 0 R 8 0 R] >>" % (run, script),
            script,
            "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text),
            link % (0, 100, "<< /S /URI /URI (file:///etc/passwd) >>"),
            link % (100, 200, run),
            link % (200, 300, "<< /S /URI /URI (https://example.invalid/) >>"),
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        ])
        driver = self.app.driver
        driver.set_script_timeout(60)
        main_url = driver.current_url
        windows = list(driver.window_handles)
        send = """
            const done = arguments[arguments.length - 1];
            const bytes = Uint8Array.from(atob(arguments[0]), (ch) => ch.charCodeAt(0));
            let f = document.getElementById("pdf-actions");
            const open = () => f.contentWindow.postMessage({ type: "vlpdf:open", data: bytes.buffer }, "*", [bytes.buffer]);
            window.addEventListener("message", (e) => {
              if (e.source !== f.contentWindow || !e.data) return;
              if (e.data.type === "vlpdf:ready") open(); else done(e.data);
            });
            if (f) return open();
            f = document.createElement("iframe");
            f.id = "pdf-actions";
            f.setAttribute("sandbox", "allow-scripts");
            // Above the window's own page, where a person sees it.
            f.style.cssText = "position: fixed; left: 0; top: 0; width: 400px; height: 700px; z-index: 2147483647";
            f.src = "vlpdf://localhost/viewer.html";
            document.body.appendChild(f);
        """
        encoded = base64.b64encode(document).decode()
        self.assertEqual(driver.execute_async_script(send, encoded), {"type": "vlpdf:opened", "pages": 1})
        frame = driver.find_element("id", "pdf-actions")
        try:
            driver.switch_to.frame(frame)
            driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const sheet = document.getElementById("sheets").children[0];
                const look = () => { if (!sheet.querySelector("canvas")) return false; done(true); return true; };
                if (!look()) new MutationObserver((_, o) => { if (look()) o.disconnect(); })
                  .observe(sheet, { childList: true });
            """)
            sheet = driver.find_element(By.CSS_SELECTOR, "#sheets .sheet")
            third = sheet.size["height"] / 3
            # A click on each link, as a person would.
            for offset in (-third, 0, third):
                ActionChains(driver).move_to_element_with_offset(sheet, 0, int(offset)).click().perform()
            driver.switch_to.default_content()
            # The frame still holds the viewer: it opens the document again.
            self.assertEqual(driver.execute_async_script(send, encoded), {"type": "vlpdf:opened", "pages": 1})
            driver.switch_to.frame(frame)
            self.assertEqual(driver.execute_script("return location.href"), "vlpdf://localhost/viewer.html")
        finally:
            driver.switch_to.default_content()
            driver.execute_script('document.getElementById("pdf-actions").remove();')
        self.assertEqual(driver.current_url, main_url)
        self.assertEqual(list(driver.window_handles), windows)
        self.assertFalse(os.path.exists(os.path.join(folder, "launched")), "the program the document names was run")

    def test_pdf_viewer_draws_a_huge_page_on_a_bounded_canvas(self):
        import base64
        driver = self.app.driver
        driver.set_script_timeout(60)
        # A narrow first page sets the zoom to its highest; at that zoom the second page would take a
        # canvas of 12,000 x 12,000 pixels (576 MB).
        opened = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const bytes = Uint8Array.from(atob(arguments[0]), (ch) => ch.charCodeAt(0));
            const f = document.createElement("iframe");
            f.id = "pdf-huge";
            f.setAttribute("sandbox", "allow-scripts");
            f.style.width = "1200px";
            f.style.height = "900px";
            f.src = "vlpdf://localhost/viewer.html";
            window.addEventListener("message", (e) => {
              if (e.source !== f.contentWindow || !e.data) return;
              if (e.data.type === "vlpdf:ready")
                f.contentWindow.postMessage({ type: "vlpdf:open", data: bytes.buffer }, "*", [bytes.buffer]);
              else done(e.data);
            });
            document.body.appendChild(f);
        """, base64.b64encode(pages_of_sizes([(100, 100), (3000, 3000)])).decode())
        self.assertEqual(opened, {"type": "vlpdf:opened", "pages": 2})
        driver.switch_to.frame(driver.find_element("id", "pdf-huge"))
        try:
            size = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const sheet = document.getElementById("sheets").children[1];
                const look = () => {
                  const c = sheet.querySelector("canvas");
                  if (!c) return false;
                  done([c.width, c.height, sheet.clientWidth]);
                  return true;
                };
                if (!look()) new MutationObserver((_, o) => { if (look()) o.disconnect(); })
                  .observe(sheet, { childList: true });
            """)
        finally:
            driver.switch_to.default_content()
            driver.execute_script('document.getElementById("pdf-huge").remove();')
        width, height, shown = size
        self.assertEqual(shown, 12000)  # the sheet keeps the page's size at the zoom
        self.assertLessEqual(width * height, 1 << 25)
        self.assertGreater(width * height, 1 << 24)

    def test_pdf_viewer_leaves_the_window_responsive_on_a_hostile_document(self):
        from io import BytesIO
        import base64
        from reportlab.pdfgen import canvas
        driver = self.app.driver
        driver.set_script_timeout(120)
        # 1,024 pages to measure, each painting an image of 16384 x 16384 pixels: the main window's
        # page (which shares its thread with the frame) keeps running its timers meanwhile.
        hostile = base64.b64encode(hostile_pdf(10, 16384)).decode()
        out = BytesIO()
        c = canvas.Canvas(out, pagesize=(300, 200))
        c.setFont("Helvetica", 48)
        c.drawString(20, 80, "sayfa")
        c.save()
        ordinary = base64.b64encode(out.getvalue()).decode()
        answers = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const docs = [arguments[0], arguments[1]];
            const answers = [];
            const gaps = window.pdfGaps = { max: 0, last: performance.now(), on: true };
            const tick = () => {
              const now = performance.now();
              gaps.max = Math.max(gaps.max, now - gaps.last);
              gaps.last = now;
              if (gaps.on) setTimeout(tick, 20);
            };
            tick();
            const f = document.createElement("iframe");
            f.id = "pdf-hostile";
            f.setAttribute("sandbox", "allow-scripts");
            f.style.width = "600px";
            f.style.height = "400px";
            f.src = "vlpdf://localhost/viewer.html";
            const send = () => {
              const bytes = Uint8Array.from(atob(docs.shift()), (ch) => ch.charCodeAt(0));
              f.contentWindow.postMessage({ type: "vlpdf:open", data: bytes.buffer }, "*", [bytes.buffer]);
            };
            window.addEventListener("message", (e) => {
              if (e.source !== f.contentWindow || !e.data) return;
              if (e.data.type === "vlpdf:ready") return send();
              answers.push(e.data);
              done(answers);
            });
            document.body.appendChild(f);
        """, hostile, ordinary)
        self.assertEqual(answers, [{"type": "vlpdf:opened", "pages": 1024}])
        frame = driver.find_element("id", "pdf-hostile")
        try:
            driver.switch_to.frame(frame)
            # The first pages are drawn (without the image, left out).
            drawn = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const sheet = document.getElementById("sheets").children[0];
                const look = () => { if (!sheet.querySelector("canvas")) return false; done(true); return true; };
                if (!look()) new MutationObserver((_, o) => { if (look()) o.disconnect(); })
                  .observe(sheet, { childList: true });
            """)
            self.assertIs(drawn, True)
            driver.switch_to.default_content()
            longest = driver.execute_script("window.pdfGaps.on = false; return window.pdfGaps.max;")
            self.assertLess(longest, 2000, "the main window's page stood still while the PDF was read")
            # The same frame then shows an ordinary document: its text is drawn.
            opened = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const f = document.getElementById("pdf-hostile");
                const bytes = Uint8Array.from(atob(arguments[0]), (ch) => ch.charCodeAt(0));
                window.addEventListener("message", (e) => { if (e.source === f.contentWindow) done(e.data); });
                f.contentWindow.postMessage({ type: "vlpdf:open", data: bytes.buffer }, "*", [bytes.buffer]);
            """, ordinary)
            self.assertEqual(opened, {"type": "vlpdf:opened", "pages": 1})
            driver.switch_to.frame(frame)
            dark = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const sheet = document.getElementById("sheets").children[0];
                const look = () => {
                  const c = sheet.querySelector("canvas");
                  if (!c) return false;
                  const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
                  let n = 0;
                  for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 0 && px[i] < 128) n += 1;
                  done(n);
                  return true;
                };
                if (!look()) new MutationObserver((_, o) => { if (look()) o.disconnect(); })
                  .observe(sheet, { childList: true });
            """)
            self.assertGreater(dark, 100)
        finally:
            driver.switch_to.default_content()
            driver.execute_script('document.getElementById("pdf-hostile").remove();')
