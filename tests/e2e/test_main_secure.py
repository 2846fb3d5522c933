"""The main window's Secure Area as a person uses it: set up with a password and the recovery key shown
once, locked and unlocked with this computer's key, the password and the recovery key, a wrong password
and a refused weak one shown beside their control; vaults with secrets (created, opened, read, deleted)
and a vault's passphrase changed with odd names, kept by the back end and not in the page's storage (one
an earlier page kept there moved over); keyboard only; this computer's key forgotten and the computer
remembered again."""

import json
import time

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.share_pair import allow_viewer as approve_dialog
from velorn_e2e.testing import E2ECase

ACCOUNT = {"userId": 8301, "username": "selin", "email": "selin@example.test", "password": "pw"}
PASSWORD = "Uzun-Parola-42"


class MainSecure(E2ECase):
    recovery = None

    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", ACCOUNT)
        cls.app = Instance("secure", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        sign_in_on_page(cls.page, ACCOUNT["username"], ACCOUNT["password"], ACCOUNT["username"])

    def state(self, want: str) -> None:
        self.page.wait("status", text=f"Güvenli Alan durumu: {want}")

    def keys_doc(self) -> dict:
        token = self.app.invoke("auth_token_get")["token"]
        return self.app.invoke("secure_api", {"token": token, "method": "GET", "path": "/secure-area/keys"})

    def page_storage_of_vaults(self) -> list:
        """The entries of the page's own storage that hold anything of a vault."""
        return self.app.script("""
            return Object.keys(localStorage).filter((k) => /vault/i.test(k) || /kdf|ciphertext|sealed/.test(localStorage.getItem(k)));
        """)

    def lock(self) -> None:
        self.page.click("button", "Kilitle", within=self.page.wait("region", "Güvenli Alan açık"))
        self.state("Kilitli")
        self.assertFalse(self.app.invoke("secure_info")["unlocked"])

    def test_a_set_up_with_the_recovery_key_shown_once(self):
        self.page.go("Güvenli Alan")
        self.state("Kurulmadı")
        self.assertEqual(self.keys_doc()["status"], 404)
        form = self.page.wait("form", "Güvenli Alan'ı kur")
        self.page.screenshot("not-set-up")
        # The strength follows what is typed; two passwords that differ stop before any key is made.
        self.page.type("textbox", "Güvenli Alan parolası", "kısa")
        self.page.wait("status", text="Parola gücü: çok zayıf", within=form)
        self.page.type("textbox", "Parola (yeniden)", "kisa")
        self.page.click("button", "Devam")
        self.assertEqual(self.page.text(self.page.wait("alert", within=form)), "İki parola aynı değil.")
        # One the system calls weak is refused by it, beside the button, with both fields kept.
        self.page.type("textbox", "Güvenli Alan parolası", "abcdefgh")
        self.page.type("textbox", "Parola (yeniden)", "abcdefgh")
        self.page.click("button", "Devam")
        self.page.wait("alert", text="weak_password", within=form)
        self.assertEqual(self.app.script("return arguments[0].value;", self.page.find("textbox", "Güvenli Alan parolası")), "abcdefgh")

        self.page.type("textbox", "Güvenli Alan parolası", PASSWORD)
        self.page.wait("status", text="Parola gücü: güçlü", within=form)
        self.page.type("textbox", "Parola (yeniden)", PASSWORD)
        self.assertEqual(self.page.find_all("checkbox", "Bu bilgisayar Güvenli Alan'ı parolasız açabilsin")[0].is_selected(), True)
        self.page.click("button", "Devam")
        card = self.page.wait("region", "Kurtarma anahtarınız", timeout=60)
        key = self.page.text(self.page.find("status", "Kurtarma anahtarı", within=card))
        self.assertRegex(key, r"^[A-Z0-9]+(-[A-Z0-9]+)+$")
        # Nothing is kept before the person says the key is stored.
        finish = self.page.find("button", "Kurulumu bitir", within=card)
        self.assertFalse(finish.is_enabled())
        self.assertIn("Önce kurtarma anahtarını sakladığınızı onaylayın.", self.page.text(card))
        self.assertEqual(self.keys_doc()["status"], 404)
        self.page.screenshot("recovery-key")
        self.page.click("checkbox", "Kurtarma anahtarını sakladım", within=card)
        # The service refusing the keys: its answer beside the button, the key still shown, nothing kept.
        self.service.set_faults({"path": "/secure-area/keys", "method": "PUT", "status": 503,
                                 "body": {"error": "unavailable", "message": "bakımda"}, "times": 1})
        self.page.click("button", "Kurulumu bitir", within=card)
        alert = self.page.wait("alert", within=card)
        self.assertEqual(self.page.text(alert), "Hizmet 503 ile yanıt verdi: unavailable: bakımda")
        self.assertEqual(self.page.text(self.page.find("status", "Kurtarma anahtarı", within=card)), key)
        self.assertFalse(self.app.invoke("secure_info")["unlocked"])
        # A service that does not answer: the button says it waits and the person can stop waiting.
        self.service.set_faults({"path": "/secure-area/keys", "method": "PUT", "delayMs": 120000, "times": 1})
        self.page.click("button", "Kurulumu bitir", within=card)
        self.page.wait("button", "Kaydediliyor…", within=card)
        self.page.click("button", "Beklemeyi bırak", within=card)
        self.page.wait("alert", within=card, text="Beklemeyi bıraktınız")
        self.assertFalse(self.app.invoke("secure_info")["unlocked"])
        self.service.release_delays()
        self.service.clear_faults()
        self.page.click("button", "Kurulumu bitir", within=card)
        self.state("Açık")
        MainSecure.recovery = key
        # The service holds the wrapped keys only: by password, by recovery key and for this device.
        doc = self.keys_doc()
        self.assertEqual(doc["status"], 200)
        body = doc["body"]
        self.assertEqual(sorted(body), ["devices", "kdf", "wrappedMasterPassword", "wrappedMasterRecovery"])
        self.assertEqual(list(body["devices"]), [str(self.app.invoke("secure_info")["deviceId"])])
        self.assertNotIn(key, str(body))
        self.assertTrue(self.app.invoke("secure_info")["unlocked"])
        # The key is gone from the page once set-up ended.
        self.assertEqual(self.page.find_all("status", "Kurtarma anahtarı"), [])
        self.assertNotIn(key, self.page.text(self.page.wait("main")))
        self.page.screenshot("unlocked")

    def test_b_locked_and_unlocked_three_ways(self):
        self.page.go("Güvenli Alan")
        self.state("Açık")
        self.lock()
        # This computer's key.
        self.page.click("button", "Bu bilgisayarla aç")
        self.state("Açık")
        self.lock()
        # A wrong password: the system's word beside the form; the right one opens.
        unlock = self.page.wait("region", "Kilidi aç")
        self.page.type("textbox", "Parola", "Yanlis-Parola-1", within=unlock)
        self.page.click("button", "Kilidi aç", within=unlock)
        self.assertEqual(self.page.text(self.page.wait("alert", within=unlock)), "parola yanlış")
        self.page.screenshot("wrong-password")
        self.page.type("textbox", "Parola", PASSWORD, within=unlock)
        self.page.click("button", "Kilidi aç", within=unlock)
        self.state("Açık")
        self.lock()
        # The recovery key as people paste it, with spaces and a line break.
        self.page.click("button", "Parolamı unuttum")
        form = self.page.wait("form", "Kurtarma anahtarıyla aç")
        self.page.type("textbox", "Kurtarma anahtarı", "AAAA-BBBB", within=form)
        self.page.click("button", "Kurtarma anahtarıyla aç", within=form)
        self.page.wait("alert", within=form)
        self.assertFalse(self.app.invoke("secure_info")["unlocked"])
        half = len(self.recovery) // 2
        self.page.type("textbox", "Kurtarma anahtarı", f"  {self.recovery[:half]}\n {self.recovery[half:]} ", within=form)
        self.page.click("button", "Kurtarma anahtarıyla aç", within=form)
        self.state("Açık")

    def test_c_keyboard_only_lock_and_unlock(self):
        self.page.go("Güvenli Alan")
        self.state("Açık")
        self.page.wait("heading", "Güvenli Alan").click()
        # Each step's control goes away with its card: the focus stays in the area, on its heading, from
        # the moment the area shows its new state (a key pressed then goes on from there).
        steps = [
            (("button", "Kilitle"), (Keys.ENTER,), "Kilitli"),
            (("textbox", "Parola"), (PASSWORD, Keys.ENTER), "Açık"),
            (("button", "Kilitle"), (Keys.ENTER,), "Kilitli"),
            (("button", "Bu bilgisayarla aç"), (Keys.ENTER,), "Açık"),
        ]
        for control, typed, state in steps:
            self.page.tab_to(*control)
            self.page.keys(*typed)
            focus = self.page.focus_when_shown("status", text=f"Güvenli Alan durumu: {state}")
            self.assertEqual(self.page.name(focus), "Güvenli Alan", f"after {control[1]!r}, once {state!r} shows")

    def test_d1_new_recovery_key_and_password(self):
        self.page.go("Güvenli Alan")
        self.state("Açık")
        # A new recovery key, after the person approves it in the system's question; shown once.
        before = self.keys_doc()["body"]
        self.page.click("button", "Yeni kurtarma anahtarı oluştur")
        approve_dialog(self.display, "Yeni kurtarma anahtarı oluşturulsun mu?")
        card = self.page.wait("region", "Yeni kurtarma anahtarınız", timeout=60)
        key = self.page.text(self.page.find("status", "Kurtarma anahtarı", within=card))
        self.assertNotEqual(key, self.recovery)
        after = self.keys_doc()["body"]
        self.assertNotEqual(after["wrappedMasterRecovery"], before["wrappedMasterRecovery"])
        self.assertEqual(after["wrappedMasterPassword"], before["wrappedMasterPassword"])
        self.page.screenshot("new-recovery-key")
        self.page.click("button", "Sakladım", within=card)
        self.page.wait_gone("region", "Yeni kurtarma anahtarınız")
        # A new password, approved the same way, replaces the old one on the service.
        form = self.page.wait("form", "Parolayı değiştir")
        self.page.type("textbox", "Güvenli Alan parolası", "Yeni-Parola-77", within=form)
        self.page.type("textbox", "Parola (yeniden)", "Yeni-Parola-77", within=form)
        self.page.click("button", "Parolayı değiştir", within=form)
        approve_dialog(self.display, "Güvenli Alan parolası değiştirilsin mi?")
        self.page.wait("status", text="Parola değiştirildi", within=form, timeout=60)
        self.lock()
        # The old recovery key and password no longer open it; the new ones do.
        self.page.click("button", "Parolamı unuttum")
        rform = self.page.wait("form", "Kurtarma anahtarıyla aç")
        self.page.type("textbox", "Kurtarma anahtarı", self.recovery, within=rform)
        self.page.click("button", "Kurtarma anahtarıyla aç", within=rform)
        self.assertEqual(self.page.text(self.page.wait("alert", within=rform)), "kurtarma anahtarı yanlış")
        unlock = self.page.wait("region", "Kilidi aç")
        self.page.type("textbox", "Parola", PASSWORD, within=unlock)
        self.page.click("button", "Kilidi aç", within=unlock)
        self.page.wait("alert", within=unlock, text="parola yanlış", timeout=60)
        self.page.type("textbox", "Kurtarma anahtarı", key, within=rform)
        self.page.click("button", "Kurtarma anahtarıyla aç", within=rform)
        self.state("Açık")
        MainSecure.recovery = key
        self.lock()
        unlock = self.page.wait("region", "Kilidi aç")
        self.page.type("textbox", "Parola", "Yeni-Parola-77", within=unlock)
        self.page.click("button", "Kilidi aç", within=unlock)
        self.state("Açık")
        # Back to the first password for the cases after this one.
        form = self.page.wait("form", "Parolayı değiştir")
        self.page.type("textbox", "Güvenli Alan parolası", PASSWORD, within=form)
        self.page.type("textbox", "Parola (yeniden)", PASSWORD, within=form)
        self.page.click("button", "Parolayı değiştir", within=form)
        approve_dialog(self.display, "Güvenli Alan parolası değiştirilsin mi?")
        self.page.wait("status", text="Parola değiştirildi", within=form, timeout=60)

    def test_d2_ten_thousand_access_requests_stay_readable_and_each_can_be_found(self):
        self.page.go("Güvenli Alan")
        self.state("Açık")
        token = self.app.invoke("auth_token_get")["token"]
        before = self.keys_doc()["body"]
        # The service's document names ten thousand devices asking for access, two of them with names of
        # a megabyte (one of characters that hide or reorder text).
        asking = {str(100_000 + n): {"publicKey": f"anahtar-{n}", "name": f"Telefon {n}"} for n in range(10_000)}
        asking["100042"]["name"] = "Uzun " + "ad" * 500_000
        asking["100043"]["name"] = "Gizli " + "\u202e\u200b" * 500_000
        self.app.invoke("secure_api", {"token": token, "method": "PUT", "path": "/secure-area/keys",
                                       "body": {**before, "requests": asking}})
        try:
            requests = self.page.wait("region", "Erişim isteyen cihazlar")
            # Only a hang check: the list is drawn well within the bound, whatever the document holds.
            started = time.monotonic()
            self.page.click("button", "Yenile", within=requests)
            listing = self.page.wait("list", "Erişim istekleri", within=requests, timeout=60)
            self.page.wait("listitem", "Telefon 0 (no. 100000)", within=listing, timeout=60)
            self.assertLess(time.monotonic() - started, 30)
            rows = self.page.find_all("listitem", within=listing)
            self.assertEqual(len(rows), 200)
            self.assertIn("9800 istek daha gösterilmiyor", self.page.text(requests))
            for row in rows:
                self.assertLessEqual(len(self.page.name(row)), 100)
            long = self.page.name(rows[42])
            self.assertTrue(long.startswith("Uzun adad") and long.endswith("… (no. 100042)"), long[:120])
            hidden = self.page.name(rows[43])
            self.assertTrue(hidden.startswith("Gizli <U+202E><U+200B>") and hidden.endswith("… (no. 100043)"), hidden[:120])
            self.page.screenshot("many-requests")
            # In a narrow window the long name wraps inside its row instead of spilling out of it.
            self.assertEqual(self.page.overflows_at(((640, 600),)), {})
            # The last one, past those drawn, is found by its number and declined.
            self.page.type("textbox", "İstekleri ada ya da numaraya göre süz", "109999", within=requests)
            row = self.page.wait("listitem", "Telefon 9999 (no. 109999)", within=requests)
            self.assertEqual(len(self.page.find_all("listitem", within=listing)), 1)
            self.assertNotIn("gösterilmiyor", self.page.text(requests))
            self.page.click("button", "Telefon 9999 (no. 109999) isteğini reddet", within=row)
            self.page.wait_gone("listitem", "Telefon 9999 (no. 109999)", within=requests, timeout=60)
            self.assertIn("Bu süzgece uyan istek yok.", self.page.text(requests))
            # The document's ids only: the driver's answer would carry its megabytes of names otherwise.
            left = self.page._async("""
                const [token, done] = arguments;
                window.velorn.invoke("secure_api", { token, method: "GET", path: "/secure-area/keys" })
                  .then((r) => done(Object.keys(r.body.requests)), (e) => done(String(e)));
            """, token, timeout=60)
            self.assertEqual(len(left), 9999)
            self.assertNotIn("109999", left)
            # By name, too.
            self.page.type("textbox", "İstekleri ada ya da numaraya göre süz", "telefon 777", within=requests)
            self.page.wait("listitem", "Telefon 7777 (no. 107777)", within=requests)
            self.assertEqual([self.page.name(r) for r in self.page.find_all("listitem", within=requests)],
                             ["Telefon 777 (no. 100777)"] + [f"Telefon {n} (no. {100_000 + n})" for n in range(7770, 7780)])
        finally:
            self.app.invoke("secure_api", {"token": token, "method": "PUT", "path": "/secure-area/keys", "body": before})
        self.page.click("button", "Yenile", within=requests)
        self.page.wait_text(requests, "Başka bir cihazınız Güvenli Alan'a erişim istediğinde burada görünür.", timeout=60)

    def test_d_vaults_and_secrets(self):
        self.page.go("Güvenli Alan")
        self.state("Açık")
        panel = self.page.wait("region", "Kasalar")
        self.assertIn("Henüz kasa yok", self.page.text(panel))
        names = [("<b>Aile</b>", "<b>Aile</b>"), ("\u202eİş", "<U+202E>İş")]
        for name, _ in names:
            form = self.page.wait("form", "Yeni kasa")
            self.page.type("textbox", "Kasanın adı", name, within=form)
            self.page.type("textbox", "Kasa parolası", "kasa-parolasi-1", within=form)
            self.page.type("textbox", "Kasa parolası (yeniden)", "kasa-parolasi-1", within=form)
            self.page.click("button", "Kasayı oluştur", within=form)
            rec = self.page.wait("status", "Kurtarma anahtarı", within=panel, timeout=60)
            self.assertTrue(self.page.text(rec))
            self.page.click("button", "Sakladım")
        # A name already in use is refused before any key work.
        form = self.page.wait("form", "Yeni kasa")
        self.page.type("textbox", "Kasanın adı", "<b>Aile</b>", within=form)
        self.page.type("textbox", "Kasa parolası", "kasa-parolasi-1", within=form)
        self.page.type("textbox", "Kasa parolası (yeniden)", "kasa-parolasi-1", within=form)
        self.page.click("button", "Kasayı oluştur", within=form)
        self.assertEqual(self.page.text(self.page.wait("alert", within=form)), "Bu adda bir kasa zaten var.")
        shown = names[1][1]
        row = self.page.wait("listitem", f"Kasa: {shown}")
        self.assertIn("Açık", self.page.text(row))
        self.page.type("textbox", "Ad", "Ev Wi-Fi", within=row)
        self.page.type("textbox", "Değer", "gizli-değer-ş", within=row)
        self.page.click("button", "Ekle", within=row)
        secret = self.page.wait("listitem", "Gizli bilgi: Ev Wi-Fi", within=row)
        self.page.click("button", "Ev Wi-Fi göster", within=secret)
        self.assertEqual(self.page.text(self.page.wait("status", "Ev Wi-Fi", within=secret)), "gizli-değer-ş")
        self.page.screenshot("vault-secret-shown")
        self.page.click("button", "Ev Wi-Fi gizle", within=secret)
        self.page.wait_gone("status", "Ev Wi-Fi", within=secret)
        # Locked, its secrets are not listed; a wrong passphrase is refused beside the field.
        self.page.click("button", f"{shown} kasasını kilitle", within=row)
        opener = self.page.wait("form", f"{shown} kasasını aç", within=row)
        self.assertEqual(self.page.find_all("listitem", "Gizli bilgi: Ev Wi-Fi"), [])
        self.page.type("textbox", f"{shown} kasa parolası", "yanlis-parola", within=opener)
        self.page.click("button", "Aç", within=opener)
        self.page.wait("alert", within=opener, timeout=60)
        self.page.type("textbox", f"{shown} kasa parolası", "kasa-parolasi-1", within=opener)
        self.page.click("button", "Aç", within=opener)
        secret = self.page.wait("listitem", "Gizli bilgi: Ev Wi-Fi", within=row, timeout=60)
        self.page.click("button", "Ev Wi-Fi göster", within=secret)
        self.assertEqual(self.page.text(self.page.wait("status", "Ev Wi-Fi", within=secret)), "gizli-değer-ş")
        # The back end keeps the sealed text, not the value; the page's own storage holds nothing of it.
        stored = (self.app.data_dir / "vaults.json").read_text()
        self.assertNotIn("gizli-değer", stored)
        self.assertIn("Ev Wi-Fi", stored)
        self.assertEqual(self.page_storage_of_vaults(), [])
        self.page.screenshot("vaults")
        self.page.click("button", "Ev Wi-Fi sil", within=secret)
        dialog = self.page.wait("dialog", "Ev Wi-Fi silinsin mi?")
        self.page.click("button", "Sil", within=dialog)
        self.page.wait_gone("listitem", "Gizli bilgi: Ev Wi-Fi")
        # A new passphrase, asked in the system's own question: two that differ are refused before any
        # key work; then only the new one opens the vault, whose record keeps the new wrap.
        before = next(v for v in json.loads((self.app.data_dir / "vaults.json").read_text()) if v["label"] == names[1][0])
        change = self.page.wait("form", f"{shown} kasa parolasını değiştir", within=row)
        self.page.type("textbox", "Yeni kasa parolası", "yeni-kasa-parolasi-2", within=change)
        self.page.type("textbox", "Yeni kasa parolası (yeniden)", "yeni-kasa-parolasi-3", within=change)
        self.page.click("button", "Parolayı değiştir", within=change)
        self.assertEqual(self.page.text(self.page.wait("alert", within=change)), "İki parola aynı değil.")
        self.page.type("textbox", "Yeni kasa parolası (yeniden)", "yeni-kasa-parolasi-2", within=change)
        self.page.click("button", "Parolayı değiştir", within=change)
        approve_dialog(self.display, "Kasa parolası değiştirilsin mi?")
        self.page.wait_text("status", "Kasa parolası değiştirildi", within=change, timeout=60)
        after = next(v for v in json.loads((self.app.data_dir / "vaults.json").read_text()) if v["label"] == names[1][0])
        self.assertNotEqual(after["kdf"], before["kdf"])
        self.assertEqual(after["ciphertext"], before["ciphertext"])
        self.page.click("button", f"{shown} kasasını kilitle", within=row)
        opener = self.page.wait("form", f"{shown} kasasını aç", within=row)
        self.page.type("textbox", f"{shown} kasa parolası", "kasa-parolasi-1", within=opener)
        self.page.click("button", "Aç", within=opener)
        self.page.wait("alert", within=opener, timeout=60)
        self.page.type("textbox", f"{shown} kasa parolası", "yeni-kasa-parolasi-2", within=opener)
        self.page.click("button", "Aç", within=opener)
        self.page.wait("form", f"{shown} kasa parolasını değiştir", within=row, timeout=60)
        self.page.screenshot("vault-passphrase-changed")
        # Locking the Secure Area closes the vaults too.
        self.lock()
        self.page.click("button", "Bu bilgisayarla aç")
        self.state("Açık")
        self.page.wait("form", f"{shown} kasasını aç")
        stored = json.loads((self.app.data_dir / "vaults.json").read_text())
        self.assertEqual([v["label"] for v in stored], [n for n, _ in names])
        for v in stored:
            self.assertRegex(v["name"], r"^v-[0-9a-f]{16}$")
            self.assertFalse(self.app.invoke("vault_is_unlocked", {"name": v["name"]}))
        # A vault an earlier page kept in its own storage: after a reload it is listed, kept by the back
        # end, and gone from the page's storage.
        old = dict(stored[0], name="v-00112233445566ff", label="Eski kasa", secrets=[])
        self.app.script("localStorage.setItem('velorn.secure.vaults', arguments[0]);", json.dumps([old]))
        self.app.driver.refresh()
        self.page.go("Güvenli Alan")
        self.page.wait("listitem", "Kasa: Eski kasa", timeout=60)
        self.assertEqual(self.page_storage_of_vaults(), [])
        kept = json.loads((self.app.data_dir / "vaults.json").read_text())
        self.assertEqual([v["label"] for v in kept], [n for n, _ in names] + ["Eski kasa"])
        self.assertEqual(kept[2]["ciphertext"], stored[0]["ciphertext"])
        names = names + [("Eski kasa", "Eski kasa")]
        for _, label in names:
            self.page.click("button", f"{label} kasasını sil")
            dialog = self.page.wait("dialog", f"{label} kasası silinsin mi?")
            self.page.click("button", "Kasayı sil", within=dialog)
            self.page.wait_gone("listitem", f"Kasa: {label}")
        self.assertIn("Henüz kasa yok", self.page.text(self.page.wait("region", "Kasalar")))

    def test_e_forgetting_this_computers_key(self):
        self.page.go("Güvenli Alan")
        self.state("Açık")
        self.page.click("button", "Bu bilgisayarın anahtarını unut")
        dialog = self.page.wait("dialog", "Bu bilgisayarın anahtarı unutulsun mu?")
        self.assertIn("İçindekiler silinmez.", self.page.text(dialog))
        self.page.click("button", "Anahtarı unut", within=dialog)
        self.state("Kilitli")
        self.assertEqual(self.page.find_all("button", "Bu bilgisayarla aç"), [])
        self.assertEqual(self.keys_doc()["body"]["devices"], {})
        self.assertFalse(self.app.invoke("secure_info")["hasDeviceKey"])
        unlock = self.page.wait("region", "Kilidi aç")
        self.page.type("textbox", "Parola", PASSWORD, within=unlock)
        self.page.click("button", "Kilidi aç", within=unlock)
        self.state("Açık")
        self.page.screenshot("forgotten-device")

        # Remembered again: a key made here wraps the open key, the service's document takes it, and
        # the Secure Area opens with this computer alone once more.
        self.page.click("button", "Bu bilgisayarı hatırla")
        self.page.wait_gone("button", "Bu bilgisayarı hatırla", timeout=30)
        self.page.wait("button", "Bu bilgisayarın anahtarını unut")
        devices = self.keys_doc()["body"]["devices"]
        self.assertEqual(list(devices), [str(self.app.invoke("secure_info")["deviceId"])])
        self.assertTrue(all(devices[k]["publicKey"] and devices[k]["wrappedMaster"] for k in devices))
        self.assertTrue(self.app.invoke("secure_info")["hasDeviceKey"])
        self.lock()
        self.page.click("button", "Bu bilgisayarla aç")
        self.state("Açık")
        self.page.screenshot("remembered-device")
