"""The main window's Settings area with a signed-in user, whose computer is registered with the
service: the download folder typed (refused outside the folders given to downloads, kept when inside
one) and picked in the folder dialog, each saved here and told to the service; "ask every time"
switched on and off; the service's other settings shown; a refusal of the service beside its control;
and the access given to files taken back after asking."""

import json

from selenium.webdriver.common.keys import Keys

from velorn_e2e.testing import SignedInCase

ACCOUNT = {"userId": 8701, "username": "selin", "email": "selin@example.test", "password": "pw"}
REFUSED = "Bu konuma erişim izni yok. Dosyayı ya da klasörü seçim penceresiyle seçin."
FIELD = "İndirme klasörünün yolu"


class MainSettingsService(SignedInCase):
    account = ACCOUNT
    app_name = "settings-svc"

    @classmethod
    def start_instances(cls):
        super().start_instances()
        cls.downloads = cls.app.folder("home") / "Downloads"
        cls.downloads.mkdir(exist_ok=True)
        cls.saved = cls.app.data_dir / "guard" / "download-dir.json"

    def setUp(self):
        self.addCleanup(self.service.clear_faults)
        self.page.go("Ayarlar")
        self.region = self.page.wait("region", "İndirme klasörü")
        self.mark = len(self.service.requests())

    def patches(self) -> list:
        """The settings changes this case sent."""
        return [r.get("json") for r in self.service.requests()[self.mark:]
                if r["method"] == "PATCH" and r["path"].startswith("/api/devices/") and r["path"].endswith("/settings")]

    def held(self) -> dict:
        return self.app.invoke("device_settings_get", {"v2": True})["body"]

    def test_the_download_folder_is_typed_or_picked_and_told_to_the_service(self):
        self.page.wait_text(self.region, "Hizmette kayıtlı bir indirme klasörü yok.")
        before = self.saved.read_text() if self.saved.exists() else None
        # Outside every folder given to downloads: refused beside the button, what was typed kept.
        outside = self.app.root / "başka yer"
        outside.mkdir(exist_ok=True)
        self.page.type("textbox", FIELD, str(outside), within=self.region)
        self.page.click("button", "Bu klasörü kullan", within=self.region)
        self.page.wait_text("alert", REFUSED, within=self.region)
        self.assertEqual(self.page.find("textbox", FIELD, within=self.region).get_attribute("value"), str(outside))
        self.assertEqual(self.saved.read_text() if self.saved.exists() else None, before)
        self.assertEqual(self.patches(), [])
        # Not a path at all: the page says what it needs.
        self.page.type("textbox", FIELD, "Gelenler", within=self.region)
        self.page.click("button", "Bu klasörü kullan", within=self.region)
        self.page.wait_text("alert", "Klasörün tam yolunu yazın (/ ile başlar).", within=self.region)

        # Inside Downloads: kept here and at the service.
        inside = self.downloads / "Gelenler <b>"
        inside.mkdir(exist_ok=True)
        self.page.type("textbox", FIELD, str(inside), within=self.region)
        self.page.click("button", "Bu klasörü kullan", within=self.region)
        self.page.wait_text("status", f"İndirme klasörü kaydedildi ve hizmete bildirildi: {inside}", within=self.region, timeout=30)
        self.page.wait_text(self.region, f"Hizmette kayıtlı indirme klasörü: {inside}")
        self.assertEqual(json.loads(self.saved.read_text()), {"dir": str(inside)})
        self.assertEqual(self.patches(), [{"downloadDir": str(inside)}])
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b').length;", self.region), 0)
        self.page.screenshot("download-folder")

        # Picked in the folder dialog: anywhere the person chooses.
        picked = self.app.folder("home") / "Belgeler"
        picked.mkdir(exist_ok=True)
        self.app.queue_picks(picked)
        self.page.click("button", "Klasör seç…", within=self.region)
        self.page.wait_text("status", f"İndirme klasörü kaydedildi ve hizmete bildirildi: {picked}", within=self.region, timeout=30)
        self.assertEqual(self.page.find("textbox", FIELD, within=self.region).get_attribute("value"), str(picked))
        self.assertEqual(json.loads(self.saved.read_text()), {"dir": str(picked)})
        self.assertEqual(self.held()["downloadDir"], str(picked))

    def test_ask_every_time_and_the_services_other_settings(self):
        switch = "Her indirmede klasörü sor"
        self.page.wait("switch", switch, within=self.region)
        self.app.invoke("device_settings_patch", {"patch": {"theme": "koyu"}, "v2": True})
        self.page.click("button", "Hizmetteki ayarları yeniden oku", within=self.region)
        others = self.page.wait("list", "Bu bilgisayarın hizmetteki diğer ayarları", within=self.region)
        self.assertIn("theme: koyu", self.page.text(others))
        was = self.page.find("switch", switch, within=self.region).is_selected()
        for want in (not was, was):
            self.page.click("switch", switch, within=self.region)
            self.page._async("""
                const [box, want, done] = arguments;
                const t = setInterval(() => { if (box.checked === want && !box.disabled && box.getAttribute("aria-busy") !== "true") { clearInterval(t); done(true); } }, 20);
            """, self.page.find("switch", switch, within=self.region), want, timeout=30)
            self.assertEqual(self.held().get("askEveryTime"), want)
        self.assertEqual(self.patches()[-2:], [{"askEveryTime": not was}, {"askEveryTime": was}])
        # The service refuses: its words beside the switch, which keeps what the service holds.
        self.service.set_faults({"path": "/api/devices/*", "method": "PATCH", "status": 500})
        self.page.click("switch", switch, within=self.region)
        alert = self.page.wait("alert", within=self.region, timeout=30)
        self.assertNotEqual(self.page.text(alert), "")
        self.assertEqual(self.page.find("switch", switch, within=self.region).is_selected(), was)
        self.page.screenshot("settings-refused")

    def test_the_access_given_to_files_is_taken_back_after_asking(self):
        region = self.page.wait("region", "Dosya erişimleri")
        self.page.click("button", "Verilen erişimleri geri al", within=region)
        dialog = self.page.wait("dialog", "Verilen erişimler geri alınsın mı?")
        self.assertIn("yeniden seçmeniz gerekir", self.page.text(dialog))
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "Verilen erişimler geri alınsın mı?")
        self.assertEqual(self.page.find_all("status", within=region), [])
        self.page.tab_to("button", "Verilen erişimleri geri al", within=region)
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", "Verilen erişimler geri alınsın mı?")
        self.page.click("button", "Geri al", within=dialog)
        self.page.wait_text("status", "Verilen erişimler geri alındı.", within=region, timeout=30)
