"""The main window's Settings area as a person uses it: start at login (the autostart entry written and
removed), the download folder kept on this computer alone while it is not registered with the service, the update check and its answer beside the button, crash reports switched off and on
(a huge file or a link among them is not listed),
system components checked, the log folder shown, the language switched to English and back, and the
application quit from its button, after asking, with a clean exit."""

import json

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance, processes
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase


class MainSettings(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("settings", service=cls.service, display=cls.display, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)

    def setUp(self):
        self.page.go("Ayarlar")

    def test_start_at_login_writes_and_removes_the_autostart_entry(self):
        entry = self.app.folder("config") / "autostart" / "com.velorn.omnidesk.desktop"
        box = self.page.wait("checkbox", "Oturum açılınca başlat")
        self.assertFalse(box.is_selected())
        self.page.click(box)
        self.page._async("""
            const [box, done] = arguments;
            const t = setInterval(() => { if (box.checked && !box.disabled && !box.hasAttribute("aria-busy")) { clearInterval(t); done(true); } }, 20);
        """, box, timeout=15)
        self.assertIn("--hidden", entry.read_text())
        self.page.click(box)
        self.page._async("""
            const [box, done] = arguments;
            const t = setInterval(() => { if (!box.checked && !box.disabled && !box.hasAttribute("aria-busy")) { clearInterval(t); done(true); } }, 20);
        """, box, timeout=15)
        self.assertFalse(entry.exists())

    def test_the_switches_keep_the_focus_while_their_change_goes_through(self):
        # Each box switched with the Space bar, on and off again: the focus stays on it while the command
        # runs and after, so the next Tab goes on from there (a box disabled meanwhile dropped the focus
        # to the top of the window).
        autostart = self.app.folder("config") / "autostart" / "com.velorn.omnidesk.desktop"
        boxes = [
            ("Oturum açılınca başlat", autostart.exists),
            ("Çökme raporlarını gönder", lambda: self.app.invoke("crash_info")["enabled"]),
        ]
        for name, held in boxes:
            box = self.page.tab_to("checkbox", name)
            was = box.is_selected()
            for want in (not was, was):
                self.page.keys(" ")
                self.page._async("""
                    const [box, want, done] = arguments;
                    const t = setInterval(() => { if (box.checked === want && !box.hasAttribute("aria-busy")) { clearInterval(t); done(true); } }, 20);
                """, box, want, timeout=15)
                self.assertEqual(held(), want, name)
                self.assertTrue(self.app.script("return document.activeElement === arguments[0];", box),
                                f"{name}: the focus went to {self.page.name(self.page.focused())!r}")
                self.assertIsNone(self.page.focus_problem()[1], name)

    def test_the_log_folder_and_the_version_are_shown(self):
        logs = self.app.folder("state") / "com.velorn.omnidesk" / "logs"
        region = self.page.wait("region", "Günlükler")
        self.page.wait_text(region, f"Günlük klasörü: {logs}")
        self.page.wait("region", "Hakkında", text="Velorn Omnidesk 0.3.9 · linux-")
        self.page.screenshot("settings")

    def test_without_a_registered_computer_the_download_folder_is_kept_here_only(self):
        region = self.page.wait("region", "İndirme klasörü")
        alert = self.page.wait("alert", within=region, timeout=30)
        self.assertIn("no_device", self.page.text(alert))
        self.assertIn("Bu bilgisayar henüz hizmete kayıtlı değil", self.page.text(alert))
        switch = self.page.find("switch", "Her indirmede klasörü sor", within=region)
        self.assertFalse(switch.is_enabled())
        folder = self.app.folder("home") / "Downloads" / "yerel"
        folder.mkdir(parents=True, exist_ok=True)
        self.page.type("textbox", "İndirme klasörünün yolu", str(folder), within=region)
        self.page.click("button", "Bu klasörü kullan", within=region)
        self.page.wait_text("status", f"İndirme klasörü bu bilgisayarda kaydedildi: {folder}", within=region, timeout=30)
        self.assertEqual(json.loads((self.app.data_dir / "guard" / "download-dir.json").read_text()), {"dir": str(folder)})
        self.page.screenshot("download-folder-here")

    def test_crash_reports_are_switched_off_and_on(self):
        box = self.page.wait("checkbox", "Çökme raporlarını gönder")
        was = box.is_selected()
        self.page.click(box)
        self.page._async("""
            const [box, want, done] = arguments;
            const t = setInterval(() => { if (box.checked === want && !box.disabled && !box.hasAttribute("aria-busy")) { clearInterval(t); done(true); } }, 20);
        """, box, not was, timeout=15)
        self.assertEqual(self.app.invoke("crash_info")["enabled"], not was)
        self.page.click(box)
        self.page._async("""
            const [box, want, done] = arguments;
            const t = setInterval(() => { if (box.checked === want && !box.disabled && !box.hasAttribute("aria-busy")) { clearInterval(t); done(true); } }, 20);
        """, box, was, timeout=15)
        self.assertEqual(self.app.invoke("crash_info")["enabled"], was)

    def test_a_waiting_crash_report_is_deleted_only_after_asking(self):
        self.app.invoke("crash_set_enabled", {"enabled": True})
        self.app.invoke("crash_write", {"report": {"kind": "e2e", "where": "settings"}})
        [report] = self.app.invoke("crash_pending")
        # The list is read on the way into the area.
        self.page.go("Hesap")
        self.page.go("Ayarlar")
        region = self.page.wait("region", "Hata raporları")
        delete = self.page.wait("button", " raporunu sil", exact=False, within=region)
        self.page.click(delete)
        dialog = self.page.wait("dialog", "Bu hata raporu silinsin mi?")
        self.assertIn("gönderilmeden bu bilgisayardan silinir", self.page.text(dialog))
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "Bu hata raporu silinsin mi?")
        self.assertEqual([r["id"] for r in self.app.invoke("crash_pending")], [report["id"]])
        self.assertTrue(self.app.script("return document.activeElement === arguments[0];", delete),
                        f"the focus went to {self.page.name(self.page.focused())!r}")
        # Asked again with the keyboard, and said yes.
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", "Bu hata raporu silinsin mi?")
        self.page.click("button", "Raporu sil", within=dialog)
        self.page.wait_text("status", "Rapor silindi.", within=region)
        self.page.wait_text(region, "Bekleyen rapor yok.")
        self.assertEqual(self.app.invoke("crash_pending"), [])
        heading = self.page.find("heading", "Gönderilmeyi bekleyen raporlar", within=region)
        self.assertTrue(self.app.script("return document.activeElement === arguments[0];", heading),
                        f"the focus went to {self.page.name(self.page.focused())!r}")

    def test_the_waiting_reports_leave_out_a_huge_file_and_a_link(self):
        # Put there by another program: a file whose length claims 64 GiB (sparse), and a link to a report
        # of another folder. The area lists the one report the application stored, and only that one.
        self.app.invoke("crash_set_enabled", {"enabled": True})
        self.app.invoke("crash_write", {"report": {"kind": "e2e", "where": "beside foreign files"}})
        [report] = self.app.invoke("crash_pending")
        pending = self.app.data_dir / "crash" / "pending"
        elsewhere = self.app.folder("home") / "elsewhere.json"
        elsewhere.write_text(json.dumps({"kind": "e2e", "where": "elsewhere"}))
        with open(pending / "huge.json", "wb") as f:
            f.truncate(64 << 30)
        (pending / "link.json").symlink_to(elsewhere)
        try:
            self.page.go("Hesap")
            self.page.go("Ayarlar")
            region = self.page.wait("region", "Hata raporları")
            self.page.wait("button", f"{report['id']} raporunu sil", exact=False, within=region)
            deletes = self.page.find_all("button", " raporunu sil", exact=False, within=region)
            self.assertEqual(len(deletes), 1, [self.page.name(d) for d in deletes])
            self.assertEqual([r["id"] for r in self.app.invoke("crash_pending")], [report["id"]])
        finally:
            (pending / "huge.json").unlink()
            (pending / "link.json").unlink()
            self.app.invoke("crash_delete", {"id": report["id"]})

    def test_system_components_are_checked(self):
        region = self.page.wait("region", "Sistem bileşenleri")
        self.page.click("button", "Denetle", within=region)
        status = self.page.wait("status", within=region)
        text = self.page.text(status)
        facts = self.app.invoke("sysdeps_check")
        if facts["missing"]:
            self.assertEqual(text, f"Eksik bileşenler ({facts['distro']}): {', '.join(facts['missing'])}")
            self.page.wait("button", "Eksikleri kur", within=region)
        else:
            self.assertEqual(text, f"Gereken bileşenlerin hepsi kurulu ({facts['distro']}).")

    def test_an_update_check_that_fails_says_so_beside_its_button(self):
        region = self.page.wait("region", "Güncellemeler")
        self.service.set_faults({"path": "/updates/latest.json", "status": 503, "retryAfter": 1})
        try:
            self.page.click("button", "Güncellemeleri denetle", within=region)
            alert = self.page.wait("alert", within=region)
            self.assertNotEqual(self.page.text(alert), "")
            self.page.wait("button", "Güncellemeleri denetle", within=region)
        finally:
            self.service.clear_faults()

    def test_the_language_is_switched_by_keyboard(self):
        # The language in use cannot be applied again, and the button says why beside it.
        apply = self.page.find("button", "Dili uygula")
        self.assertFalse(apply.is_enabled())
        self.assertEqual(self.app.script(
            "return arguments[0].getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent).join(' ');",
            apply), "Seçili dil zaten kullanılıyor.")
        self.page.tab_to("radio", "Sistemin dili (tr-TR)")
        self.page.keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN)
        self.assertTrue(self.page.find("radio", "English").is_selected())
        self.page.keys(Keys.TAB, Keys.ENTER)
        self.page.wait("heading", "Settings", timeout=30)
        self.assertEqual(self.app.script("return document.documentElement.lang;"), "en")
        self.page.wait("link", "Sync")
        self.page.screenshot("english")
        self.page.click("radio", "The system's language (tr-TR)")
        self.page.click("button", "Apply the language")
        self.page.wait("heading", "Ayarlar", timeout=30)
        self.assertEqual(self.app.script("return document.documentElement.lang;"), "tr")

    # Last: it ends the instance.
    def test_z_quit_asks_first_and_ends_the_application_cleanly(self):
        region = self.page.wait("region", "Çıkış")
        self.page.click("button", "Uygulamadan çık", within=region)
        dialog = self.page.wait("dialog", "Uygulamadan çıkılsın mı?")
        self.assertIn("Eşitleme, aktarımlar, aygıt bağlantıları", self.page.text(dialog))
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "Uygulamadan çıkılsın mı?")
        self.assertTrue(self.app.alive())
        self.page.wait("region", "Çıkış")
        self.page.click("button", "Uygulamadan çık", within=region)
        dialog = self.page.wait("dialog", "Uygulamadan çıkılsın mı?")
        try:
            self.page.click("button", "Çık", within=dialog)
        except WebDriverException:
            pass  # the window may be gone before the click's answer
        self.assertTrue(processes.wait_gone(self.app.pid, 60), "the process outlived its quit")
        report = self.app.stop(check=False)
        self.assertTrue(report["clean"], report)
