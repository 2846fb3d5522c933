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
            ("tr", {"code": "incoming_refused", "deviceId": 7, "name": "Pad", "reason": "bad_key"},
             "Pad bu cihazı kontrol etmek istedi, istek reddedildi: cihazın anahtarı okunamadı"),
            ("en", {"code": "incoming_refused", "deviceId": 7, "name": "Pad", "reason": "bad_key"},
             "Pad asked to control this device and was refused: its key could not be read"),
            ("tr", {"code": "incoming_refused", "deviceId": 7, "name": "Pad", "reason": "key_fp_mismatch"},
             "Pad bu cihazı kontrol etmek istedi, istek reddedildi: cihazın anahtarı kayıtlı olanla uyuşmuyor"),
            ("en", {"code": "incoming_refused", "deviceId": 7, "name": "Pad", "reason": "key_fp_mismatch"},
             "Pad asked to control this device and was refused: its key does not match the one on record"),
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

    def test_every_kvm_notice_for_the_page_shows_its_text_in_both_languages(self):
        cases = [
            ("hop_wait", {"deviceId": 4, "name": "Desk", "from": "Laptop"},
             "Desk henüz hazır değil, imleç Laptop üzerinde kalıyor",
             "Desk is not ready yet, the pointer stays on Laptop"),
            ("hop_wait", {"deviceId": 4, "name": "", "from": ""},
             "Cihaz 4 henüz hazır değil, imleç yerinde kalıyor",
             "Device 4 is not ready yet, the pointer stays where it is"),
            ("ended", {"deviceId": 4, "name": "Desk", "reason": "peer_stopped"},
             "Desk: klavye ve fare kontrolü sona erdi (diğer cihaz durdurdu)",
             "Keyboard and mouse control of Desk ended (stopped on the other device)"),
            ("ended", {"deviceId": 4, "name": "Desk", "reason": "odd\u202e"},
             "Desk: klavye ve fare kontrolü sona erdi (odd<U+202E>)",
             "Keyboard and mouse control of Desk ended (odd<U+202E>)"),
            ("no_device_at", {"n": 3}, "3 numarasında cihaz yok", "There is no device at number 3"),
            ("no_device_at", {"n": "3"}, "? numarasında cihaz yok", "There is no device at number ?"),
            ("stopped_push_again", {"deviceId": 4},
             "Cihaz 4: kontrolü durdurmuştun; geçmek için imleci yeniden kenara it",
             "You stopped controlling Device 4; push the pointer against the edge again to go there"),
            ("remote_secure", {"name": "", "status": 2},
             "Cihaz korumalı bir ekran gösteriyor (oturum açma gibi), klavye ve fare burada kalıyor",
             "The device shows a protected screen (such as sign-in), keyboard and mouse stay here"),
            ("target_no_input", {"deviceId": 4, "name": "Mac", "reason": "mac_accessibility_denied", "platform": "macos"},
             "Mac klavye ve fare girdisi alamıyor (erişilebilirlik izni verilmemiş), cihaza geçilmiyor",
             "Mac cannot take keyboard and mouse input (accessibility access not allowed), so it is not entered"),
            ("no_input", {"deviceId": 4, "reason": "no_input_permission"},
             "Cihaz 4 girdiyi reddetti (girdi izni yok), bu cihaza dönüldü",
             "Device 4 refused the input (no input permission), back on this device"),
            ("input_refused_here", {"name": "Desk", "reason": "no_input_permission"},
             "Desk bu cihaza geçmek istedi, ancak burada girdi üretilemiyor (girdi izni yok)",
             "Desk wanted to enter this device, but input cannot be made here (no input permission)"),
            ("input_refused_here", {"name": "Desk", "reason": "xtest_missing"},
             "Desk bu cihaza geçmek istedi, ancak burada girdi üretilemiyor (ekranda girdi uzantısı yok)",
             "Desk wanted to enter this device, but input cannot be made here (the display has no input extension)"),
            ("view_unavailable", {"deviceId": 4, "name": "Desk", "reason": "disabled_by_user"},
             "Desk: ekranları bu bilgisayarda gösterilemiyor (disabled_by_user)",
             "The screens of Desk cannot be shown on this computer (disabled_by_user)"),
            ("scene_shows_device", {"deviceId": 4, "name": "Desk"},
             "Desk kullanılan sahnede zaten gösteriliyor", "Desk is already shown by the scene in use"),
            ("key_changed", {"deviceId": 4, "name": "Desk"},
             "Desk: cihazın anahtarı değişmiş, yeniden kontrol etmeden önce doğrula",
             "The key of Desk has changed; verify it before controlling it again"),
            ("idle_released", {"min": 15},
             "15 dakika girdi olmadığı için klavye ve fare bu cihaza döndü",
             "Keyboard and mouse came back to this device after 15 minutes without input"),
            ("emergency", {}, "Acil durdurma: klavye ve fare kontrolü sona erdi",
             "Emergency stop: keyboard and mouse control ended"),
        ]
        # The texts alone: an "emergency" notice reaching the native side would stop every link.
        try:
            for code, fields, tr, en in cases:
                for lang, text in (("tr", tr), ("en", en)):
                    with self.subTest(code=code, fields=fields, lang=lang):
                        shown = self.app.script("return window.velornKvmNotice.text(arguments[0], arguments[1]);",
                                                {"code": code, **fields}, lang)
                        self.assertEqual(shown, text)
            # One reaches the notice area as the event hands it.
            shown = self.app.script("""
                document.documentElement.lang = "en";
                window.__velornEvent("kvm:notice", arguments[0]);
                const last = document.querySelector("#kvm-notices > p:last-child");
                return last && [last.dataset.code, last.textContent];
            """, {"code": "no_device_at", "n": 9})
            self.assertEqual(shown, ["no_device_at", "There is no device at number 9"])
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
        directives = header.split("; ")
        self.assertIn("script-src 'self'", directives)
        self.assertEqual([d for d in directives if "unsafe-inline" in d], ["style-src-elem 'self' 'unsafe-inline'"])
        self.assertIn("style-src-attr 'none'", directives)
        self.assertNotIn("sha256", header)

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
