"""The page-to-native road in the real executable, driven through WebKitWebDriver."""

import platform
import shutil
import subprocess
import time
import unittest

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase


class AppRoad(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("road", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()

    def test_app_platform_answers(self):
        self.assertEqual(self.app.invoke("app_platform"), f"linux-{platform.machine()}")
        # The page's own start-up call reached native code under the content policy.
        self.assertEqual(self.app.script("return document.body.dataset.ready;"), "1")

    def test_dispatcher_errors_reach_the_caller_with_their_text(self):
        cases = [
            ("dbg_log", {}, "invalid args `msg` for command `dbg_log`: command dbg_log missing required key msg"),
            ("dbg_log", {"msg": 5},
             "invalid args `msg` for command `dbg_log`: invalid type: found the integer 5, expected a string"),
            ("no_such_command", {}, "Command no_such_command not found"),
        ]
        for name, args, text in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.app.invoke_error(name, args), text)

    def test_names_in_lists_show_what_would_hide_or_reorder_them_as_codes(self):
        cases = [
            ("Laptop", "Laptop"),
            (None, ""),
            ("Ece\u202etxt.exe", "Ece<U+202E>txt.exe"),
            ("a\u200b\u2066\u00a0\u3000b\tc", "a<U+200B><U+2066><U+00A0><U+3000>b\tc"),
            ("x\ny\u2028\u0085\u007f\u0000", "x<U+000A>y<U+2028><U+0085><U+007F><U+0000>"),
            ("\U000e0041\ufeff\u061c", "<U+E0041><U+FEFF><U+061C>"),
            # Fillers and other characters drawn as nothing: a name of them looks blank or padded.
            ("\u3164\uffa0\u115f\u1160Desk", "<U+3164><U+FFA0><U+115F><U+1160>Desk"),
            ("a\u034f\u17b4\u180b\ufff0\U0001bca0\U0001d173\U000e007f\U000e01f0b",
             "a<U+034F><U+17B4><U+180B><U+FFF0><U+1BCA0><U+1D173><U+E007F><U+E01F0>b"),
            # Variation selectors pick the glyph of the character before them (a name's own form of a kanji).
            ("\u845b\U000e0100\u8fbb\U000e01ef \u263a\ufe0f", "\u845b\U000e0100\u8fbb\U000e01ef \u263a\ufe0f"),
            ("\U0001f600" * 80, "\U0001f600" * 80),
            ("\u00c7" * 81, "\u00c7" * 80 + "\u2026"),
            # Cut as shown, never inside a code.
            ("\u200b" * 81, "<U+200B>" * 10 + "\u2026"),
            ("a" * 75 + "\u200bz", "a" * 75 + "\u2026"),
        ]
        shown = self.app.script("return arguments[0].map((t) => velornText.shown(t));", [c[0] for c in cases])
        self.assertEqual(shown, [c[1] for c in cases])
        # A lone surrogate shows as U+FFFD; a list may cut at its own length.
        self.assertEqual(self.app.script("return velornText.shown('a' + String.fromCharCode(0xd800) + 'bcd', 3);"),
                         "a\ufffdb\u2026")

    def test_a_refused_control_request_shows_its_text_in_the_page_language(self):
        # What the KVM sends to "main" when it refuses a device's request to control this one, handed to
        # the page as the shell hands it every event.
        cases = [
            ("tr", {"code": "incoming_refused", "deviceId": 12, "name": "Ece\u202eLaptop", "reason": "not_granted"},
             "Ece<U+202E>Laptop bu cihazı kontrol etmek istedi, istek reddedildi: bu cihazda girdi izni yok"),
            ("tr", {"code": "incoming_refused", "deviceId": 7, "name": "?", "reason": "key_changed"},
             "Cihaz 7 bu cihazı kontrol etmek istedi, istek reddedildi: cihazın anahtarı değişmiş"),
            ("en", {"code": "incoming_refused", "deviceId": 12, "name": "Laptop", "reason": "key_changed"},
             "Laptop asked to control this device and was refused: its key has changed"),
            ("en", {"code": "incoming_refused", "deviceId": 7, "name": "", "reason": "not_granted"},
             "Device 7 asked to control this device and was refused: it has no input permission here"),
            ("en-GB", {"code": "incoming_refused", "deviceId": 7, "name": "Pad", "reason": "odd\u200b"},
             "Pad asked to control this device and was refused: odd<U+200B>"),
        ]
        try:
            for lang, payload, text in cases:
                with self.subTest(lang=lang, payload=payload):
                    shown = self.app.script("""
                        document.documentElement.lang = arguments[0];
                        window.__velornEvent("kvm:notice", arguments[1]);
                        const last = document.querySelector("#kvm-notices > p:last-child");
                        return last && [last.dataset.code, last.textContent];
                    """, lang, payload)
                    self.assertEqual(shown, ["incoming_refused", text])
            # A notice the page has no text for adds no line; the area keeps the newest five.
            count = self.app.script("""
                window.__velornEvent("kvm:notice", {code: "no_such_notice"});
                return document.querySelectorAll("#kvm-notices > p").length;
            """)
            self.assertEqual(count, 5)
        finally:
            self.app.script('document.documentElement.lang = "tr";')

    def test_window_outside_its_list_is_refused(self):
        self.assertEqual(self.app.invoke("pip_media_open", {"title": "e2e"}), "pip-core")
        try:
            self.app.switch_to_page("/pip-media")
            self.assertEqual(self.app.invoke_error("dbg_log", {"msg": "from pip"}), "forbidden")
            self.assertEqual(self.app.invoke("app_platform"), f"linux-{platform.machine()}")
        finally:
            self.app.switch_to_main()
            self.app.invoke("pip_media_control", {"action": "close"})
        self.assertIn("[ipc-guard] komut reddedildi (pencere pip-core): dbg_log",
                      self.app.wait_log("komut reddedildi"))

    def test_content_policy_holds_under_automation(self):
        # A script element the page adds is refused by the content policy, as without the switch.
        ran = self.app.driver.execute_async_script("""
            const done = arguments[0];
            window.__ran = 0;
            const s = document.createElement("script");
            s.textContent = "window.__ran = 1;";
            document.body.appendChild(s);
            setTimeout(() => done(window.__ran), 100);
        """)
        self.assertEqual(ran, 0)
        header = self.app.driver.execute_async_script("""
            const done = arguments[0];
            fetch("index.html").then((r) => done(r.headers.get("content-security-policy")), (e) => done(String(e)));
        """)
        self.assertIn("script-src 'self' 'sha256-", header)

    def test_content_policy_lets_the_page_reach_the_configured_service(self):
        # The instance runs with VELORN_SERVICE_URL naming the stand-in. A fetch there is not refused by
        # the policy (it fails on the network: the page cannot resolve the stand-in's name), one to
        # another host is; violations are reported in order, so once the second's report is in, a
        # refusal of the first would be in too.
        base = self.service.base_url
        refused = self.app.driver.execute_async_script("""
            const service = arguments[0];
            const done = arguments[arguments.length - 1];
            const seen = [];
            document.addEventListener("securitypolicyviolation", (e) => {
                seen.push(e.blockedURI);
                if (e.blockedURI.startsWith("https://elsewhere.invalid")) done(seen);
            });
            fetch(service + "/updates/latest.json").catch(() => {});
            fetch("https://elsewhere.invalid/x").catch(() => {});
        """, base)
        self.assertEqual([u for u in refused if not u.startswith("https://elsewhere.invalid")], [])
        header = self.app.driver.execute_async_script("""
            const done = arguments[0];
            fetch("index.html").then((r) => done(r.headers.get("content-security-policy")), (e) => done(String(e)))
        """)
        connect = header[header.index("connect-src"):]
        self.assertIn(base, connect)

    def test_events_reach_the_page(self):
        mark = self.app.event_mark()
        self.app.invoke("pip_media_open", {"title": "events"})
        self.app.invoke("pip_media_control", {"action": "close"})
        self.app.wait_event("pip:core-closed", since=mark)


if __name__ == "__main__":
    unittest.main()


class DialogAtExit(E2ECase):
    """A file dialog the user never answers does not hold the exit: the question is dismissed, the
    command waiting on it answers, and the exit sequence runs to its end."""

    @classmethod
    def start_instances(cls):
        cls.app = Instance("dialog-exit", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()

    def test_an_unanswered_file_dialog_is_dismissed_at_the_exit(self):
        before = _mapped_windows(self.display.name)
        # The files to upload are asked for first; nothing is queued, so the real chooser shows.
        self.app.start_call("link_fs", {"deviceId": 5, "req": {"op": "upload", "drive": "vol-1", "dir": ""}})
        deadline = time.monotonic() + 30
        while len(_mapped_windows(self.display.name)) <= len(before):
            self.assertLess(time.monotonic(), deadline, "the chooser never showed")
            time.sleep(0.05)
        report = self.app.stop(check=False)
        self.assertEqual(report, {"clean": True, "exitSequence": True, "exitCode": 0})


def _mapped_windows(display: str) -> list:
    """The display's mapped top-level windows (`xwininfo`)."""
    if not shutil.which("xwininfo"):
        raise unittest.SkipTest("xwininfo is not installed (package x11-utils)")
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], capture_output=True, text=True,
                         check=True).stdout
    ids = [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]
    mapped = []
    for wid in ids:
        info = subprocess.run(["xwininfo", "-display", display, "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            mapped.append(wid)
    return mapped
