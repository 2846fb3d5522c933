"""The main window's Extensions area as a person uses it: the installed extensions with their state,
permissions and granted sites after checking for updates; one opened in the screen; a pending update
reviewed with the permissions it adds; a site taken back; a blocked one that cannot be opened; odd
names; the empty list first. One turned off on this device (its open page closing and its background
part stopping) stays off through a check for updates until it is turned on again. One allowed in the
background that does not start with the application starts once its page is opened. A private copy
takes over the data its extension exported; a page's global shortcut shows on its row while the page
holds it; the developer kit is saved where the person chooses (and refused when its record's signature
fails); the background limit set in Settings holds back the extensions past it. A file an extension's
page saves into the downloads folder shows among the finished transfers, with the extension's name,
and is shown in its folder from there."""

import base64
import json
import time
from pathlib import Path

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.ext_page import ext_signing_env
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

ACCOUNT = {"userId": 8401, "username": "ece", "email": "ece@example.test", "password": "pw"}
INDEX = '<!doctype html><html><body><h1>Merhaba uzantı</h1></body></html>'


def manifest(ext_id, version, name, permissions, background=False):
    entry = {"ui": "index.html", **({"background": "bg.js"} if background else {})}
    return {"id": ext_id, "version": version, "name": name, "apiVersion": 1, "description": {"tr": "Deneme"},
            "storeCategory": "productivity", "icon": "icon.svg", "entry": entry,
            "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}], "permissions": permissions}


OPEN = {"reason": {"tr": "Bağlantıları açmak için"}, "browser": "open"}
HOSTS = {"reason": {"tr": "Seçtiğiniz siteler"}, "net": {"userHosts": True}}
CAMERA = {"reason": {"tr": "Fotoğraf için"}, "camera": True}
BACKGROUND = {"reason": {"tr": "Arka planda çalışmak için"}, "background": True}
BG_JS = 'velorn.on("app.started", () => {});'
SHORTCUTS = {"reason": {"tr": "Kısayol için"}, "shortcuts": "global"}
# The page takes a global shortcut as soon as it is shown.
KEYS_INDEX = '<!doctype html><html><body><p>Kısayol</p><script src="app.js"></script></body></html>'
KEYS_JS = """
(async () => {
  try { await velorn.call("shortcuts.register", { accelerator: "Ctrl+Shift+F9" }); }
  catch (err) { document.body.dataset.failed = err.code || "?"; }
})();
"""

DOWNLOADS = {"reason": {"tr": "Raporu kaydetmek için"}, "downloads": "write"}
# The page saves a report into the downloads folder when its button is pressed.
SAVE_INDEX = ('<!doctype html><html><body><button id="save" type="button">Raporu kaydet</button>'
              '<script src="app.js"></script></body></html>')
SAVE_JS = """
document.getElementById("save").addEventListener("click", async () => {
  try {
    await velorn.call("downloads.save", { name: "rapor.txt", base64: btoa("merhaba") });
    document.body.dataset.saved = "yes";
  } catch (err) { document.body.dataset.saved = err.code || "?"; }
});
"""

ODD = "<img src=x onerror=alert(1)> \u202eTakvim"


class MainExtensions(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", ACCOUNT)
        cls.app = Instance("extensions", service=cls.service, display=cls.display, page_service=True, keyring=True,
                           env=ext_signing_env(cls.service))
        cls.instances.append(cls.app)
        cls.opened = cls.app.record_opens()
        cls.app.start()
        cls.page = Page(cls.app)
        sign_in_on_page(cls.page, ACCOUNT["username"], ACCOUNT["password"], ACCOUNT["username"])

    def publish(self, ext_id, version, name, permissions, signed, background=False, files=None):
        """Publishes a version whose signed record lists `signed` as its permissions."""
        m = manifest(ext_id, version, name, permissions, background)
        files = {"velorn.json": json.dumps(m), "icon.svg": "<svg/>", "index.html": INDEX, **(files or {})}
        if background:
            files["bg.js"] = BG_JS
        self.service.control("POST", "/__test/ext/packages", {
            "id": ext_id, "version": version, "release": {"permissions": signed}, "files": files})

    def test_installed_extensions_opened_reviewed_and_a_site_taken_back(self):
        self.page.go("Uzantılar")
        self.assertIn("Bu hesapta kurulu uzantı yok", self.page.text(self.page.wait("main")))
        self.page.screenshot("empty")

        self.publish("acme.notes", "1.0.0", "Notlar", [OPEN, HOSTS], ["browser.open", "net.user"])
        self.publish("acme.calendar", "1.0.0", ODD, [OPEN], ["browser.open"])
        self.publish("acme.calendar", "1.1.0", ODD, [OPEN, CAMERA], ["browser.open", "camera"])
        self.publish("acme.bad", "1.0.0", "Kötü", [], [])
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.notes", "version": "1.0.0", "grants": {"browser.open": True, "net.user": {"hosts": ["docs.example.org", "mail.example.org"]}}},
            {"id": "acme.calendar", "version": "1.0.0", "pendingVersion": "1.1.0"},
            {"id": "acme.bad", "version": "1.0.0", "blocked": {"reason": "Kötü amaçlı bulundu", "kind": "blocked"}},
        ], "blocklist": {"items": []}})
        self.page.click("button", "Güncellemeleri denetle")
        notes = self.page.wait("listitem", "Uzantı: Notlar", timeout=60)
        self.page.wait("button", "Güncellemeleri denetle")
        self.assertIn("Çalışıyor", self.page.text(notes))
        perms = self.page.find("list", "Notlar izinleri", within=notes)
        self.assertEqual([self.page.text(li) for li in self.page.find_all("listitem", within=perms)],
                         ["browser.open verildi — Bağlantıları açmak için", "net.user verildi — Seçtiğiniz siteler"])
        hosts = self.page.find("list", "Notlar için izin verilen siteler", within=notes)
        self.assertEqual([self.page.text(li).split(" ")[0] for li in self.page.find_all("listitem", within=hosts)],
                         ["docs.example.org", "mail.example.org"])

        # A blocked extension (its package is not even checked, so its id names it) says why and
        # cannot be opened.
        bad = self.page.wait("listitem", "Uzantı: acme.bad")
        self.assertIn("Engelleme nedeni: Kötü amaçlı bulundu", self.page.text(bad))
        self.assertEqual(self.page.find_all("list", "acme.bad izinleri"), [])
        self.assertFalse(self.page.find("button", "acme.bad aç", within=bad).is_enabled())
        self.assertIn("Engellenen uzantı açılamaz.", self.page.text(bad))

        # A name with markup and a direction mark shows as text.
        shown = "<img src=x onerror=alert(1)> <U+202E>Takvim"
        cal = self.page.wait("listitem", f"Uzantı: {shown}")
        self.assertIn("Güncelleme var: 1.1.0", self.page.text(cal))
        self.assertEqual(self.app.script("return document.querySelectorAll('main img').length;"), 0)
        self.page.screenshot("list")

        # The update's new permission, from the new version's checked package.
        self.page.click("button", f"{shown} güncellemesine bak", within=cal)
        self.page.wait("status", text="Sürüm 1.1.0 şu yeni izinleri istiyor: camera.", within=cal, timeout=60)
        self.page.screenshot("update-review")

        # A site taken back goes from the service's record and from the list.
        self.page.click("button", "docs.example.org iznini kaldır", within=notes)
        self.page.wait_gone("button", "docs.example.org iznini kaldır")
        patches = self.service.control("GET", "/__test/ext/patches")
        self.assertEqual(patches[-1], {"id": "acme.notes", "body": {"grants": {"browser.open": True, "net.user": {"hosts": ["mail.example.org"]}}}})

        # Opened, the extension's page shows in the screen; closing it takes the frame away.
        self.page.click("button", "Notlar aç", within=notes)
        region = self.page.wait("region", "Notlar sayfası")
        self.page.wait("heading", "Notlar sayfası", within=region)
        # The page has loaded once the screen stops saying it is opening.
        self.page.wait_gone("status", "Açılıyor…", within=region)
        frame_el = self.app.script("return arguments[0].querySelector('iframe');", region)
        self.assertEqual(self.app.script("return arguments[0].title;", frame_el), "Notlar sayfası")
        driver = self.app.driver
        self.app._driver_call(driver.switch_to.frame, frame_el)
        try:
            seen = self.app._driver_call(lambda: driver.find_element(By.TAG_NAME, "h1").text)
        finally:
            self.app._driver_call(driver.switch_to.default_content)
        self.assertEqual(seen, "Merhaba uzantı")
        self.page.screenshot("opened")
        self.page.click("button", "Notlar sayfasını kapat")
        self.page.wait_gone("region", "Notlar sayfası")
        self.assertEqual(self.app.script("return document.querySelectorAll('main iframe').length;"), 0)

        # Keyboard only: the page opens with the focus on it and closes from there.
        self.page.tab_to("button", "Notlar aç")
        self.page.keys(Keys.ENTER)
        # Where a key pressed the moment the page shows goes: to the page, not a frame later.
        focus = self.page.focus_when_shown("region", "Notlar sayfası")
        self.assertEqual(self.page.name(focus), "Notlar sayfası")
        self.assertEqual(self.page.name(self.page.focused()), "Notlar sayfası")
        self.page.keys(Keys.TAB)
        self.assertEqual(self.page.name(self.page.focused()), "Notlar sayfasını kapat")
        self.page.keys(Keys.ENTER)
        self.page.wait_gone("region", "Notlar sayfası")
        self.page._async("const [done] = arguments; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", timeout=5)
        self.assertEqual(self.page.name(self.page.focused()), "Notlar aç")

    def test_many_blocked_installs_leave_a_list_a_person_can_search(self):
        self.page.go("Uzantılar")
        # The service lists a hundred thousand installs of this account, each blocked (the last with its
        # reason): about 6 MB, within what this computer reads of an install list.
        installs = [{"id": f"acme.engelli{n}", "version": "1.0.0", "blocked": True} for n in range(100_000)]
        installs[-1]["blocked"] = {"reason": "Kötü amaçlı bulundu", "kind": "blocked"}
        self.service.control("POST", "/__test/ext/state", {"installs": installs, "blocklist": {"items": []}})
        try:
            # Only a hang check: the list is drawn well within the bound, whatever the service holds.
            started = time.monotonic()
            self.page.click("button", "Güncellemeleri denetle")
            listing = self.page.wait("list", "Kurulu uzantılar", timeout=120)
            self.page.wait("listitem", "Uzantı: acme.engelli0", within=listing, timeout=120)
            self.assertLess(time.monotonic() - started, 120)
            rows = self.page.find_all("listitem", "Uzantı: ", exact=False, within=listing)
            self.assertEqual([self.page.name(r) for r in rows[:2]], ["Uzantı: acme.engelli0", "Uzantı: acme.engelli1"])
            self.assertIn("Engelleme nedeni: Engellendi", self.page.text(rows[0]))
            self.assertEqual(len(rows), 200)
            self.assertIn("99800 uzantı daha gösterilmiyor", self.page.text(self.page.wait("main")))
            self.page.screenshot("many-blocked")
            # The last of them, far past those drawn, is found by its id and says why it cannot be opened.
            self.page.type("textbox", "Uzantı ara", "acme.engelli99999")
            row = self.page.wait("listitem", "Uzantı: acme.engelli99999", within=listing, timeout=60)
            self.assertEqual(len(self.page.find_all("listitem", "Uzantı: ", exact=False, within=listing)), 1)
            self.assertIn("Engelleme nedeni: Kötü amaçlı bulundu", self.page.text(row))
            self.assertFalse(self.page.find("button", "acme.engelli99999 aç", within=row).is_enabled())
            self.assertNotIn("gösterilmiyor", self.page.text(self.page.wait("main")))
        finally:
            self.service.control("POST", "/__test/ext/state", {"installs": [], "blocklist": {"items": []}})
        self.page.type("textbox", "Uzantı ara", "")
        self.page.click("button", "Güncellemeleri denetle")
        self.page.wait_text("main", "Bu hesapta kurulu uzantı yok", timeout=120)

    def test_an_install_list_too_large_to_take_leaves_the_last_one_marked_not_current(self):
        # The account's list at the service grows past what this computer reads of it (8 MiB): the check
        # fails saying so beside its button, and the list received before stays, marked as not current,
        # with what to do. A check that takes the service's list again clears the mark.
        self.page.go("Uzantılar")
        kept = {"id": "acme.eskisi", "version": "1.0.0", "blocked": {"reason": "Denetimde", "kind": "blocked"}}
        grown = {"id": "acme.yenisi", "version": "1.0.0", "blocked": {"reason": "Denetimde", "kind": "blocked"}}
        self.service.control("POST", "/__test/ext/state", {"installs": [kept], "blocklist": {"items": []}})
        try:
            self.page.click("button", "Güncellemeleri denetle")
            self.page.wait("listitem", "Uzantı: acme.eskisi", timeout=60)
            self.page.wait("button", "Güncellemeleri denetle")
            self.assertEqual(self.page.find_all("note"), [])

            padded = {**grown, "settings": {"not": "x" * (9 * 1024 * 1024)}}
            self.service.control("POST", "/__test/ext/state", {"installs": [kept, padded], "blocklist": {"items": []}})
            self.page.click("button", "Güncellemeleri denetle")
            note = self.page.wait("note", timeout=60)
            self.assertIn("Bu liste güncel olmayabilir", self.page.text(note))
            self.assertIn("kullanmadığınız uzantıları kaldırıp", self.page.text(note))
            failed = self.page.wait("alert", text="too_large")
            self.assertIn("kurulu uzantılar listesi 8 MiB'tan büyük", self.page.text(failed))
            self.page.wait("button", "Güncellemeleri denetle")
            listing = self.page.find("list", "Kurulu uzantılar")
            self.assertEqual([self.page.name(r) for r in self.page.find_all("listitem", "Uzantı: ", exact=False, within=listing)],
                             ["Uzantı: acme.eskisi"])
            self.page.screenshot("list-not-current")

            self.service.control("POST", "/__test/ext/state", {"installs": [kept, grown], "blocklist": {"items": []}})
            self.page.click("button", "Güncellemeleri denetle")
            self.page.wait("listitem", "Uzantı: acme.yenisi", timeout=60)
            self.page.wait_gone("note")
            self.assertNotIn("too_large", self.page.text(self.page.wait("main")))
        finally:
            self.service.control("POST", "/__test/ext/state", {"installs": [], "blocklist": {"items": []}})
        self.page.click("button", "Güncellemeleri denetle")
        self.page.wait_text("main", "Bu hesapta kurulu uzantı yok", timeout=60)

    def test_opening_the_page_starts_a_background_that_waits_for_it(self):
        # Allowed in the background but not started with the application: it waits until its page is
        # opened, then runs.
        self.publish("acme.clock", "1.0.0", "Saat", [OPEN, BACKGROUND], ["browser.open", "background"], background=True)
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.clock", "version": "1.0.0", "grants": {"browser.open": True, "background": True},
             "startOnLaunch": False}], "blocklist": {"items": []}})
        self.page.go("Uzantılar")
        self.page.click("button", "Güncellemeleri denetle")
        row = self.page.wait("listitem", "Uzantı: Saat", timeout=60)
        self.page.wait("button", "Güncellemeleri denetle")
        part = self.page.wait("group", "Saat arka plan parçası", within=row)
        self.page.wait_text("status", "Durdu", within=part)
        self.assertNotIn("acme.clock", self.app.invoke("ext_bg_status"))
        self.page.click("button", "Saat aç", within=row)
        self.page.wait("region", "Saat sayfası")
        self.page.wait_text("status", "Çalışıyor", within=self.page.find("group", "Saat arka plan parçası"), timeout=30)
        self.assertTrue(self.app.invoke("ext_bg_status")["acme.clock"]["running"])
        self.page.click("button", "Saat sayfasını kapat")
        self.page.wait_gone("region", "Saat sayfası")

    def test_an_open_page_closes_when_the_service_blocks_or_turns_off_its_extension(self):
        # The page was opened while the extension could run; once the service blocks it, or turns it
        # off (on another device), a check for updates closes the page: none of it runs here.
        for ext_id, name, change in (("acme.shady", "Şüpheli", {"blocked": {"reason": "Kötü amaçlı bulundu", "kind": "blocked"}}),
                                     ("acme.elsewhere", "Başka", {"enabled": False})):
            self.publish(ext_id, "1.0.0", name, [OPEN], ["browser.open"])
            install = {"id": ext_id, "version": "1.0.0", "grants": {"browser.open": True}}
            self.service.control("POST", "/__test/ext/state", {"installs": [install], "blocklist": {"items": []}})
            self.page.go("Uzantılar")
            self.page.click("button", "Güncellemeleri denetle")
            row = self.page.wait("listitem", f"Uzantı: {name}", timeout=60)
            self.page.wait("button", "Güncellemeleri denetle")
            self.page.click("button", f"{name} aç", within=row)
            region = self.page.wait("region", f"{name} sayfası")
            self.page.wait_gone("status", "Açılıyor…", within=region)

            self.service.control("POST", "/__test/ext/state", {"installs": [{**install, **change}], "blocklist": {"items": []}})
            self.page.click("button", "Güncellemeleri denetle")
            # A blocked one's package is not read again: its id names it from then on.
            later = ext_id if "blocked" in change else name
            row = self.page.wait("listitem", f"Uzantı: {later}", timeout=60)
            self.page.wait("button", "Güncellemeleri denetle")
            self.page.wait_text(row, "Engelleme nedeni: Kötü amaçlı bulundu" if "blocked" in change else "Kapalı")
            self.assertFalse(self.page.find("button", f"{later} aç", within=row).is_enabled())
            for shown_as in {name, later}:
                self.page.wait_gone("region", f"{shown_as} sayfası")
            self.assertEqual(self.app.script("return document.querySelectorAll('main iframe').length;"), 0)
        # The list is empty again for the cases that start from none.
        self.service.control("POST", "/__test/ext/state", {"installs": [], "blocklist": {"items": []}})
        self.page.click("button", "Güncellemeleri denetle")
        self.page.wait_text("main", "Bu hesapta kurulu uzantı yok", timeout=60)

    def test_turned_off_on_this_device_its_page_and_background_stop_and_it_stays_off_until_turned_on(self):
        self.publish("acme.tasks", "1.0.0", "Görevler", [OPEN, BACKGROUND], ["browser.open", "background"], background=True)
        grants = {"browser.open": True, "background": True}
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.tasks", "version": "1.0.0", "grants": grants, "startOnLaunch": True}], "blocklist": {"items": []}})
        self.page.go("Uzantılar")
        self.page.click("button", "Güncellemeleri denetle")
        row = self.page.wait("listitem", "Uzantı: Görevler", timeout=60)
        self.page.wait("button", "Güncellemeleri denetle")
        part = self.page.wait("group", "Görevler arka plan parçası", within=row)
        self.page.wait_text("status", "Çalışıyor", within=part)
        self.assertTrue(self.app.invoke("ext_bg_status")["acme.tasks"]["running"])
        self.page.click("button", "Görevler aç", within=row)
        self.page.wait("region", "Görevler sayfası")

        # Turned off: the page goes first, the background part stops, the row says who turned it off,
        # and it cannot be opened.
        self.page.click("button", "Görevler bu cihazda kapat", within=row)
        self.page.wait_gone("region", "Görevler sayfası")
        self.page.wait_text(row, "Bu cihazda kapattınız")
        self.page.wait_text("status", "Durdu", within=part)
        self.assertIn("Bu cihazda kapalıyken çalışmaz.", self.page.text(part))
        self.assertNotIn("acme.tasks", self.app.invoke("ext_bg_status"))
        self.assertFalse(self.page.find("button", "Görevler aç", within=row).is_enabled())
        self.assertIn("Bu cihazda kapattınız; önce yeniden açın.", self.page.text(row))
        self.assertEqual(self.app.script("return document.querySelectorAll('main iframe').length;"), 0)
        local = self.app.data_dir / "ext" / f"u{ACCOUNT['userId']}" / "local.json"
        self.assertEqual(json.loads(local.read_text())["turnedOff"], ["acme.tasks"])
        self.page.screenshot("turned-off")

        # The service still lists it as on (its grant taken back meanwhile, which shows the check
        # landed): a check for updates leaves it off here, its background too.
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.tasks", "version": "1.0.0", "grants": {"background": True}, "startOnLaunch": True}],
            "blocklist": {"items": []}})
        self.page.click("button", "Güncellemeleri denetle")
        self.page.wait_text(self.page.find("list", "Görevler izinleri", within=row), "browser.open verilmedi", timeout=60)
        row = self.page.wait("listitem", "Uzantı: Görevler")
        self.assertIn("Bu cihazda kapattınız", self.page.text(row))
        self.page.wait_text("status", "Durdu", within=self.page.find("group", "Görevler arka plan parçası", within=row))
        self.assertNotIn("acme.tasks", self.app.invoke("ext_bg_status"))

        # Turned on again, by keyboard: it runs, its background with it, and it opens.
        self.page.tab_to("button", "Görevler bu cihazda yeniden aç", within=row)
        self.page.keys(Keys.ENTER)
        self.page.wait("button", "Görevler bu cihazda kapat", within=row)
        row = self.page.wait("listitem", "Uzantı: Görevler")
        self.assertIn("Çalışıyor", self.page.text(row))
        part = self.page.find("group", "Görevler arka plan parçası", within=row)
        self.page.wait_text("status", "Çalışıyor", within=part)
        self.assertNotIn("Bu cihazda kapalıyken", self.page.text(part))
        self.assertTrue(self.app.invoke("ext_bg_status")["acme.tasks"]["running"])
        self.assertEqual(json.loads(local.read_text())["turnedOff"], [])
        self.page.click("button", "Görevler aç", within=row)
        self.page.wait("region", "Görevler sayfası")
        self.page.click("button", "Görevler sayfasını kapat")
        self.page.wait_gone("region", "Görevler sayfası")

    def test_private_copy_takes_over_the_data_its_extension_exported(self):
        self.publish("acme.host", "1.0.0", "Ev", [OPEN], ["browser.open"])
        self.publish("acme.lib", "2.0.0", "Kitaplık", [OPEN], ["browser.open"])
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.host", "version": "1.0.0", "grants": {"browser.open": True},
             "dependencies": [{"id": "acme.lib", "kind": "uses", "privateCopy": True, "version": "2.0.0"}]}],
            "blocklist": {"items": []}})
        document = json.dumps({"files": [{"name": "notlar.txt", "blocks": [{"hash": "AB12" * 4}, {"hash": "cd34" * 4}]}]})
        self.service.control("POST", "/__test/ext/export", {"id": "acme.lib", "body": document,
                                                           "blocks": {"AB12" * 4: "birinci", "cd34" * 4: "ikinci"}})
        self.page.go("Uzantılar")
        self.page.click("button", "Güncellemeleri denetle")
        row = self.page.wait("listitem", "Uzantı: Ev", timeout=60)
        self.page.wait("button", "Güncellemeleri denetle")
        # The copy shows under the extension that uses it, not as an extension of its own.
        copies = self.page.wait("list", "Ev özel kopyaları", within=row)
        self.assertIn("Kitaplık sürüm 2.0.0", self.page.text(copies))
        self.assertEqual(self.page.find_all("listitem", "Uzantı: Kitaplık"), [])
        self.page.click("button", "Kitaplık için dışa aktarılan verileri al", within=copies)
        status = self.page.wait("status", within=copies, text="Veriler bu cihaza alındı: ", timeout=60)
        folder = Path(self.page.text(status).split(": ", 1)[1])
        self.assertEqual(folder.name, "acme.lib")
        self.assertEqual((folder / "export.json").read_text(), document)
        self.assertEqual({p.name: p.read_text() for p in (folder / "blocks").iterdir()},
                         {"ab12" * 4: "birinci", "cd34" * 4: "ikinci"})
        self.page.screenshot("copy-absorbed")
        # One the service no longer has: its refusal beside the button, the data kept before untouched.
        self.service.control("POST", "/__test/ext/export", {"id": "acme.lib", "body": "{not json", "blocks": {}})
        self.page.click("button", "Kitaplık için dışa aktarılan verileri al", within=copies)
        alert = self.page.wait("alert", within=copies, timeout=60)
        self.assertNotEqual(self.page.text(alert), "")
        self.assertEqual((folder / "export.json").read_text(), document)

    def test_shortcut_of_a_page_shows_on_its_row_while_the_page_holds_it(self):
        self.publish("acme.keys", "1.0.0", "Tuşlar", [SHORTCUTS], ["shortcuts.global"],
                     files={"index.html": KEYS_INDEX, "app.js": KEYS_JS})
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.keys", "version": "1.0.0", "grants": {"shortcuts.global": True}}], "blocklist": {"items": []}})
        self.page.go("Uzantılar")
        self.page.click("button", "Güncellemeleri denetle")
        row = self.page.wait("listitem", "Uzantı: Tuşlar", timeout=60)
        self.page.wait("button", "Güncellemeleri denetle")
        keys = self.page.wait("group", "Tuşlar genel kısayolları", within=row)
        self.page.wait_text(keys, "Genel kısayollar: şu an yok")
        self.page.click("button", "Tuşlar aç", within=row)
        self.page.wait("region", "Tuşlar sayfası")
        if not self.wait_shortcut_or_failure():
            self.skipTest("no global shortcuts on this display")
        self.page.wait_text(keys, "Genel kısayollar: Ctrl+Shift+F9", timeout=30)
        self.page.screenshot("shortcut-held")
        # Its page closed: the shortcut is given back, and the row says so.
        self.page.click("button", "Tuşlar sayfasını kapat")
        self.page.wait_gone("region", "Tuşlar sayfası")
        self.page.wait_text(keys, "Genel kısayollar: şu an yok", timeout=30)
        self.assertEqual(self.app.invoke("ext_shortcuts_list", {"extId": "acme.keys"}), [])

    def wait_shortcut_or_failure(self) -> bool:
        """True once the page holds its shortcut, False when the display cannot give one."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.app.invoke("ext_shortcuts_list", {"extId": "acme.keys"}):
                return True
            failed = self.app.script("""
                const f = document.querySelector("main iframe");
                try { return f && f.contentDocument ? f.contentDocument.body.dataset.failed || null : null; } catch (e) { return null; }
            """)
            if failed == "unsupported":
                return False
            time.sleep(0.1)
        self.fail("the page neither took its shortcut nor said why")

    def test_the_developer_kit_is_saved_where_the_person_chooses(self):
        body = bytes(range(256)) * 40
        self.service.control("POST", "/__test/ext/sdk", {"bodyBase64": base64.b64encode(body).decode(), "version": "1.4.0"})
        downloads = self.app.folder("home") / "Downloads"
        downloads.mkdir(exist_ok=True)
        target = downloads / "velorn-apps-sdk-1.4.0.zip"
        self.page.go("Uzantılar")
        region = self.page.wait("region", "Geliştirici paketi (SDK)")
        self.app.queue_picks(target)
        self.page.click("button", "SDK'yı indir…", within=region)
        status = self.page.wait("status", within=region, text="SDK 1.4.0 kaydedildi: ", timeout=60)
        self.assertIn(f"SDK 1.4.0 kaydedildi: {target} (10 KB)", self.page.text(status))
        self.assertEqual(target.read_bytes(), body)
        self.page.screenshot("sdk-saved")
        # A record whose signature does not verify: refused beside the button, no file left behind.
        self.service.control("POST", "/__test/ext/sdk", {"bodyBase64": base64.b64encode(body).decode(), "version": "1.5.0",
                                                        "signature": base64.b64encode(b"\0" * 64).decode()})
        other = downloads / "sahte.zip"
        self.app.queue_picks(other)
        self.page.click("button", "SDK'yı indir…", within=region)
        alert = self.page.wait("alert", within=region, timeout=60)
        self.assertNotEqual(self.page.text(alert), "")
        self.assertFalse(other.exists())
        self.assertEqual(sorted(p.name for p in downloads.iterdir() if p.name.startswith("sahte")), [])

    def test_the_background_limit_set_in_settings_holds_back_the_extensions_past_it(self):
        for ext_id, name in (("acme.one", "Bir"), ("acme.two", "İki")):
            self.publish(ext_id, "1.0.0", name, [OPEN, BACKGROUND], ["browser.open", "background"], background=True)
        grants = {"browser.open": True, "background": True}
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.one", "version": "1.0.0", "grants": grants, "startOnLaunch": True},
            {"id": "acme.two", "version": "1.0.0", "grants": grants, "startOnLaunch": True}], "blocklist": {"items": []}})
        self.page.go("Uzantılar")
        self.page.click("button", "Güncellemeleri denetle")
        self.page.wait("listitem", "Uzantı: İki", timeout=60)
        self.page.wait("button", "Güncellemeleri denetle")
        def running():
            return sorted(k for k, v in self.app.invoke("ext_bg_status").items() if v["running"] and k in ("acme.one", "acme.two"))

        def settles(want):
            deadline = time.monotonic() + 30
            while not want(running()) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(want(running()), self.app.invoke("ext_bg_status"))

        settles(lambda r: r == ["acme.one", "acme.two"])

        self.page.go("Ayarlar")
        form = self.page.wait("form", "Eklentilerin arka planı")
        field = "Arka planda aynı anda çalışabilecek eklenti sayısı (1–50)"
        self.addCleanup(self.app.invoke, "ext_set_bg_max", {"max": 20})
        self.page.type("textbox", field, "0", within=form)
        self.page.click("button", "Sınırı uygula", within=form)
        self.page.wait_text("alert", "1 ile 50 arasında bir tam sayı yazın.", within=form)
        self.page.type("textbox", field, "1", within=form)
        self.page.click("button", "Sınırı uygula", within=form)
        self.page.wait_text("status", "Şu anki sınır: 1 eklenti.", within=form, timeout=30)
        self.page.screenshot("background-limit")
        settles(lambda r: len(r) == 1)
        self.page.go("Uzantılar")
        stopped = "acme.two" if running() == ["acme.one"] else "acme.one"
        part = self.page.wait("group", f"{'İki' if stopped == 'acme.two' else 'Bir'} arka plan parçası")
        self.page.wait_text("status", "Durdu", within=part, timeout=30)
        # Raised again: both run.
        self.page.go("Ayarlar")
        form = self.page.wait("form", "Eklentilerin arka planı")
        self.page.type("textbox", field, "20", within=form)
        self.page.click("button", "Sınırı uygula", within=form)
        self.page.wait_text("status", "Şu anki sınır: 20 eklenti.", within=form, timeout=30)
        settles(lambda r: r == ["acme.one", "acme.two"])

    def test_a_device_an_extension_began_using_shows_with_its_time_until_put_away(self):
        self.page.go("Uzantılar")
        # The back end tells of two extensions' uses (the camera twice: one line, its time moved).
        for use in ({"label": "main", "kind": "camera", "exts": ["acme.kamera"]},
                    {"label": "pip-acme_harita", "kind": "location.precise", "exts": ["acme.harita"]},
                    {"label": "main", "kind": "camera", "exts": ["acme.kamera"]}):
            self.app.script("window.__velornEvent('ext:device-use', arguments[0]);", use)
        box = self.page.wait("region", "Bu bilgisayarın aygıtlarını kullanan uzantılar")
        lines = [self.page.text(li) for li in self.page.find_all("listitem", within=box)]
        self.assertEqual(lines, ["acme.kamera şunu kullanmaya başladı: kamera ana pencerede, az önce Kapat",
                                 "acme.harita şunu kullanmaya başladı: kesin konum pip-acme_harita penceresinde, az önce Kapat"])
        self.page.screenshot("device-uses")
        # Put away from the keyboard: the focus goes on to the next, then to the screen's heading.
        self.page.tab_to("button", "acme.kamera için kamera kullanımını kapat", within=box)
        self.page.keys(Keys.ENTER)
        self.page.wait_gone("button", "acme.kamera için kamera kullanımını kapat")
        self.assertEqual(self.page.name(self.page.focused()), "acme.harita için kesin konum kullanımını kapat")
        self.page.keys(Keys.ENTER)
        self.page.wait_gone("region", "Bu bilgisayarın aygıtlarını kullanan uzantılar")
        self.assertEqual(self.page.name(self.page.focused()), "Uzantılar")

    def test_a_file_an_extension_saves_into_downloads_shows_among_the_transfers(self):
        downloads = self.app.folder("home") / "Downloads"
        downloads.mkdir(exist_ok=True)
        (downloads / "rapor.txt").write_text("önceki")  # the folder numbers the new one
        self.publish("acme.report", "1.0.0", "Rapor <b>Aracı</b>", [DOWNLOADS], ["downloads.write"],
                     files={"index.html": SAVE_INDEX, "app.js": SAVE_JS})
        self.service.control("POST", "/__test/ext/state", {"installs": [
            {"id": "acme.report", "version": "1.0.0", "grants": {"downloads.write": True}}], "blocklist": {"items": []}})
        self.page.go("Uzantılar")
        self.page.click("button", "Güncellemeleri denetle")
        row = self.page.wait("listitem", "Uzantı: Rapor <b>Aracı</b>", timeout=60)
        self.page.wait("button", "Güncellemeleri denetle")
        self.page.click("button", "Rapor <b>Aracı</b> aç", within=row)
        region = self.page.wait("region", "Rapor <b>Aracı</b> sayfası")
        self.page.wait_gone("status", "Açılıyor…", within=region)
        # In the extension's page the person presses its button.
        frame_el = self.app.script("return arguments[0].querySelector('iframe');", region)
        driver = self.app.driver
        self.app._driver_call(driver.switch_to.frame, frame_el)
        try:
            button = self.app._driver_call(lambda: driver.find_element(By.ID, "save"))
            self.app._driver_call(lambda: ActionChains(driver).move_to_element(button).click().perform())
            deadline = time.monotonic() + 30
            saved = None
            while saved is None and time.monotonic() < deadline:
                saved = self.app._driver_call(lambda: driver.execute_script("return document.body.dataset.saved || null;"))
                time.sleep(0.05)
        finally:
            self.app._driver_call(driver.switch_to.default_content)
        self.assertEqual(saved, "yes")
        self.assertEqual((downloads / "rapor (1).txt").read_text(), "merhaba")
        # The Transfers screen lists it as done, named as the folder holds it, with the extension's name.
        self.page.click("button", "Rapor <b>Aracı</b> sayfasını kapat")
        self.page.go("Aktarımlar")
        listed = self.page.wait("list", "Aktarım listesi", timeout=30)
        item = self.page.wait("listitem", within=listed, text="rapor (1).txt", timeout=30)
        said = self.page.text(item)
        self.assertIn("Bitti", said)
        self.assertIn("Rapor <b>Aracı</b> uzantısı İndirilenler klasörüne kaydetti", said)
        self.assertIn("7 B", said)
        self.assertEqual(self.app.script("return document.querySelectorAll('main b').length;"), 0)
        self.page.screenshot("saved-by-extension")
        # Shown in the folder it was saved into.
        self.page.click("button", "rapor (1).txt klasörde göster", within=item)
        deadline = time.monotonic() + 30
        while not self.opened.exists() and time.monotonic() < deadline:
            time.sleep(0.05)  # the desktop's opener writes its line as it runs
        self.assertEqual(self.opened.read_text().splitlines(), [str(downloads)])
        self.page.click("button", "Bitenleri temizle")
        self.page.wait_gone("list", "Aktarım listesi")
