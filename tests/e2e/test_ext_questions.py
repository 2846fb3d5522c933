"""Questions an extension's calls put to the user in the main window: a service confirmation (the
stand-in answers 428 "confirmation_required"), a network host, a link to open and the notification
limit (the bridge's own and the service's 428 "notify_limit_reached"), each answered by a real click
on its button, and gone once the back end says it is over."""

import json

from selenium.webdriver.common.by import By

from velorn_e2e import Instance
from velorn_e2e.ext_page import ext_signing_env
from velorn_e2e.testing import E2ECase

EXT_ID = "acme.e2e-ask"
# A second extension, which the service may ask under the same confirmation ids as the first.
OTHER_ID = "acme.e2e-ask-two"
TOKEN = "tok-e2e-ask"
USER = 53

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Soru <b>kalın</b>", "apiVersion": 1,
    "description": {"tr": "Sorular"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
    "permissions": [{"reason": {"tr": "Gerekli"}, "browser": "open"},
                    {"reason": {"tr": "Gerekli"}, "net": {"userHosts": True}},
                    {"reason": {"tr": "Gerekli"}, "notifications": True}],
}

# The page makes each call the test posts to it and posts back what it gave.
APP_JS = """
window.addEventListener("message", async (e) => {
  const d = e.data || {};
  if (d.type !== "e2e-ask") return;
  let r;
  try { r = { ok: await velorn.call(d.method, d.args) }; }
  catch (err) { r = { code: err.code, message: err.message, permission: err.permission === undefined ? null : err.permission }; }
  window.parent.postMessage({ type: "e2e-answer", tag: d.tag, r }, "*");
});
window.parent.postMessage({ type: "e2e-loaded" }, "*");
"""

INDEX = '<!doctype html><html><body><p>ask</p><script src="app.js"></script></body></html>'

OPEN_FRAME = """
    const done = arguments[arguments.length - 1];
    const extId = arguments[0];
    if (!window.__answers) {
      window.__answers = {};
      window.__frames = {};
      window.addEventListener("message", (e) => {
        const d = e.data || {};
        if (d.type === "e2e-answer") window.__answers[d.tag] = d.r;
      });
    }
    const loaded = (e) => {
      if (!window.__frames[extId] || e.source !== window.__frames[extId].contentWindow) return;
      if ((e.data || {}).type !== "e2e-loaded") return;
      window.removeEventListener("message", loaded);
      done(true);
    };
    window.addEventListener("message", loaded);
    velornExt.open(document.getElementById("main-content"), extId).then((f) => { window.__frames[extId] = f; }, (e) => done(String(e)));
"""

ANSWER = """
    const done = arguments[arguments.length - 1];
    const tag = arguments[0];
    const look = () => (tag in window.__answers ? done(window.__answers[tag]) : setTimeout(look, 20));
    look();
"""

# Resolves once the question is shown (true) or gone (false), as `want` asks.
QUESTION = """
    const done = arguments[arguments.length - 1];
    const [kind, id, want, ext] = arguments;
    const find = () => [...document.querySelectorAll(".ext-question")]
      .find((q) => q.dataset.kind === kind && q.dataset.id === id && q.dataset.ext === ext);
    const check = () => {
      if (!!find() !== want) return false;
      done(want ? { text: find().innerText, html: find().innerHTML, armed: find().dataset.armed } : null);
      return true;
    };
    if (!check()) {
      const watch = new MutationObserver(() => { if (check()) watch.disconnect(); });
      watch.observe(document.body, { childList: true, subtree: true });
    }
"""


class AskCase(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance(cls.__name__.lower(), service=cls.service, display=cls.display,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.app.start()
        cls.opened = False

    def setUp(self):
        if type(self).opened:
            return
        self.service.add_users({"token": TOKEN, "userId": USER})
        for ext_id in (EXT_ID, OTHER_ID):
            self.service.control("POST", "/__test/ext/packages", {
                "id": ext_id, "version": "1.0.0",
                "files": {"velorn.json": json.dumps({**MANIFEST, "id": ext_id}), "icon.svg": "<svg/>", "index.html": INDEX,
                          "app.js": APP_JS},
                "release": {"permissions": ["browser.open", "net.user", "notifications"]},
            })
        grants = {"browser.open": True, "net.user": True, "notifications": True}
        self.service.control("POST", "/__test/ext/state", {
            "installs": [{"id": ext_id, "version": "1.0.0", "grants": grants} for ext_id in (EXT_ID, OTHER_ID)],
            "blocklist": {"items": []},
        })
        self.app.invoke("ext_session", {"token": TOKEN, "api": self.service.base_url, "userId": USER})
        self.assertEqual(sorted((i["id"], i["error"]) for i in self.app.invoke("ext_refresh")),
                         [(EXT_ID, None), (OTHER_ID, None)])
        self.app.driver.set_script_timeout(60)
        for ext_id in (EXT_ID, OTHER_ID):
            self.assertIs(self.app.driver.execute_async_script(OPEN_FRAME, ext_id), True)
        type(self).opened = True

    def ask(self, tag, method, args, ext=EXT_ID):
        self.app.driver.execute_script(
            "window.__frames[arguments[3]].contentWindow.postMessage({ type: 'e2e-ask', tag: arguments[0],"
            " method: arguments[1], args: arguments[2] }, '*');", tag, method, args, ext)

    def answer(self, tag):
        return self.app.driver.execute_async_script(ANSWER, tag)

    def shown(self, kind, qid, ext=EXT_ID):
        return self.app.driver.execute_async_script(QUESTION, kind, qid, True, ext)

    def gone(self, kind, qid, ext=EXT_ID):
        self.assertIsNone(self.app.driver.execute_async_script(QUESTION, kind, qid, False, ext))

    def button(self, kind, qid, choice, ext=EXT_ID):
        return self.app.driver.find_element(
            By.CSS_SELECTOR,
            f'.ext-question[data-kind="{kind}"][data-ext="{ext}"][data-id="{qid}"] button[data-choice="{choice}"]')

    def click_armed(self, kind, qid, choice, ext=EXT_ID):
        self.app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const box = [...document.querySelectorAll(".ext-question")]
              .find((q) => q.dataset.kind === arguments[0] && q.dataset.id === arguments[1] && q.dataset.ext === arguments[2]);
            if (box.dataset.armed === "1") done();
            else new MutationObserver((_, w) => { if (box.dataset.armed === "1") { w.disconnect(); done(); } })
              .observe(box, { attributes: true });
        """, kind, qid, ext)
        self.button(kind, qid, choice, ext).click()

    def script(self, path, status, body, confirm=None):
        answer = {"path": path, "method": "POST", "status": status, "body": json.dumps(body)}
        if confirm is not None:
            answer["confirm"] = confirm
        self.service.control("POST", "/__test/ext/x", answer)


class ExtQuestions(AskCase):
    def test_confirmations_are_answered_each_on_its_own(self):
        for cid, path in (("c-a", "share/a"), ("c-b", "share/b")):
            self.script(path, 428, {"error": "confirmation_required", "confirmationId": cid, "scope": "share.public",
                                    "tr": "Herkese açık <i>bağlantı</i> " + cid, "en": "A public link",
                                    "modes": ["7d", "once", "30d"], "expiresIn": 90}, confirm="")
            self.script(path, 201, {"url": "https://x/" + cid}, confirm=cid)
        before = len(self.service.control("GET", "/__test/ext/confirmations"))
        # Held, the guard stays on however long the click takes to land.
        self.app.driver.execute_script("velornQuestions.holdArming(true)")
        self.addCleanup(self.app.driver.execute_script, "velornQuestions.holdArming(false)")
        self.ask("a", "server", {"method": "POST", "path": "share/a"})
        first = self.shown("confirm", "c-a")
        # The click that comes with the question is not taken.
        self.button("confirm", "c-a", "once").click()
        self.ask("b", "server", {"method": "POST", "path": "share/b"})
        second = self.shown("confirm", "c-b")
        box = '.ext-question[data-kind="confirm"][data-id="c-a"]'
        self.assertEqual(self.app.driver.find_element(By.CSS_SELECTOR, box).get_attribute("data-early"), "1")
        self.assertEqual(len(self.service.control("GET", "/__test/ext/confirmations")), before)
        self.app.driver.execute_script("velornQuestions.holdArming(false)")
        # Texts of the extension and the service as plain text; the offered modes of the known six.
        self.assertIn("Soru <b>kalın</b>", first["text"])
        self.assertIn("Herkese açık <i>bağlantı</i> c-a", first["text"])
        self.assertNotIn("<i>", first["html"].replace("&lt;i&gt;", ""))
        self.assertIn("share.public", first["text"])
        self.assertEqual(self.app.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0] + ' button')].map((b) => b.dataset.choice)", box),
            ["once", "7d", "refuse"])
        self.assertIn("c-b", second["text"])

        self.click_armed("confirm", "c-b", "7d")
        self.assertEqual(self.answer("b"), {"ok": {"status": 201, "body": {"url": "https://x/c-b"}}})
        self.gone("confirm", "c-b")
        self.shown("confirm", "c-a")
        self.click_armed("confirm", "c-a", "refuse")
        self.assertEqual(self.answer("a"), {"code": "permission_denied", "message": "Kullanıcı reddetti",
                                            "permission": "share.public"})
        self.gone("confirm", "c-a")
        decided = self.service.control("GET", "/__test/ext/confirmations")[before:]
        self.assertEqual(sorted((d["id"], json.dumps(d["body"])) for d in decided),
                         [("c-a", '{"approve": false}'), ("c-b", '{"approve": true, "mode": "7d"}')])

    def test_a_confirmation_asked_again_under_its_id_stays_for_its_answer(self):
        for path in ("share/r1", "share/r2"):
            self.script(path, 428, {"error": "confirmation_required", "confirmationId": "c-same",
                                    "modes": ["once"], "expiresIn": 90}, confirm="")
        self.script("share/r2", 201, {"url": "https://x/r2"}, confirm="c-same")
        self.ask("r1", "server", {"method": "POST", "path": "share/r1"})
        self.shown("confirm", "c-same")
        # The second call takes the id over: the first ends refused, and its end leaves the second's question.
        self.ask("r2", "server", {"method": "POST", "path": "share/r2"})
        self.assertEqual(self.answer("r1")["code"], "permission_denied")
        self.shown("confirm", "c-same")
        self.click_armed("confirm", "c-same", "once")
        self.assertEqual(self.answer("r2"), {"ok": {"status": 201, "body": {"url": "https://x/r2"}}})
        self.gone("confirm", "c-same")

    def test_two_extensions_asked_under_one_id_each_get_a_question(self):
        for ext_id, path in ((EXT_ID, "share/t1"), (OTHER_ID, "share/t2")):
            self.script(path, 428, {"error": "confirmation_required", "confirmationId": "c-twin", "modes": ["once"],
                                    "tr": "İkiz " + ext_id, "expiresIn": 90}, confirm="")
            self.script(path, 201, {"url": "https://x/" + path}, confirm="c-twin")
        # Boxes are told apart by their texts here: under one id, only the extension differs.
        twins = """
            const done = arguments[arguments.length - 1];
            const boxes = () => [...document.querySelectorAll('.ext-question[data-kind="confirm"][data-id="c-twin"]')];
            const check = () => {
              if (!boxes().some((b) => b.innerText.includes(arguments[0]))) return false;
              done(boxes().map((b) => b.querySelector(".ext-question-text").textContent));
              return true;
            };
            if (!check()) new MutationObserver((_, w) => { if (check()) w.disconnect(); })
              .observe(document.body, { childList: true, subtree: true });
        """
        self.ask("t1", "server", {"method": "POST", "path": "share/t1"}, ext=EXT_ID)
        self.app.driver.execute_async_script(twins, "İkiz " + EXT_ID)
        self.ask("t2", "server", {"method": "POST", "path": "share/t2"}, ext=OTHER_ID)
        # The second question takes nothing of the first's: both are shown, each answered on its own.
        texts = self.app.driver.execute_async_script(twins, "İkiz " + OTHER_ID)
        self.assertEqual(texts, ["İkiz " + EXT_ID, "İkiz " + OTHER_ID])
        self.click_armed("confirm", "c-twin", "once", ext=OTHER_ID)
        self.assertEqual(self.answer("t2"), {"ok": {"status": 201, "body": {"url": "https://x/share/t2"}}})
        self.gone("confirm", "c-twin", ext=OTHER_ID)
        # The other's "-done" leaves this one's question.
        self.assertIn("İkiz " + EXT_ID, self.shown("confirm", "c-twin", ext=EXT_ID)["text"])
        self.click_armed("confirm", "c-twin", "refuse", ext=EXT_ID)
        self.assertEqual(self.answer("t1")["code"], "permission_denied")
        self.gone("confirm", "c-twin", ext=EXT_ID)

    def test_a_question_goes_when_its_time_is_up(self):
        self.script("share/late", 428, {"error": "confirmation_required", "confirmationId": "c-late",
                                        "modes": ["once"], "expiresIn": 2})
        self.ask("late", "server", {"method": "POST", "path": "share/late"})
        self.shown("confirm", "c-late")
        self.gone("confirm", "c-late")
        self.assertEqual(self.answer("late")["code"], "permission_denied")

    def test_host_link_and_notify_limit_questions(self):
        # A host allowed is saved at the service and the call gives true.
        self.ask("host", "net.requestHost", {"host": "API.example.org."})
        shown = self.shown("host", EXT_ID)
        self.assertIn("api.example.org", shown["text"])
        self.click_armed("host", EXT_ID, "allow")
        self.assertEqual(self.answer("host"), {"ok": True})
        self.gone("host", EXT_ID)
        patches = self.service.control("GET", "/__test/ext/patches")
        self.assertEqual(patches[-1]["body"], {"grants": {"browser.open": True, "net.user": {"hosts": ["api.example.org"]},
                                                          "notifications": True}})

        # A link refused is not opened: the page hears false.
        self.ask("link", "ui.openExternal", {"url": "https://docs.example.org/a?b=1"})
        shown = self.shown("open", EXT_ID)
        self.assertIn("https://docs.example.org/a?b=1", shown["text"])
        self.click_armed("open", EXT_ID, "refuse")
        self.assertEqual(self.answer("link"), {"ok": False})
        self.gone("open", EXT_ID)

        # Past its limit of notifications a minute, the user raises it; the notification then shows.
        for n in range(3):
            self.ask(f"note{n}", "notify", {"title": f"n{n}", "body": ""})
            self.assertEqual(self.answer(f"note{n}"), {"ok": None})
        self.ask("notify", "notify", {"title": "n3", "body": ""})
        shown = self.shown("notify", EXT_ID)
        self.assertIn("3", shown["text"])
        self.click_armed("notify", EXT_ID, "10")
        self.assertEqual(self.answer("notify"), {"ok": None})
        self.gone("notify", EXT_ID)
        self.assertEqual(self.service.control("GET", "/__test/ext/patches")[-1]["body"], {"notifyPerMinute": 10})

    def test_the_service_limit_of_notifications_is_raised_and_the_call_sent_again(self):
        self.script("boards/send", 428, {"error": "notify_limit_reached", "options": [5, "x", -1, 10],
                                        "tr": "Bugünkü <b>bildirim</b> sınırı doldu", "en": "Limit reached"})
        self.script("boards/send", 201, {"sent": True})
        self.ask("limit", "server", {"method": "POST", "path": "boards/send"})
        shown = self.shown("notify", EXT_ID)
        self.assertIn("3", shown["text"])
        self.assertIn("Bugünkü <b>bildirim</b> sınırı doldu", shown["text"])
        box = f'.ext-question[data-kind="notify"][data-id="{EXT_ID}"]'
        self.assertEqual(self.app.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0] + ' button')].map((b) => b.dataset.choice)", box),
            ["5", "10", "mute"])
        self.click_armed("notify", EXT_ID, "10")
        self.assertEqual(self.answer("limit"), {"ok": {"status": 201, "body": {"sent": True}}})
        self.gone("notify", EXT_ID)
        self.assertEqual(self.service.control("GET", "/__test/ext/patches")[-1]["body"], {"notifyPerMinute": 10})
        self.assertEqual([c["path"] for c in self.service.control("GET", "/__test/ext/x")].count("boards/send"), 2)


class QuitWithAQuestionOpen(AskCase):
    def test_quit_ends_the_questions_still_open(self):
        self.script("share/open", 428, {"error": "confirmation_required", "confirmationId": "c-open",
                                        "modes": ["once"], "expiresIn": 110})
        self.ask("open", "server", {"method": "POST", "path": "share/open"})
        self.shown("confirm", "c-open")
        self.instances.remove(self.app)
        stopped = self.app.stop(check=False)
        self.app.cleanup()
        self.assertEqual((stopped["clean"], stopped["exitCode"]), (True, 0), stopped)


if __name__ == "__main__":
    import unittest
    unittest.main()
