"""The main window's Account area, used as a person uses it: signing in through the page's own form
(which posts to the stand-in's sign-in endpoint), this computer registered for sync, the signed-in state
on the next start, signing out with what it stops, this computer unlinked from sync and registered
again; its fingerprint shown, its device key renewed after asking (with the e-mail code an account
asks for), and, unlinked, attached again to its earlier record found by the fingerprint; wrong passwords, a service that never answers,
stalls mid-answer (at sign-in, at the start and at sign-out), floods its answer or goes away mid-request, and names that carry markup or
right-to-left marks."""

import shutil

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.accounts import fill_sign_in
from velorn_e2e.hub import ServiceHub
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

USER = 8101
ACCOUNT = {"userId": USER, "username": "ayse", "email": "ayse@example.test", "password": "doğru-parola"}
# A second account whose user name holds markup and a right-to-left override.
ODD = {"userId": 8102, "username": "<b>ece</b>\u202etxt.exe", "email": "ece@example.test", "password": "p"}
LOGIN = "E-posta ya da kullanıcı adı"
# The origin of the application's pages: a fault's own answer head carries it, as the service's answers do.
PAGE_ORIGIN = "velorn-app://localhost"


class MainAccount(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", [ACCOUNT, ODD])
        cls.app = Instance("account", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)

    def setUp(self):
        self.service.clear_faults()
        self.service.release_delays()
        self.page.go("Hesap")
        if self.page.find_all("button", "Oturumu kapat"):
            self.sign_out()
        self.page.wait("form", "Giriş yap")

    def sign_in(self, login: str, password: str) -> None:
        fill_sign_in(self.page, login, password)

    def sign_out(self) -> None:
        self.page.click("button", "Oturumu kapat")
        dialog = self.page.wait("dialog", "Oturum kapatılsın mı?")
        self.page.click("button", "Oturumu kapat", within=dialog)
        self.page.wait("form", "Giriş yap")

    def test_sign_in_registers_this_computer_and_signing_out_says_what_stops(self):
        before = len(self.service.control("GET", "/__test/accounts/tokens"))
        # A wrong password: the service's own message beside the form, what was typed kept.
        self.sign_in("AYSE@example.test", "yanlış")
        alert = self.page.wait("alert")
        self.assertEqual(self.page.text(alert), "E-posta, kullanıcı adı ya da parola yanlış.")
        self.assertEqual(self.page.find("textbox", LOGIN).get_property("value"), "AYSE@example.test")
        self.assertEqual(self.app.invoke("auth_token_get"), {"available": True, "token": None, "pending": False})

        self.page.type("textbox", "Parola", ACCOUNT["password"])
        self.page.click("button", "Giriş yap")
        self.page.wait("heading", "Giriş yapıldı: ayse")
        device = self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=self.page.wait("region", "Bu bilgisayar"))
        tokens = self.service.control("GET", "/__test/accounts/tokens")[before:]
        self.assertEqual([(t["userId"], t["valid"]) for t in tokens], [(USER, True)])
        # The token the service handed out is the one stored, and sync is registered under it.
        self.assertEqual(self.app.invoke("auth_token_get")["token"], tokens[0]["token"])
        config = self.app.invoke("sync_config")
        self.assertEqual(device, f"Eşitleme cihazı olarak kayıtlı: {config['name']} (no. {config['deviceId']})")
        self.assertEqual(self.page.text(self.page.wait("link", "ayse")), "ayse")
        self.page.screenshot("signed-in")

        self.page.click("button", "Oturumu kapat")
        dialog = self.page.wait("dialog", "Oturum kapatılsın mı?")
        self.assertEqual(self.page.text(dialog),
                         "Oturum kapatılsın mı?Eşitleme durur ve oturum anahtarı bu bilgisayardan silinir; aygıt "
                         "bağlantıları ve bulut aktarımları yeniden giriş yapılana kadar başlamaz.Bilgisayardaki "
                         "dosyalarınız ve bu cihazın kaydı kalır.VazgeçOturumu kapat")
        self.page.screenshot("sign-out-question")
        self.page.click("button", "Oturumu kapat", within=dialog)
        self.page.wait_text("status", "Oturum kapatıldı: eşitleme durdu, oturum anahtarı silindi.")
        self.assertEqual(self.app.invoke("auth_token_get"), {"available": True, "token": None, "pending": False})
        self.assertEqual([t["valid"] for t in self.service.control("GET", "/__test/accounts/tokens")[before:]], [False])
        self.assertEqual(self.app.invoke("sync_status")["state"] in ("idle", "paused", "offline", "error"), True)
        self.assertEqual(self.page.text(self.page.wait("link", "Giriş yapılmadı")), "Giriş yapılmadı")
        # The device's registration stays for the next sign-in.
        self.assertEqual(self.app.invoke("sync_config")["deviceId"], config["deviceId"])

    def test_a_slow_sign_in_by_keyboard_keeps_the_focus_in_the_form_through_a_wrong_password(self):
        # The service takes 3 s over each sign-in: the person waits in the password field, reads the
        # refusal, and corrects the password there with the keyboard alone.
        mark = len(self.service.requests())
        self.service.set_faults([{"method": "POST", "path": "/api/auth/sign-in", "delayMs": 3000, "times": 2}])
        form = self.page.wait("form", "Giriş yap")
        self.page.type("textbox", LOGIN, ACCOUNT["username"])
        password = self.page.type("textbox", "Parola", "yanlış")
        self.page.keys(Keys.ENTER)
        waiting = self.page.wait("button", "Giriş yapılıyor…", within=form)
        self.assertTrue(self.app.script("return document.activeElement === arguments[0];", password),
                        f"waiting, the focus left the password field for {self.page.name(self.page.focused())!r}")
        self.assertEqual(waiting.get_attribute("aria-disabled"), "true")
        # A second Enter while the first waits sends nothing more.
        self.page.keys(Keys.ENTER)
        alert = self.page.wait("alert", within=form, timeout=30)
        self.assertEqual(self.page.text(alert), "E-posta, kullanıcı adı ya da parola yanlış.")
        self.assertTrue(self.app.script("return document.activeElement === arguments[0];", password),
                        f"the focus left the password field for {self.page.name(self.page.focused())!r}")
        self.page.chord(Keys.CONTROL, "a")
        self.page.keys(ACCOUNT["password"], Keys.ENTER)
        self.page.wait("heading", "Giriş yapıldı: ayse", timeout=30)
        signins = [r for r in self.service.requests()[mark:] if r.get("path") == "/api/auth/sign-in"]
        self.assertEqual(len(signins), 2, signins)

    def test_this_computer_is_unlinked_from_sync_after_asking_and_registered_again(self):
        self.sign_in(ACCOUNT["username"], ACCOUNT["password"])
        region = self.page.wait("region", "Bu bilgisayar")
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=region)
        before = self.app.invoke("sync_config")["deviceId"]
        self.assertIsNotNone(before)
        # Escape keeps the registration.
        self.page.click("button", "Eşitlemeden ayır", within=region)
        self.page.wait("dialog", "Bu bilgisayar eşitlemeden ayrılsın mı?")
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "Bu bilgisayar eşitlemeden ayrılsın mı?")
        self.assertEqual(self.app.invoke("sync_config")["deviceId"], before)
        self.page.click("button", "Eşitlemeden ayır", within=region)
        dialog = self.page.wait("dialog", "Bu bilgisayar eşitlemeden ayrılsın mı?")
        self.assertIn("Dosyalarınız yerinde kalır.", self.page.text(dialog))
        self.page.click("button", "Eşitlemeden ayır", within=dialog)
        self.page.wait_text("status", "Eşitleme cihazı olarak henüz kayıtlı değil.", within=region)
        self.page.wait_text(region, "Bu bilgisayar eşitlemeden ayrıldı")
        self.assertIsNone(self.app.invoke("sync_config")["deviceId"])
        self.page.screenshot("unlinked")
        self.assertEqual(self.page.overflows_at(), {})
        # Registered again, it is a new sync device.
        self.page.click("button", "Yeniden kaydet", within=region)
        said = self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=region, timeout=60)
        after = self.app.invoke("sync_config")["deviceId"]
        self.assertIsNotNone(after)
        self.assertNotEqual(after, before)
        self.assertIn(f"(no. {after})", said)

    def test_the_hub_connection_comes_with_the_sign_in_and_goes_with_the_sign_out(self):
        self.sign_in("ayse", ACCOUNT["password"])
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=self.page.wait("region", "Bu bilgisayar"))
        device = self.app.invoke("sync_config")["deviceId"]
        hub = ServiceHub(self.service, {device: self.app})
        hub.wait_connected(device)
        self.page.go("Aygıtlar")
        self.page.wait("status", "Hizmet bağlantısı:", exact=False, text=": bağlı")
        self.page.go("Hesap")
        self.sign_out()
        hub.wait_connected(device, connected=False)
        self.page.go("Aygıtlar")
        self.page.wait("status", "Hizmet bağlantısı:", exact=False, text="yok (oturum açılmadı)")
        # What the service pushes meanwhile waits for the device's next sign-in.
        hub.push(device, "LinkCapsNudge", {"fromDeviceId": 1, "feature": "clip_auto", "reasonCode": "later"})
        self.page.go("Hesap")
        self.sign_in("ayse", ACCOUNT["password"])
        hub.wait_delivered("LinkCapsNudge", to=device, match=lambda p: p["reasonCode"] == "later")

    def test_this_computers_fingerprint_a_new_device_key_and_its_earlier_record(self):
        self.sign_in(ACCOUNT["username"], ACCOUNT["password"])
        region = self.page.wait("region", "Bu bilgisayar")
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=region)
        config = self.app.invoke("sync_config")
        device = config["deviceId"]
        # The fingerprint, as the service's record knows this computer.
        fp = self.app.invoke("sync_fingerprint")
        self.assertRegex(fp, r"^[0-9a-f]{64}$")
        shown = self.page.text(self.page.wait("status", "Bu bilgisayarın parmak izi", within=region))
        self.assertEqual(shown.replace(" ", ""), fp)
        self.assertEqual(len(shown.split(" ")), 16)

        # A new device key, asked first (reached by the keyboard, its focus ring whole); Escape keeps the
        # old one.
        self.service.clear_requests()
        self.page.tab_to("button", "Cihaz anahtarını yenile", within=region)
        self.assertIsNone(self.page.focus_problem()[1], self.page.focus_problem())
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", "Cihaz anahtarı yenilensin mi?")
        self.assertIn("eski anahtar bundan sonra geçmez", self.page.text(dialog))
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "Cihaz anahtarı yenilensin mi?")
        rekey = f"/api/sync/devices/{device}/rekey"
        self.assertEqual([r for r in self.service.requests() if r["path"] == rekey], [])
        # The account asks for its e-mail code: the field comes beside the control, a wrong code is
        # refused with the service's word and stays typed, the right one renews the key.
        self.service.control("POST", "/__test/sync-device/email-code", {"userId": USER, "code": "482913"})
        try:
            self.page.click("button", "Cihaz anahtarını yenile", within=region)
            dialog = self.page.wait("dialog", "Cihaz anahtarı yenilensin mi?")
            self.page.screenshot("renew-question")
            self.page.click("button", "Cihaz anahtarını yenile", within=dialog)
            form = self.page.wait("form", "E-posta kodu", within=region, timeout=60)
            self.assertTrue(self.page.text(self.page.wait("alert", within=region)).startswith("email_code_required:"))
            self.page.type("textbox", "E-postanıza gelen kod", "000000", within=form)
            self.page.click("button", "Kodla sürdür", within=form)
            self.page.wait("alert", within=region, text="invalid_email_code")
            self.assertEqual(self.page.find("textbox", "E-postanıza gelen kod", within=form).get_property("value"), "000000")
            self.page.screenshot("renew-email-code")
            self.page.type("textbox", "E-postanıza gelen kod", " 482913 ", within=form)
            self.page.click("button", "Kodla sürdür", within=form)
            self.page.wait("status", text="Cihaz anahtarı yenilendi.", within=region, timeout=60)
        finally:
            self.service.control("POST", "/__test/sync-device/email-code", {"userId": USER, "code": None})
        sent = [r for r in self.service.requests() if r["path"] == rekey]
        self.assertEqual([r["json"] for r in sent], [{"fingerprint": fp}, {"fingerprint": fp, "emailCode": "000000"},
                                                    {"fingerprint": fp, "emailCode": "482913"}])
        self.assertEqual([r["status"] for r in sent], [403, 403, 200])
        self.assertEqual(self.app.invoke("sync_config")["deviceId"], device)

        # Unlinked, this computer finds its record by the fingerprint and becomes that device again.
        self.page.click("button", "Eşitlemeden ayır", within=region)
        dialog = self.page.wait("dialog", "Bu bilgisayar eşitlemeden ayrılsın mı?")
        self.page.click("button", "Eşitlemeden ayır", within=dialog)
        self.page.wait_text("status", "Eşitleme cihazı olarak henüz kayıtlı değil.", within=region)
        self.page.click("button", "Bu bilgisayarın önceki kaydını bul", within=region)
        records = self.page.wait("list", "Bu bilgisayarın kayıtları", within=region, timeout=60)
        name = f"{config['name']} (no. {device})"
        row = self.page.wait("listitem", name, within=records)
        self.page.screenshot("earlier-record")
        self.page.click("button", f"{name} kaydına bağlan", within=row)
        said = self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=region, timeout=60)
        self.assertEqual(said, f"Eşitleme cihazı olarak kayıtlı: {name}")
        self.assertEqual(self.app.invoke("sync_config")["deviceId"], device)
        self.page.wait_gone("list", "Bu bilgisayarın kayıtları")
        self.page.wait("button", "Cihaz anahtarını yenile", within=region)

    def test_a_computer_the_service_has_no_record_of_is_told_so(self):
        self.sign_in(ACCOUNT["username"], ACCOUNT["password"])
        region = self.page.wait("region", "Bu bilgisayar")
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=region)
        self.page.click("button", "Eşitlemeden ayır", within=region)
        self.page.click("button", "Eşitlemeden ayır", within=self.page.wait("dialog", "Bu bilgisayar eşitlemeden ayrılsın mı?"))
        self.page.wait_text("status", "Eşitleme cihazı olarak henüz kayıtlı değil.", within=region)
        # A service that refuses the look-up: its word beside the button.
        self.service.set_faults({"path": "/api/sync/devices/resume", "status": 503,
                                 "body": {"error": "unavailable", "message": "bakımda"}, "times": 2})
        said = self.app.invoke_error("sync_resume", {"token": self.app.invoke("auth_token_get")["token"],
                                                     "api": self.app.invoke("app_about")["serviceUrl"]})
        self.page.click("button", "Bu bilgisayarın önceki kaydını bul", within=region)
        alert = self.page.wait("alert", within=region, timeout=60)
        self.assertTrue(self.page.text(alert).startswith(said), (self.page.text(alert), said))
        # No record carries this fingerprint: said so, with registering anew still offered.
        self.service.set_faults({"path": "/api/sync/devices/resume", "body": {"devices": []}, "times": 1})
        self.page.click("button", "Bu bilgisayarın önceki kaydını bul", within=region)
        self.page.wait("status", text="bu bilgisayarın parmak izini taşıyan bir cihaz kaydı yok", within=region, timeout=60)
        self.page.click("button", "Yeniden kaydet", within=region)
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=region, timeout=60)

    def test_the_next_start_shows_the_account_signed_in(self):
        self.sign_in("ayse", ACCOUNT["password"])
        self.page.wait("heading", "Giriş yapıldı: ayse")
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=self.page.wait("region", "Bu bilgisayar"))
        device = self.app.invoke("sync_config")["deviceId"]
        root = self.app.root
        self.app.stop()
        again = Instance("account-again", service=self.service, display=self.display, page_service=True, keyring=True, root=str(root))
        try:
            again.start()
            page = Page(again)
            page.wait("link", "ayse")
            page.go("Hesap")
            page.wait("heading", "Giriş yapıldı: ayse")
            # Signed in at start: the page's hub connection is up without a new sign-in.
            ServiceHub(self.service, {device: again}).wait_connected(device)
            shown = page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=page.wait("region", "Bu bilgisayar"))
            self.assertTrue(shown.endswith(f"(no. {device})"), shown)
            # No second registration: the one device of the account.
            self.assertEqual(again.invoke("sync_config")["deviceId"], device)
            page.screenshot("signed-in-after-restart")
        finally:
            again.stop()
        # The class's instance comes back for the cases after this one, on the same folders.
        type(self).app = Instance("account", service=self.service, display=self.display, page_service=True, keyring=True, root=str(root))
        self.instances.append(self.app)
        self.app.start()
        type(self).page = Page(self.app)

    def test_a_start_the_service_does_not_answer_comes_right_by_itself(self):
        # Signed in, then started while the service refuses the line or holds the question unanswered:
        # the account says so and, once the service is back, goes on by itself, with no click.
        self.sign_in("ayse", ACCOUNT["password"])
        self.page.wait("heading", "Giriş yapıldı: ayse")
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=self.page.wait("region", "Bu bilgisayar"))
        device = self.app.invoke("sync_config")["deviceId"]
        root = self.app.root
        self.app.stop()
        offline = "Hizmete şu an ulaşılamıyor; oturum bu bilgisayarda açık. Bağlantı gelince yeniden denenir."
        cases = [
            ("refused", {"path": "/api/auth/me", "drop": True}),
            ("unanswered", {"path": "/api/auth/me", "delayMs": 600000}),
            # The head of an answer, then nothing more of its body while the line stays open.
            ("stalled", {"path": "/api/auth/me", "cut": {"send": 12, "length": 4000, "hold": True},
                         "headers": {"Access-Control-Allow-Origin": PAGE_ORIGIN}}),
        ]
        try:
            for name, fault in cases:
                with self.subTest(name=name):
                    self.service.set_faults(fault)
                    again = Instance(f"account-{name}", service=self.service, display=self.display, page_service=True,
                                     keyring=True, root=str(root))
                    try:
                        again.start()
                        page = Page(again)
                        watch = page.watch_errors()
                        page.go("Hesap")
                        page.wait("status", text=offline, timeout=60)
                        # Whose session it is, and this computer's device, as they were last known.
                        page.wait("heading", "Giriş yapıldı: ayse")
                        self.assertEqual(page.text(page.wait("link", "ayse (çevrimdışı)")), "ayse (çevrimdışı)")
                        shown = page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=page.wait("region", "Bu bilgisayar"))
                        self.assertTrue(shown.endswith(f"(no. {device})"), shown)
                        page.screenshot(f"offline-at-start-{name}")
                        asked = len([r for r in self.service.requests() if r["path"] == "/api/auth/me"])
                        self.service.clear_faults()
                        self.service.release_delays()
                        # Asked again by itself: the account as the service knows it, sync attached, the
                        # page's hub connection up.
                        gone = page._async("""
                            const [text, ms, done] = arguments;
                            const there = () => document.body.innerText.includes(text);
                            if (!there()) { done(true); return; }
                            const o = new MutationObserver(() => { if (!there()) { o.disconnect(); done(true); } });
                            o.observe(document.body, { subtree: true, childList: true, characterData: true });
                            setTimeout(() => { o.disconnect(); done(!there()); }, ms);
                        """, offline, 50000, timeout=50)
                        self.assertTrue(gone, "the page still says the service cannot be reached")
                        page.wait("link", "ayse")
                        ServiceHub(self.service, {device: again}).wait_connected(device)
                        self.assertGreater(len([r for r in self.service.requests() if r["path"] == "/api/auth/me"]), asked)
                        self.assertEqual(watch.errors(), [])
                    finally:
                        again.stop()
        finally:
            self.service.clear_faults()
            self.service.release_delays()
            # The class's instance comes back for the cases after this one, on the same folders.
            type(self).app = Instance("account", service=self.service, display=self.display, page_service=True, keyring=True, root=str(root))
            self.instances.append(self.app)
            self.app.start()
            type(self).page = Page(self.app)

    def test_a_session_the_service_refuses_at_a_start_asks_to_sign_in_again(self):
        # The page loaded again (as at a start) meets a refusal of its stored session: the service no
        # longer takes the token, or cannot read the one it was given. Either way the person is told the
        # session ended and signs in again; neither is taken for a service that does not answer.
        expired = "Oturumunuz sona erdi (süresi doldu ya da başka bir yerden kapatıldı); yeniden giriş yapın."
        cases = [
            ("refused", {"status": 401, "body": {"error": "unauthorized"}}),
            ("unreadable token", {"status": 400, "body": {"error": "bad_request"}}),
        ]
        for name, answer in cases:
            with self.subTest(name=name):
                self.sign_in("ayse", ACCOUNT["password"])
                self.page.wait("heading", "Giriş yapıldı: ayse")
                self.service.set_faults({"path": "/api/auth/me", **answer})
                try:
                    self.app.driver.refresh()
                    self.page.wait("status", text=expired, timeout=60)
                    self.page.wait("form", "Giriş yap")
                    self.assertEqual(self.page.text(self.page.wait("link", "Giriş yapılmadı")), "Giriş yapılmadı")
                    self.assertNotIn("Hizmete şu an ulaşılamıyor", self.app.script("return document.body.innerText;"))
                    self.assertEqual(self.app.invoke("auth_token_get"), {"available": True, "token": None, "pending": False})
                    self.page.screenshot(f"refused-at-start-{name.replace(' ', '-')}")
                finally:
                    self.service.control("DELETE", "/__test/faults")

    def test_a_session_ended_elsewhere_and_met_by_the_back_end_asks_to_sign_in_again(self):
        # The session ends on another computer while the person is in the Sync area: the application's own
        # requests (sync's, the device list's), not the page's, are the first to meet the refusal. The
        # person is taken to sign in again, told why, as when the page meets it itself.
        self.sign_in("ayse", ACCOUNT["password"])
        self.page.wait("heading", "Giriş yapıldı: ayse")
        self.page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=self.page.wait("region", "Bu bilgisayar"))
        self.page.go("Eşitleme")
        self.page.wait("button", "Şimdi çek", timeout=30)
        self.service.control("DELETE", "/__test/requests")
        token = [t["token"] for t in self.service.control("GET", "/__test/accounts/tokens") if t["valid"]][-1]
        status, _ = self.service.call("POST", "/api/auth/sign-out", headers={"Authorization": f"Bearer {token}"})
        self.assertEqual(status, 204)
        self.page.wait("status", text="Oturumunuz sona erdi (süresi doldu ya da başka bir yerden kapatıldı); "
                                      "yeniden giriş yapın.", timeout=60)
        self.assertEqual(self.app.script("return document.querySelector('main').dataset.area;"), "account")
        self.page.wait("form", "Giriş yap")
        self.assertEqual(self.app.invoke("auth_token_get"), {"available": True, "token": None, "pending": False})
        # The page asked about the session once the application's requests had met the refusal.
        paths = [r["path"] for r in self.service.requests() if r.get("status") == 401]
        self.assertIn("/api/auth/me", paths)
        self.assertNotEqual(paths[0], "/api/auth/me", paths)
        self.page.screenshot("session-ended-met-by-the-back-end")
        # Signed in again, the person is back in the Sync area.
        self.sign_in("ayse", ACCOUNT["password"])
        self.page.wait("button", "Şimdi çek", timeout=60)
        self.assertEqual(self.app.script("return document.querySelector('main').dataset.area;"), "sync")

    def test_sign_in_with_the_keyboard_only(self):
        field = self.page.tab_to("textbox", LOGIN)
        self.assertNotEqual(self.app.script("return getComputedStyle(arguments[0]).outlineStyle;", field), "none")
        self.page.keys("ayse", Keys.TAB, ACCOUNT["password"], Keys.ENTER)
        self.page.wait("heading", "Giriş yapıldı: ayse")
        self.page.tab_to("button", "Oturumu kapat")
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", "Oturum kapatılsın mı?")
        # Escape leaves the question and keeps the session.
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "Oturum kapatılsın mı?")
        self.assertIsNotNone(self.app.invoke("auth_token_get")["token"])
        self.page.tab_to("button", "Oturumu kapat")
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", "Oturum kapatılsın mı?")
        self.page.tab_to("button", "Oturumu kapat", within=dialog)
        self.assertTrue(self.app.script("return arguments[0].contains(document.activeElement);", dialog))
        self.page.keys(Keys.ENTER)
        self.page.wait("form", "Giriş yap")

    def test_a_sign_in_the_service_never_answers_can_be_given_up(self):
        # The service holds the question unanswered, or answers its head and then stalls mid-body: either
        # way the person can stop waiting, and left alone the sign-in ends at its time limit.
        stalled = {"path": "/api/auth/sign-in", "method": "POST", "cut": {"send": 12, "length": 4000, "hold": True},
                   "headers": {"Access-Control-Allow-Origin": PAGE_ORIGIN}}
        cases = [
            ("unanswered", {"path": "/api/auth/sign-in", "method": "POST", "delayMs": 120000}, True),
            ("stalled mid-answer", stalled, True),
            ("stalled mid-answer, left alone", stalled, False),
        ]
        for name, fault, give_up in cases:
            with self.subTest(name=name):
                self.service.set_faults(fault)
                self.sign_in("ayse", ACCOUNT["password"])
                self.page.wait("button", "Giriş yapılıyor…")
                if give_up:
                    self.page.screenshot(f"sign-in-pending-{name}")
                    self.page.click("button", "Beklemeyi bırak")
                    alert = self.page.wait("alert")
                    self.assertEqual(self.page.text(alert), "Beklemeyi bıraktınız; işlem arka planda sürüyor olabilir.")
                else:
                    alert = self.page.wait("alert", timeout=60)
                    self.assertTrue(self.page.text(alert).endswith("Hizmet zamanında yanıt vermedi; yeniden deneyin."),
                                    self.page.text(alert))
                self.assertEqual(self.page.find("textbox", LOGIN).get_property("value"), "ayse")
                self.assertEqual(self.page.find("textbox", "Parola").get_property("value"), ACCOUNT["password"])
                self.page.wait("button", "Giriş yap")
                self.assertEqual(self.app.invoke("auth_token_get")["token"], None)
                self.service.clear_faults()
                self.service.release_delays()

    def test_signing_out_while_the_service_stalls_its_answer_still_signs_out(self):
        # The service takes the sign-out and stalls mid-answer: the session still leaves this computer,
        # once the page has waited out its time limit for the answer.
        self.sign_in("ayse", ACCOUNT["password"])
        self.page.wait("heading", "Giriş yapıldı: ayse")
        self.service.set_faults({"path": "/api/auth/sign-out", "method": "POST",
                                 "cut": {"send": 12, "length": 4000, "hold": True},
                                 "headers": {"Access-Control-Allow-Origin": PAGE_ORIGIN}})
        try:
            self.page.click("button", "Oturumu kapat")
            dialog = self.page.wait("dialog", "Oturum kapatılsın mı?")
            self.page.click("button", "Oturumu kapat", within=dialog)
            self.page.wait_text("status", "Oturum kapatıldı: eşitleme durdu, oturum anahtarı silindi.", timeout=60)
            self.assertEqual(self.app.invoke("auth_token_get"), {"available": True, "token": None, "pending": False})
            self.assertEqual(self.page.text(self.page.wait("link", "Giriş yapılmadı")), "Giriş yapılmadı")
            self.page.wait("form", "Giriş yap")
        finally:
            self.service.clear_faults()
            self.service.release_delays()

    def test_the_service_going_away_mid_sign_in_is_said_so(self):
        cases = [
            ({"path": "/api/auth/sign-in", "method": "POST", "drop": True},
             "Hizmete ulaşılamıyor; bağlantınızı denetleyin."),
            ({"path": "/api/auth/sign-in", "method": "POST", "malformed": True},
             "Hizmetin yanıtı okunamadı; yeniden deneyin."),
            ({"path": "/api/auth/sign-in", "method": "POST", "status": 429, "body": {"error": "too_many_requests"}},
             "Çok fazla deneme; biraz bekleyip yeniden deneyin."),
        ]
        for fault, hint in cases:
            with self.subTest(fault=fault):
                self.service.set_faults(fault)
                self.sign_in("ayse", ACCOUNT["password"])
                alert = self.page.wait("alert")
                self.assertTrue(self.page.text(alert).endswith(hint), self.page.text(alert))
                self.assertEqual(self.app.invoke("auth_token_get")["token"], None)
                self.page.wait("button", "Giriş yap")
        self.service.clear_faults()

    def test_a_sign_in_answer_larger_than_any_answer_is_not_read_whole(self):
        # The service answers the sign-in with 128 MiB of filler: the page stops reading at the most an
        # answer may hold, says so, and keeps the form as it was.
        self.service.set_faults({"path": "/api/auth/sign-in", "method": "POST", "flood": 128 * 1024 * 1024,
                                 "headers": {"Access-Control-Allow-Origin": PAGE_ORIGIN}})
        try:
            self.sign_in("ayse", ACCOUNT["password"])
            alert = self.page.wait("alert")
            self.assertEqual(self.page.text(alert),
                             "Hizmetin yanıtı 4 MiB'tan büyük. Hizmetin yanıtı okunamadı; yeniden deneyin.")
            self.assertEqual(self.app.invoke("auth_token_get")["token"], None)
            self.assertEqual(self.page.find("textbox", LOGIN).get_property("value"), "ayse")
            self.page.wait("button", "Giriş yap")
        finally:
            self.service.clear_faults()

    def test_a_refusal_of_any_length_leaves_the_form_in_view(self):
        # The service's own words for a refusal, a megabyte of them: the note beside the form shows their
        # start and what to do, and the form stays where the person types.
        hint = "E-posta, kullanıcı adı ya da parola yanlış."
        words = "Bu hesap geçici olarak kilitlendi. " * 30000
        self.service.set_faults({"path": "/api/auth/sign-in", "method": "POST", "status": 401,
                                 "body": {"error": "invalid_credentials", "message": words}})
        self.sign_in("ayse", ACCOUNT["password"])
        alert = self.page.wait("alert")
        text = self.page.text(alert)
        self.assertTrue(text.endswith(hint), text[-200:])
        shown = text[:-len(hint)].rstrip()
        self.assertEqual(shown, words[:1000] + "…")
        self.assertEqual(self.app.invoke("auth_token_get")["token"], None)
        # The note and the form fit the window: the button is where the person clicks it again.
        view = self.app.script(
            "const a = arguments[0].getBoundingClientRect(), b = arguments[1].getBoundingClientRect();"
            "return [a.height, b.top, b.bottom, window.innerHeight];",
            alert, self.page.find("button", "Giriş yap"))
        self.assertLess(view[0], view[3], view)
        self.assertGreaterEqual(view[1], 0, view)
        self.assertLessEqual(view[2], view[3], view)
        self.service.clear_faults()
        self.page.type("textbox", "Parola", ACCOUNT["password"])
        self.page.click("button", "Giriş yap")
        self.page.wait("heading", "Giriş yapıldı: ayse")
        self.sign_out()

    def test_a_name_with_markup_and_a_direction_mark_shows_as_text(self):
        self.sign_in("ece@example.test", "p")
        heading = self.page.wait("heading", "Giriş yapıldı:", exact=False)
        self.assertEqual(self.page.text(heading), "Giriş yapıldı: <b>ece</b><U+202E>txt.exe")
        self.assertEqual(self.app.script("return document.querySelectorAll('#app b').length;"), 0)
        self.page.screenshot("odd-name")
        self.sign_out()
