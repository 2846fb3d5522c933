"""The keyboard and mouse session bar in the main window, between two instances of one account, each on
an X display of its own, as a person uses it on A: B's page starts a session with B (the keyboard and
mouse stay on A), the bar names B connected and offers to move control there; moved, the bar says the
input is on B and offers to take it back, with the shortcut that does the same; taken back, the input is
on A again and the session stays up. The Devices list shows the same bar while the session runs. A
session the service ends says why beside the button that starts it again: the reason in words, what to
do (the pairing's repair where the keys are in question) and the code, until the person closes it or the
next session comes up. B's name holds markup and right-to-left text, shown as text."""

import json
import time

from velorn_e2e.kvm_case import KvmCase
from velorn_e2e.testing import MainPairCase
from velorn_e2e.x11 import pointer, wait_pointer, xdotool

USER = 9701
A, B = 970101, 970102
B_NAME = "<b>Atölye</b> ورشة"
WAIT = 60


class MainKvm(MainPairCase, KvmCase):
    """A and B with sharing on, B's input granted to A, and a logind of the test's own for each."""

    user = USER
    devices = (A, B)
    names = ("main-kvm-a", "main-kvm-b")
    device_names = ("Masaüstü", B_NAME)
    granted = ("input",)
    own_displays = True
    status_wait = WAIT

    def prepared(self) -> None:
        """Both registered for sharing, and A holding B's input grant (the hub's nudge played here)."""
        for inst in (self.a, self.b):
            self.wait_status(inst, lambda s: s["ready"], "the registration", timeout=2 * WAIT + 20)
        deadline = time.monotonic() + WAIT
        self.a.invoke("grants_hub_in")
        while not any(g.get("granter", g.get("deviceId")) == B and "input" in g.get("features", [])
                      for g in self.a.invoke("grants_state")["toMe"]):
            if time.monotonic() > deadline:
                self.fail("A never learnt B's grant")
            time.sleep(0.2)

    def test_control_moves_to_the_device_and_comes_back_from_the_session_bar(self):
        self.prepared()
        self.page.go("Aygıtlar")
        self.page.click("link", f"{B_NAME} aygıtını aç", timeout=WAIT)
        self.page.wait("heading", B_NAME, within=self.page.wait("main"))
        self.page.click("tab", "Klavye ve fare")
        panel = self.page.wait("tabpanel")
        bar = self.page.wait("region", "Klavye ve fare oturumları", within=panel, timeout=WAIT)
        self.page.wait("status", text="Klavye ve fare bu bilgisayarda.", within=bar)
        # A session first, the keyboard and mouse staying here (right after a stop B turns requests down
        # for a few seconds: the person presses again).
        deadline = time.monotonic() + WAIT
        while True:
            self.page.click("button", f"{B_NAME} aygıtını kontrol et", within=panel, timeout=WAIT)
            try:
                line = self.page.wait("listitem", f"{B_NAME}: bağlı", within=bar, timeout=15)
                break
            except Exception:
                if time.monotonic() > deadline:
                    self.fail(f"no ready session: {self.a.invoke('kvm_status')}; {self.diagnostics()}")
        self.assertEqual(self.a.invoke("kvm_status")["state"], "armed")
        self.assertEqual(self.a.script("return document.querySelectorAll('main b').length;"), 0)
        self.page.screenshot("kvm-connected")
        # Control moves into B: A's motion moves B's pointer.
        self.page.click("button", f"Kontrolü {B_NAME} aygıtına geçir", within=line)
        self.page.wait("status", text=f"Klavye ve fare şu an {B_NAME} aygıtında.", within=bar, timeout=WAIT)
        self.wait_status(self.a, lambda s: s["state"] == "remote", "A in B")
        self.wait_status(self.b, lambda s: s["state"] == "controlled", "B controlled")
        before = pointer(self.display_b)
        xdotool(self.display_a, "mousemove_relative", "--", "60", "40")
        wait_pointer(self.display_b, lambda x, y: (x, y) != before)
        back_key = self.a.invoke("kvm_settings_get")["hotkeys"]["back"]
        self.page.wait_text(bar, f"Kısayol: {back_key}")
        self.page.wait("listitem", f"{B_NAME}: girdi öteki bilgisayarda", within=bar)
        self.page.screenshot("kvm-in-b")
        # The Devices list shows the same bar.
        self.page.click("link", "← Aygıtlara dön")
        listed = self.page.wait("region", "Klavye ve fare oturumları", within=self.page.wait("main"), timeout=WAIT)
        self.page.wait("status", text=f"Klavye ve fare şu an {B_NAME} aygıtında.", within=listed)
        # Taken back from the list's bar: A holds its input, and the session stays for the next move.
        self.page.click("button", "Girdiyi bu bilgisayara geri al", within=listed)
        self.page.wait("status", text="Klavye ve fare bu bilgisayarda.", within=listed, timeout=WAIT)
        self.wait_status(self.a, lambda s: s["state"] == "armed" and len(s["sessions"]) == 1, "A back home, the session up")
        self.page.wait("button", f"Kontrolü {B_NAME} aygıtına geçir", within=listed, timeout=WAIT)
        self.page.screenshot("kvm-back")

    def open_kvm_tab(self):
        self.page.go("Aygıtlar")
        self.page.click("link", f"{B_NAME} aygıtını aç", timeout=WAIT)
        self.page.wait("heading", B_NAME, within=self.page.wait("main"))
        self.page.click("tab", "Klavye ve fare")
        return self.page.wait("tabpanel")

    def connect(self, panel, bar):
        """Presses the button until B's session is up (right after a stop B turns requests down for a
        few seconds: the person presses again); the session's line."""
        deadline = time.monotonic() + WAIT
        while True:
            self.page.click("button", f"{B_NAME} aygıtını kontrol et", within=panel, timeout=WAIT)
            try:
                return self.page.wait("listitem", f"{B_NAME}: bağlı", within=bar, timeout=15)
            except Exception:
                if time.monotonic() > deadline:
                    self.fail(f"no ready session: {self.a.invoke('kvm_status')}; {self.diagnostics()}")

    def test_the_picture_control_latency_and_clipboard_the_controller_tells_show_on_the_page(self):
        self.prepared()
        panel = self.open_kvm_tab()
        self.page.wait("region", "Klavye ve fare oturumları", within=panel, timeout=WAIT)
        event = "window.__velornEvent(arguments[0], arguments[1]);"
        # Control through B's picture: waited for, then active with the keyboard and mouse captured.
        self.a.script(event, "kvm:view-mode", {"deviceId": B, "state": "pending"})
        self.page.wait_text(panel, "Görüntüsü üzerinden denetimoturum bekleniyor")
        self.a.script(event, "kvm:view-mode", {"deviceId": B, "state": "active", "input": "capture"})
        self.page.wait_text(panel, "Görüntüsü üzerinden denetimetkin, girdi: klavye ve fare yakalanıyor")
        self.a.script(event, "kvm:latency", {"deviceId": B, "ms": 37})
        self.a.script(event, "kvm:latency", {"deviceId": A, "ms": 900})  # another device's, not B's
        self.page.wait_text(panel, "Gecikme37 ms (az önce)")
        self.a.script(event, "kvm:clipboard", {"direction": "out", "ok": False, "reason": "secure_session"})
        self.page.wait_text(panel, "Son pano aktarımıgönderilmedi: Güvenli Alan açıkken pano gönderilmez (az önce)")
        self.assertNotIn("900 ms", self.page.text(panel))
        self.page.screenshot("kvm-live")
        # Off with the controller's reason, in words.
        self.a.script(event, "kvm:view-mode", {"deviceId": B, "state": "off", "reason": "kvm_off"})
        self.page.wait_text(panel, "Görüntüsü üzerinden denetimkapalı: klavye-fare paylaşımı kapalı")
        self.a.script(event, "kvm:clipboard", {"direction": "in", "ok": True})
        self.page.wait_text(panel, "Son pano aktarımıalındı (az önce)")

    def test_a_session_the_service_ends_says_why_beside_the_button(self):
        self.prepared()
        panel = self.open_kvm_tab()
        bar = self.page.wait("region", "Klavye ve fare oturumları", within=panel, timeout=WAIT)
        repair = ("İki aygıtın eşleşmesi onarılmalı: İzinler bölümünde aygıtın anahtarını iki ekranda karşılaştırıp "
                  "onaylayın, sonra yeniden deneyin.")
        # Each note goes as the case says: with the next session, or closed by the person.
        cases = [
            ("daily_cap", "relay_daily_cap", "Hizmet aktarıcısının bugünkü sınırı doldu.",
             "Yarın ya da iki aygıt aynı yerel ağdayken yeniden deneyin.", "session"),
            ("key_changed", "key_changed", f"{B_NAME} için kayıtlı anahtar değişmiş.", repair, "close"),
        ]
        for reason, code, message, hint, goes in cases:
            with self.subTest(reason=reason):
                self.connect(panel, bar)
                # The note of the case before went when this session came up.
                self.page.wait_gone("group", "Son deneme", within=panel)
                session = self.a.invoke("kvm_status")["sessions"][0]["sessionId"]
                # The service's relay ends the session with its reason.
                self.service.control("POST", "/__test/kvm/relay", {
                    "sessionId": session, "side": "from", "text": json.dumps({"t": "end", "reason": reason})})
                try:
                    note = self.page.wait("group", "Son deneme", within=panel, timeout=WAIT)
                except Exception:
                    self.fail(f"no note: {self.a.invoke('kvm_status')}; {self.diagnostics()}")
                said = self.page.wait_text(self.page.wait("alert", within=note), f"({code})")
                self.assertIn(message, said)
                self.assertIn(hint, said)
                self.assertEqual(self.a.script("return document.querySelectorAll('main b').length;"), 0)
                self.page.screenshot(f"kvm-ended-{reason}")
                self.page.wait("button", f"{B_NAME} aygıtını kontrol et", within=panel)
                self.wait_status(self.a, lambda s: not s["sessions"], "A without a session")
                if goes == "close":
                    self.page.click("button", f"{B_NAME} hatasını kapat", within=note)
                    try:
                        self.page.wait_gone("group", "Son deneme", within=panel)
                    except Exception:
                        left = [self.page.text(g) for g in self.page.find_all("group", "Son deneme", within=panel)]
                        self.fail(f"still there: {left}; {self.a.invoke('kvm_status')}")

    def test_whether_others_may_control_this_computer_is_told_not_offered_as_a_switch(self):
        # It follows the keyboard and mouse permissions this computer gave: A gave none.
        self.prepared()
        panel = self.open_kvm_tab()
        settings = self.page.wait("region", "Ayarlar", within=panel, timeout=WAIT)
        self.page.wait_text(settings, "Diğerleri bu bilgisayarı kontrol edemez: hiçbir aygıta klavye ve fare izni "
                                      "vermediniz. İzni, aygıtın İzinler bölümünde verin.")
        self.assertEqual(self.page.find_all("checkbox", "Diğerleri bu bilgisayarı kontrol edebilsin", within=panel), [])
