"""Methods the shell page answers for an extension's page itself: its view (close, unsaved changes),
its picture-in-picture window (open, post, close), and the add-on and file methods it has no road
for."""

import json

from selenium.common.exceptions import NoSuchWindowException
from selenium.webdriver.common.by import By

from velorn_e2e import Instance
from velorn_e2e.ext_page import ext_signing_env
from velorn_e2e.x11 import ask_to_close
from velorn_e2e.testing import E2ECase

EXT_ID = "acme.e2e-shell"
TOKEN = "tok-e2e-shell"
USER = 54

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Kabuk", "apiVersion": 1,
    "description": {"tr": "Kabuk"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}], "permissions": [],
}

# The page makes each call the test posts to it and posts back what it gave; what its window hears
# from the main window goes up to its own shell page.
APP_JS = """
window.addEventListener("message", async (e) => {
  const d = e.data || {};
  if (d.type !== "e2e-ask") return;
  let r;
  try { r = { ok: await velorn.call(d.method, d.args) }; } catch (err) { r = { code: err.code, message: err.message }; }
  window.parent.postMessage({ type: "e2e-answer", tag: d.tag, r }, "*");
});
velorn.on("pip.message", (m) => window.parent.postMessage({ type: "e2e-pip", m }, "*"));
window.parent.postMessage({ type: "e2e-loaded" }, "*");
"""

INDEX = '<!doctype html><html><body><p>shell</p><script src="app.js"></script></body></html>'

OPEN_FRAME = """
    const done = arguments[arguments.length - 1];
    window.__answers = window.__answers || {};
    const before = document.querySelectorAll("iframe").length;
    const seen = (e) => {
      const d = e.data || {};
      if (d.type === "e2e-answer") window.__answers[d.tag] = d.r;
      if (d.type === "e2e-loaded" && e.source === window.__frame.contentWindow) {
        window.removeEventListener("message", seen);
        window.addEventListener("message", (e) => {
          if (e.data && e.data.type === "e2e-answer") window.__answers[e.data.tag] = e.data.r;
        });
        done(true);
      }
    };
    window.addEventListener("message", seen);
    velornExt.open(document.getElementById("main-content"), arguments[0]).then((f) => { window.__frame = f; }, (e) => done(String(e)));
"""

ANSWER = """
    const done = arguments[arguments.length - 1];
    const tag = arguments[0];
    const look = () => (tag in window.__answers ? done(window.__answers[tag]) : setTimeout(look, 20));
    look();
"""

UNSUPPORTED = [
    ("addons.store", {}, "addons.store yalnız arayüzden"),
    ("addons.install", {"id": "acme.other"}, "addons.install yalnız arayüzden"),
    ("addons.uninstall", {"id": "acme.other"}, "addons.uninstall yalnız arayüzden"),
    ("files.pickFromMyFiles", {}, "pickFromMyFiles yalnız arayüzden çağrılır"),
    ("files.suggestPurgePlainHistory", {"handle": "vly_1", "message": None},
     "suggestPurgePlainHistory yalnız arayüzden çağrılır"),
]


class ExtShellMethods(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("shell", service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.app.start()
        cls.installed = False

    def setUp(self):
        if not type(self).installed:
            self.service.add_users({"token": TOKEN, "userId": USER})
            self.service.control("POST", "/__test/ext/packages", {
                "id": EXT_ID, "version": "1.0.0",
                "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX,
                          "app.js": APP_JS},
            })
            self.service.control("POST", "/__test/ext/state", {
                "installs": [{"id": EXT_ID, "version": "1.0.0"}], "blocklist": {"items": []}})
            self.app.invoke("ext_session", {"token": TOKEN, "api": self.service.base_url, "userId": USER})
            self.assertEqual([(i["id"], i["error"]) for i in self.app.invoke("ext_refresh")], [(EXT_ID, None)])
            type(self).installed = True
        self.app.driver.set_script_timeout(60)
        self.assertIs(self.app.driver.execute_async_script(OPEN_FRAME, EXT_ID), True)

    def call(self, tag, method, args=None):
        self.app.driver.execute_script(
            "window.__frame.contentWindow.postMessage({ type: 'e2e-ask', tag: arguments[0], method: arguments[1],"
            " args: arguments[2] }, '*');", tag, method, args)
        return self.app.driver.execute_async_script(ANSWER, tag)

    def test_methods_without_a_road_say_so(self):
        for method, args, message in UNSUPPORTED:
            with self.subTest(method):
                self.assertEqual(self.call(method, method, args), {"code": "unsupported", "message": message})

    def test_a_view_with_unsaved_changes_asks_before_it_closes(self):
        driver = self.app.driver
        self.assertEqual(self.call("dirty", "ui.setDirty", {"dirty": True}), {"ok": None})
        key = driver.execute_script("return window.__frame.dataset.key")
        box = f'.ext-question[data-kind="leave"][data-id="{key}"]'
        for choice in ("stay", "close"):
            driver.execute_script(
                "window.__frame.contentWindow.postMessage({ type: 'e2e-ask', tag: arguments[0], method: 'ui.close',"
                " args: null }, '*');", "close-" + choice)
            driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const ready = () => { const b = document.querySelector(arguments[0]); return b && b.dataset.armed === "1"; };
                if (ready()) done();
                else new MutationObserver((_, w) => { if (ready()) { w.disconnect(); done(); } })
                  .observe(document.body, { subtree: true, childList: true, attributes: true });
            """, box)
            driver.find_element(By.CSS_SELECTOR, box + f' button[data-choice="{choice}"]').click()
            if choice == "stay":
                self.assertEqual(driver.execute_async_script(ANSWER, "close-stay"), {"ok": None})
                self.assertIs(driver.execute_script("return window.__frame.isConnected"), True)
        self.assertIs(driver.execute_script("return window.__frame.isConnected"), False)
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, box), [])

    def test_a_reloaded_page_starts_again_in_its_place(self):
        driver = self.app.driver
        old_key = driver.execute_script("return window.__frame.dataset.key")
        started = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const old = window.__frame;
            window.addEventListener("message", (e) => {
              if (e.data && e.data.type === "e2e-loaded" && e.source !== old.contentWindow) {
                const now = [...document.querySelectorAll("iframe")].find((f) => f.contentWindow === e.source);
                window.__frame = now;
                done({ oldGone: !old.isConnected, key: now && now.dataset.key });
              }
            });
            old.contentWindow.postMessage({ type: "e2e-ask", tag: "reload", method: "ui.widget.reload", args: null }, "*");
        """)
        self.assertIs(started["oldGone"], True)
        self.assertNotIn(started["key"], (None, old_key))
        # The new frame reports its visibility: its calls are answered.
        self.assertEqual(self.call("after-reload", "ui.setDirty", {"dirty": False}), {"ok": None})

    def test_the_pip_window_opens_hears_the_page_and_closes(self):
        app = self.app
        self.assertEqual(self.call("open", "ui.pip.open", {"page": "main", "width": 300, "height": 200}), {"ok": None})
        app.switch_to_page(f"/pip/{EXT_ID}/main")
        app.driver.set_script_timeout(30)
        app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.__heard = [];
            window.addEventListener("message", (e) => { if (e.data && e.data.type === "e2e-pip") window.__heard.push(e.data.m); });
            const ready = () => { const f = document.querySelector("iframe"); return f && f.dataset.ready === "1"; };
            if (ready()) done();
            else new MutationObserver((_, w) => { if (ready()) { w.disconnect(); done(); } })
              .observe(document.body, { subtree: true, childList: true, attributes: true });
        """)
        app.switch_to_main()
        self.assertEqual(self.call("post", "ui.pip.post", {"msg": {"n": 1, "s": "ş"}}), {"ok": None})
        app.switch_to_page(f"/pip/{EXT_ID}/main")
        heard = app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const look = () => (window.__heard.length ? done(window.__heard) : setTimeout(look, 20));
            look();
        """)
        self.assertEqual(heard, [{"n": 1, "s": "ş"}])
        app.switch_to_main()
        self.assertEqual(self.call("size", "ui.pip.setSize", {"width": 320, "height": 240}), {"ok": None})
        self.assertEqual(self.call("top", "ui.pip.setAlwaysOnTop", {"on": False}), {"ok": None})
        mark = app.event_mark()
        self.assertEqual(self.call("close", "ui.pip.close"), {"ok": None})
        app.wait_event("ext:pip-closed", since=mark, match=lambda p: p == EXT_ID)

    def open_pip(self):
        """Opens the extension's window and switches to it, once its frame is ready; its frame's answers
        are kept in its page's window.__answers."""
        app = self.app
        self.assertEqual(self.call("pip-" + str(len(app.window_handles())), "ui.pip.open", {"page": "main"}),
                         {"ok": None})
        app.switch_to_page(f"/pip/{EXT_ID}/main")
        app.driver.set_script_timeout(30)
        app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.__answers = {};
            window.addEventListener("message", (e) => {
              if (e.data && e.data.type === "e2e-answer") window.__answers[e.data.tag] = e.data.r;
            });
            const ready = () => { const f = document.querySelector("iframe"); return f && f.dataset.ready === "1"; };
            if (ready()) done();
            else new MutationObserver((_, w) => { if (ready()) { w.disconnect(); done(); } })
              .observe(document.body, { subtree: true, childList: true, attributes: true });
        """)

    def pip_call(self, tag, method, args=None):
        self.app.driver.execute_script(
            "document.querySelector('iframe').contentWindow.postMessage({ type: 'e2e-ask', tag: arguments[0],"
            " method: arguments[1], args: arguments[2] }, '*');", tag, method, args)
        return self.app.driver.execute_async_script(ANSWER, tag)

    def user_closes(self):
        """The window manager's close button on the extension's window."""
        self.assertGreater(ask_to_close(self.display, PIP_TITLE), 0)

    def leave_question(self):
        """Waits for the window's question about unsaved changes, armed."""
        self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const ready = () => { const b = document.querySelector(arguments[0]); return b && b.dataset.armed === "1"; };
            if (ready()) done();
            else new MutationObserver((_, w) => { if (ready()) { w.disconnect(); done(); } })
              .observe(document.body, { subtree: true, childList: true, attributes: true });
        """, LEAVE_BOX)

    def test_the_pip_window_with_unsaved_changes_asks_before_the_user_closes_it(self):
        app = self.app
        driver = app.driver
        main = driver.current_window_handle
        mark = app.event_mark()
        self.open_pip()
        self.assertEqual(self.pip_call("dirty", "ui.setDirty", {"dirty": True}), {"ok": None})
        # The user closes the window: its page asks, and "keep it open" keeps it.
        self.user_closes()
        self.leave_question()
        driver.find_element(By.CSS_SELECTOR, LEAVE_BOX + ' button[data-choice="stay"]').click()
        # Asked again, "close anyway" closes it.
        self.user_closes()
        self.leave_question()
        self.assertIn(driver.current_window_handle, app.window_handles())
        try:
            driver.find_element(By.CSS_SELECTOR, LEAVE_BOX + ' button[data-choice="close"]').click()
        except NoSuchWindowException:
            pass  # the window went as the click landed
        driver.switch_to.window(main)
        app.wait_event("ext:pip-closed", since=mark, match=lambda p: p == EXT_ID)

    def test_the_pip_window_of_a_clean_page_closes_on_its_answer(self):
        app = self.app
        driver = app.driver
        main = driver.current_window_handle
        self.open_pip()
        driver.switch_to.window(main)
        mark = app.event_mark()
        unanswered = app.log().count(UNANSWERED_LOG)
        # No unsaved changes: the page answers "close" and the window goes on that answer, not on
        # the wait for a page that does not answer.
        self.user_closes()
        app.wait_event("ext:pip-closed", since=mark, match=lambda p: p == EXT_ID)
        self.assertEqual(app.log().count(UNANSWERED_LOG), unanswered)

    def test_a_close_asked_again_or_left_unanswered_closes_the_pip_window(self):
        app = self.app
        driver = app.driver
        main = driver.current_window_handle
        for hang in (False, True):
            with self.subTest(hang=hang):
                self.open_pip()
                self.assertEqual(self.pip_call("dirty", "ui.setDirty", {"dirty": True}), {"ok": None})
                driver.switch_to.window(main)
                mark = app.event_mark()
                app.switch_to_page(f"/pip/{EXT_ID}/main")
                if hang:
                    # The window's page is stuck when the user closes it: the close does not wait on it.
                    # The page says so to the main window just before it stops answering.
                    driver.execute_script("""
                        const channel = new BroadcastChannel("e2e-stall");
                        channel.onmessage = () => {
                          channel.postMessage("stuck");
                          const end = Date.now() + 10000;
                          while (Date.now() < end);
                        };
                    """)
                    driver.switch_to.window(main)
                    driver.execute_async_script("""
                        const done = arguments[arguments.length - 1];
                        const channel = new BroadcastChannel("e2e-stall");
                        channel.onmessage = (e) => { if (e.data === "stuck") { channel.close(); done(); } };
                        channel.postMessage("stall");
                    """)
                    self.user_closes()
                else:
                    self.user_closes()
                    # The user closes it again while its page asks: it closes.
                    self.leave_question()
                    self.user_closes()
                    driver.switch_to.window(main)
                app.wait_event("ext:pip-closed", since=mark, match=lambda p: p == EXT_ID)
                if hang:
                    app.wait_log(UNANSWERED_LOG)


UNANSWERED_LOG = "kapatma sorusuna yanıt vermedi"
LEAVE_BOX = '.ext-question[data-kind="leave"][data-id="window"]'
PIP_TITLE = "Kabuk · PiP"


if __name__ == "__main__":
    import unittest
    unittest.main()
