"""What pages reach over the network, from every web context the application makes: an extension's
frame in the main window and in its own picture-in-picture window, the application's own pages (the
main window, a picture-in-picture window's host page, the PDF viewer's frame), a program's view and a
shared site in the viewer window. Each tries every way out to listeners of the test's own on this
computer's loopback addresses (preconnect, prefetch, preload, DNS prefetch, `<a ping>`, pictures,
fetch, WebSocket, EventSource, beacons): the listeners accept no connection at all over the case, and
the same page in a bare WebKit view reaches them, so each case can fail. (The link indicator's page is
tried in test_link_indicator, which has the linked pair it needs; the names a page would resolve in
test_page_names.)"""

import shutil
import time

from velorn_e2e import Instance
from velorn_e2e.ext_page import ext_signing_env, install_extension
from velorn_e2e.net_probe import CountingListener, bare_webkit_reaches, insert_script, probe_page, probe_script
from velorn_e2e.program_ui import ProgramUiCase, start_ui_program
from velorn_e2e.share_pair import Site, SignalRelay, allow_viewer
from velorn_e2e.testing import E2ECase

TOKEN = "tok-e2e-probe"
USER = 81
WAIT = 60


def manifest(ext_id):
    return {"id": ext_id, "version": "1.0.0", "name": "Probe", "apiVersion": 1,
            "description": {"tr": "Yoklama"}, "storeCategory": "productivity", "icon": "icon.svg",
            "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
            "permissions": []}


class Listeners:
    """Listeners on 127.0.0.1 and ::1 and the page's ways to them: the IPv4 one also as localhost."""

    def __init__(self):
        self.v4 = CountingListener("127.0.0.1")
        self.v6 = CountingListener("::1")
        self.targets = [f"http://127.0.0.1:{self.v4.port}", f"http://[::1]:{self.v6.port}",
                        f"http://localhost:{self.v4.port}"]
        # Pictures of https hosts are the application's own pages' (from any host): the network refuses them.
        self.tls = [f"https://127.0.0.1:{self.v4.port}", f"https://[::1]:{self.v6.port}",
                    f"https://localhost:{self.v4.port}"]

    def seen(self):
        return {"v4": (self.v4.accepted(), self.v4.lines()), "v6": (self.v6.accepted(), self.v6.lines())}

    def close(self):
        self.v4.close()
        self.v6.close()


class ProbeCase(E2ECase):
    def setUp(self):
        self.probe = Listeners()
        self.addCleanup(self.probe.close)

    def assertNothingReached(self):
        self.assertEqual((self.probe.v4.accepted(), self.probe.v6.accepted()), (0, 0), self.probe.seen())

    def assertBarePageReaches(self):
        """The same ways out, in a page nothing stands in the way of: the listeners see them."""
        page = probe_page(self.probe.targets)
        self.assertTrue(bare_webkit_reaches(self.display, self.probe.v4, page), self.probe.seen())
        self.assertTrue(self.probe.v6.wait_accepted(1, WAIT), self.probe.seen())


class OwnContext(ProbeCase):
    """The application's own web context: its windows' pages and the extension frames they host."""

    @classmethod
    def start_instances(cls):
        cls.app = Instance("probe", service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.app.start()

    def install(self, ext_id):
        """An extension whose page tries every way out to the case's listeners, then logs that it did."""
        install_extension(self.app, self.service, manifest(ext_id), {
            "index.html": probe_page(self.probe.targets, script_src="app.js"),
            "app.js": probe_script(self.probe.targets, done=f'velorn.log("probe-done {ext_id}");')},
            token=TOKEN, user=USER)
        self.assertIn((ext_id, None), [(i["id"], i["error"]) for i in self.app.invoke("ext_list")])

    def marker(self):
        """A picture of an https host on this computer from the main window's page, which its policy
        allows: the proxy's refusal of it, in the log, says that what the page did before has gone out."""
        self.app.script(f"new Image().src = 'https://127.0.0.1:{self.probe.v4.port}/marker.png'; return 1;")
        self.app.wait_log(f"web vekili: reddedildi (açık yol): 127.0.0.1:{self.probe.v4.port}", timeout=WAIT)

    def test_an_extension_frame_in_the_main_window(self):
        ext_id = "acme.probe-frame"
        self.install(ext_id)
        self.app.script("velornExt.open(document.body, arguments[0]); return 1;", ext_id)
        self.app.wait_log(f"[ext {ext_id}] probe-done {ext_id}", timeout=WAIT)
        self.marker()
        self.assertNothingReached()
        self.assertBarePageReaches()

    def test_an_extension_frame_in_its_own_window(self):
        ext_id = "acme.probe-pip"
        self.install(ext_id)
        self.assertEqual(self.app.invoke("ext_pip_open", {"extId": ext_id}), "pip-acme_probe-pip")
        self.app.wait_log(f"[ext {ext_id}] probe-done {ext_id}", timeout=WAIT)
        self.marker()
        self.assertNothingReached()
        self.assertIsNone(self.app.invoke("ext_pip_control", {"extId": ext_id, "action": "close"}))
        self.assertBarePageReaches()

    def test_the_applications_own_pages(self):
        # The main window's page, a picture-in-picture window's host page and the PDF viewer's frame:
        # each puts the ways out into its document, as any of their scripts could.
        script = insert_script(self.probe.targets + self.probe.tls) + "return 1;"
        self.app.script(script)
        ext_id = "acme.probe-host"
        self.install(ext_id)
        self.app.invoke("ext_pip_open", {"extId": ext_id})
        self.app.switch_to_page(f"/pip/{ext_id}/main", timeout=WAIT)
        try:
            self.app.script(script)
        finally:
            self.app.switch_to_main()
        driver = self.app.driver
        driver.set_script_timeout(WAIT)
        ready = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const f = document.createElement("iframe");
            f.id = "probe-pdf";
            window.addEventListener("message", (e) => {
              if (e.source === f.contentWindow && e.data && e.data.type === "vlpdf:ready") done(true);
            });
            f.src = "vlpdf://localhost/viewer.html";
            document.body.appendChild(f);
        """)
        self.assertIs(ready, True)
        driver.switch_to.frame(driver.find_element("id", "probe-pdf"))
        try:
            driver.execute_script(script)
        finally:
            driver.switch_to.default_content()
        # Every https picture was refused at the network; the last is the marker.
        for host in (f"127.0.0.1:{self.probe.v4.port}", f"[::1]:{self.probe.v6.port}", f"localhost:{self.probe.v4.port}"):
            self.app.wait_log(f"web vekili: reddedildi (açık yol): {host}", timeout=WAIT)
        self.marker()
        driver.execute_script('document.getElementById("probe-pdf").remove();')
        self.app.invoke("ext_pip_control", {"extId": ext_id, "action": "close"})
        self.assertNothingReached()
        self.assertBarePageReaches()


class ProgramView(ProgramUiCase, ProbeCase):
    """A program's view: its pages reach the program through the scheme, and nothing else."""

    INSTANCE = "probe-prog"
    PAGE = "/probe.html"

    @classmethod
    def start_instances(cls):
        cls.listeners = Listeners()
        cls.app = Instance(cls.INSTANCE, service=cls.service, display=cls.display).prepare()
        cls.instances.append(cls.app)
        page = cls.app.root / "probe.html"
        page.write_text(probe_page(cls.listeners.targets, done="fetch('/probe-done');"))
        cls.server, cls.requests = start_ui_program(cls.app, cls.PROG, "Acme Web", cls.PAGE, "acme.json",
                                                    "requests.log", "--probe-page", str(page))
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.listeners.close()

    def setUp(self):
        self.probe = self.listeners

    def test_a_program_page_reaches_only_its_program(self):
        self.assertEqual(self.app.invoke("program_open", {"id": self.PROG}), "embedded")
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": self.PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        # The page reports through its own scheme once it has tried every way out.
        deadline = time.monotonic() + WAIT
        while "/probe-done" not in self.requested():
            self.assertLess(time.monotonic(), deadline, f"the program's page did not report: {self.requested()}")
            time.sleep(0.05)  # polling the program's request log: nothing else tells of its requests
        self.assertEqual(self.app.invoke("program_ui_stop", {"id": self.PROG}), None)
        self.assertNothingReached()
        self.assertBarePageReaches()


class ShareViewer(ProbeCase):
    """A shared site in the viewer window: its requests stay with the view's gateway; the site itself,
    a listener like the others, is reached only through the share."""

    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @classmethod
    def start_instances(cls):
        cls.sharer = Instance("probe-share-a", service=cls.service, display=cls.display, env=cls.env)
        cls.viewer = Instance("probe-share-b", service=cls.service, display=cls.display, env=cls.env)
        cls.instances += [cls.sharer, cls.viewer]
        cls.sharer.start()
        cls.viewer.start()

    def test_a_shared_site_reaches_only_its_gateway(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool (the sharing user admits the viewer with the mouse)")
        page = probe_page(self.probe.targets, done="fetch('/beacon?done=1');").encode()
        site = Site({"/": ("text/html", page)}).start()
        self.addCleanup(site.stop)
        relay = SignalRelay(self.sharer, self.viewer)
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: (self.viewer.call("p2p_view_stop", {"code": "probe"}),
                                 self.sharer.call("p2p_host_stop", {"code": "probe"})))
        self.assertEqual(self.sharer.invoke("p2p_host_start", {
            "code": "probe", "target": f"127.0.0.1:{site.port}", "iceServersIn": [], "maxViewers": 1,
            "relayOnly": False, "kind": "http"}), f"http://127.0.0.1:{site.port}")
        mark = self.viewer.event_mark()
        relay.start()
        self.viewer.invoke("p2p_view_start", {"code": "probe", "title": "Site", "owner": "ayşe",
                                              "iceServersIn": [], "relayOnly": False, "kind": "http"})
        allow_viewer(self.display)
        opened = self.viewer.wait_event("p2p:state", since=mark, timeout=WAIT, match=lambda p: p["role"] == "viewer"
                                        and p["state"] in ("open", "error", "timeout", "closed"))["payload"]
        self.assertEqual(opened["state"], "open", opened)
        # The site got the page and the page's report through the share: the road it is allowed.
        self.assertEqual(site.wait_beacon(WAIT), {"done": "1"})
        self.assertNothingReached()
        # The page's own origin is the gateway's: what it asks there goes through the share, nowhere else.
        self.assertTrue(all(path in ("/", "/beacon?done=1", "/favicon.ico") for path, _ in site.seen), site.seen)
        self.assertBarePageReaches()
