"""The main window's Transfers area as a person uses it: a download from the stand-in with its progress,
paused mid-way (the partial file kept) and resumed to the end, paused the moment it appears (while it is
still starting) and resumed, cancelled (nothing left), failed and skipped; a file of this computer uploaded to the service with its progress, and one whose chunks stall
cancelled (dropped at the service too), and one the service refuses for its credentials kept and
resumed; archives listed, extracted into a folder the person picks, and
a list of ten thousand entries that keeps few rows in the page."""

import random
import time
import zipfile

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.file_detector import UselessFileDetector

from velorn_e2e.accounts import fill_sign_in
from velorn_e2e.testing import SignedInCase

# Resolves once the long list, at its end, draws its last row with that row's bottom at the list's
# bottom (the scroll to the end goes on over a few frames while the rows are measured); the gap left.
_END_SHOWN = """
    const [list, ms, done] = arguments;
    const gap = () => {
      const rows = [...list.querySelectorAll(".vlist-row")];
      const last = rows.find((r) => r.getAttribute("aria-posinset") === list.getAttribute("aria-rowcount"));
      if (!last) return null;
      const box = list.getBoundingClientRect();
      return last.getBoundingClientRect().bottom - (box.top + list.clientTop + list.clientHeight);
    };
    const until = performance.now() + ms;
    const look = () => {
      const g = gap();
      if (g !== null && Math.abs(g) <= 1) done(g);
      else if (performance.now() > until) done(g);
      else requestAnimationFrame(look);
    };
    look();
"""


def wait_end_shown(page, listing, timeout: float = 10) -> None:
    """Until the long list shows its last row whole at its bottom."""
    page._async(_END_SHOWN, listing, int(timeout * 1000), timeout=timeout + 5)

MB = 1024 * 1024
ACCOUNT = {"userId": 8301, "username": "umut", "email": "umut@example.test", "password": "pw"}
# Another person who signs in on this computer after umut's session ended.
OTHER = {"userId": 8302, "username": "deniz", "email": "deniz@example.test", "password": "pw2"}


class MainTransfers(SignedInCase):
    # The service's files are the signed-in user's: signed in through the Account area first.
    account = ACCOUNT
    app_name = "transfers"

    @classmethod
    def start_instances(cls):
        super().start_instances()
        cls.service.control("POST", "/__test/accounts", OTHER)
        cls.downloads = cls.app.folder("home") / "Downloads"
        cls.downloads.mkdir(exist_ok=True)

    def setUp(self):
        self.service.release_delays()
        self.page.go("Aktarımlar")

    def put(self, name: str, size: int) -> str:
        self.service.control("POST", "/__test/transfer/files", {"name": name, "size": size, "seed": 7})
        return f"{self.service.base_url}/storage/files/{name}"

    def start_download(self, url: str):
        self.app.queue_picks(self.downloads)
        self.page.type("textbox", "Dosyanın bağlantısı", url)
        self.page.click("button", "İndir")

    def _wait_state(self, name: str, state: str, timeout: float = 60):
        el = self.page._async("""
            const [name, want, ms, done] = arguments;
            const find = () => [...document.querySelectorAll(".transfer")].find((e) => e.querySelector(".name").textContent === name);
            const ok = () => { const e = find(); return e && e.dataset.state === want ? e : null; };
            if (ok()) { done(ok()); return; }
            const o = new MutationObserver(() => { const e = ok(); if (e) { o.disconnect(); done(e); } });
            o.observe(document.body, { subtree: true, childList: true, attributes: true });
            setTimeout(() => { o.disconnect(); const e = find(); done(e ? e.dataset.state : null); }, ms);
        """, name, state, int(timeout * 1000), timeout=timeout)
        self.assertFalse(isinstance(el, str) or el is None, f"{name}: {el}, not {state}")
        return el

    def pick_upload(self, *paths):
        """The files chosen in the upload form's file field, as the system's dialog hands them over."""
        form = self.page.wait("form", "Buluta yükle")
        # The paths go to the driver as they are: it runs on this machine, nothing is copied over.
        self.app.driver.file_detector = UselessFileDetector()
        form.find_element("css selector", "input[type=file]").send_keys("\n".join(str(p) for p in paths))
        return form

    def upload_inits(self, name: str) -> list:
        return [r for r in self.service.requests()
                if r["method"] == "POST" and r["path"] == "/storage/uploads" and (r.get("json") or {}).get("fileName") == name]

    def test_a_file_sent_from_the_keyboard_leaves_the_focus_on_upload(self):
        # The field is cleared once its files go: Upload then has nothing to send, says so, and keeps
        # the focus of the person who pressed it (it dropped it to the top of the window).
        src = self.app.folder("home") / "klavye.bin"
        src.write_bytes(bytes(range(256)) * 40)
        form = self.pick_upload(src)
        self.page.wait_text(form, "1 dosya seçildi")
        upload = self.page.tab_to("button", "Yükle", within=form)
        self.page.keys(Keys.ENTER)
        self._wait_state(src.name, "done", timeout=120)
        self.page.wait_text(form, "Henüz dosya seçilmedi.")
        self.assertTrue(self.app.script("return document.activeElement === arguments[0];", upload),
                        f"the focus went to {self.page.name(self.page.focused())!r}")
        self.assertEqual(upload.get_attribute("aria-disabled"), "true")
        self.assertIsNone(self.page.focus_problem()[1])
        # Pressed again with nothing chosen, it sends nothing.
        inits = len(self.upload_inits(src.name))
        self.page.keys(Keys.ENTER)
        self.assertEqual(len(self.app.script("return [...document.querySelectorAll('.transfer')].filter((e) => e.querySelector('.name').textContent === arguments[0]);", src.name)), 1)
        self.assertEqual(len(self.upload_inits(src.name)), inits)

    def test_a_file_is_uploaded_to_the_service_and_a_stalled_one_cancelled(self):
        self.service.control("POST", "/__test/transfer/upload-config", {"chunkSize": 256 * 1024})
        self.addCleanup(self.service.clear_faults)
        src = self.app.folder("home") / "<b>yükle שלום.bin"
        src.write_bytes(bytes((i * 131 + 7) & 0xFF for i in range(3 * MB + 123)))
        before = set(self.service.control("GET", "/__test/transfer/uploads")["uploads"])
        form = self.pick_upload(src)
        self.page.wait_text(form, "1 dosya seçildi (3,0 MB).")
        self.page.click("button", "Yükle", within=form)
        row = self._wait_state(src.name, "done", timeout=120)
        self.assertIn("3,0 MB / 3,0 MB", self.page.text(row))
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b').length;", row), 0)
        # The service holds every chunk of it, assembled once.
        after = self.service.control("GET", "/__test/transfer/uploads")["uploads"]
        new = {k: v for k, v in after.items() if k not in before}
        self.assertEqual(len(new), 1, new)
        [(upload_id, upload)] = new.items()
        self.assertEqual((upload["total"], upload["received"], upload["completed"]), (13, list(range(13)), True))
        self.assertEqual(len(self.upload_inits(src.name)), 1)
        self.page.screenshot("upload-done")
        self.assertEqual(self.page.overflows_at(), {})
        # One whose chunks the service holds up: Cancel ends it, here and at the service.
        self.service.set_faults({"path": "/storage/uploads/*", "method": "PUT", "delayMs": 600000})
        stalled = self.app.folder("home") / "durgun.bin"
        stalled.write_bytes(b"x" * MB)
        form = self.pick_upload(stalled)
        self.page.click("button", "Yükle", within=form)
        deadline = time.monotonic() + 60
        while not self.upload_inits("durgun.bin") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.upload_inits("durgun.bin"), "the stalled upload never began at the service")
        stuck = max((k for k in self.service.control("GET", "/__test/transfer/uploads")["uploads"] if k not in after),
                    key=lambda k: int(k.split("-")[1]))
        self.page.click("button", "durgun.bin iptal et")
        self._wait_state("durgun.bin", "canceled", timeout=60)
        deadline = time.monotonic() + 30
        while stuck not in self.service.control("GET", "/__test/transfer/uploads")["deleted"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn(stuck, self.service.control("GET", "/__test/transfer/uploads")["deleted"])
        self.page.screenshot("upload-cancelled")

    def _upload_left_paused(self, name: str, size: int, step: int):
        """An upload the service takes the first chunk of and then refuses the credentials for: it waits,
        paused. Its file, row and the service's id for it."""
        self.service.control("POST", "/__test/transfer/upload-config", {"chunkSize": 256 * 1024})
        self.addCleanup(self.service.clear_faults)
        self.service.set_faults({"path": "/storage/uploads/*", "method": "PUT", "status": 401, "times": 1})
        src = self.app.folder("home") / name
        src.write_bytes(bytes((i * step + 3) & 0xFF for i in range(size)))
        before = set(self.service.control("GET", "/__test/transfer/uploads")["uploads"])
        form = self.pick_upload(src)
        self.page.click("button", "Yükle", within=form)
        row = self._wait_state(src.name, "paused", timeout=60)
        [upload_id] = [k for k in self.service.control("GET", "/__test/transfer/uploads")["uploads"] if k not in before]
        return src, row, upload_id

    def test_an_upload_the_service_refuses_for_its_credentials_is_kept_and_resumed(self):
        src, row, upload_id = self._upload_left_paused("yarım kalan.bin", MB + 5, 7)
        self.page.screenshot("upload-paused")
        self.assertEqual(self.page.overflows_at(), {})
        self.page.click("button", f"{src.name} sürdür", within=row)
        row = self._wait_state(src.name, "done", timeout=60)
        self.assertIn("1,0 MB / 1,0 MB", self.page.text(row))
        upload = self.service.control("GET", "/__test/transfer/uploads")["uploads"][upload_id]
        self.assertEqual((upload["received"], upload["completed"]), (list(range(5)), True))
        # It went on with the same upload at the service: no second one began.
        self.assertEqual(len(self.upload_inits(src.name)), 1)

    def test_an_unfinished_upload_is_thrown_away_only_after_asking(self):
        src, row, upload_id = self._upload_left_paused("atılacak.bin", MB + 9, 5)
        cancel = self.page.find("button", f"{src.name} iptal et", within=row)
        self.page.click(cancel)
        dialog = self.page.wait("dialog", "Yarım kalan yükleme iptal edilsin mi?")
        self.assertIn(f"{src.name} için hizmete şimdiye dek gönderilen", self.page.text(dialog))
        self.assertIn("Bilgisayardaki dosya yerinde kalır.", self.page.text(dialog))
        # Escape keeps it, resumable, with the focus back on the button.
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "Yarım kalan yükleme iptal edilsin mi?")
        self.assertEqual(self.app.script("return arguments[0].dataset.state;", row), "paused")
        self.assertTrue(self.app.script("return document.activeElement === arguments[0];", cancel))
        self.assertNotIn(upload_id, self.service.control("GET", "/__test/transfer/uploads")["deleted"])
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", "Yarım kalan yükleme iptal edilsin mi?")
        self.page.click("button", "Yüklemeyi iptal et", within=dialog)
        self._wait_state(src.name, "canceled", timeout=30)
        self.assertIn(upload_id, self.service.control("GET", "/__test/transfer/uploads")["deleted"])
        self.assertTrue(src.exists())

    def test_transfers_the_service_fails_say_why_in_words(self):
        # What the service answers in error, and a line that goes away, as each row says it: words and
        # what to do, the bare status or code after them, never the markup of an error page.
        self.service.control("POST", "/__test/transfer/upload-config", {"chunkSize": 256 * 1024})
        self.addCleanup(self.service.clear_faults)
        watch = self.page.watch_errors()
        page = "<html><body><h1>Internal Server Error</h1><script>x()</script></body></html>"
        cases = [
            ("up", "hata sayfası.bin", {"path": "/storage/uploads", "method": "POST", "status": 500, "text": page},
             "Hizmet bir hatayla yanıt verdi; yeniden deneyin. (HTTP 500)"),
            ("up", "kopan.bin", {"path": "/storage/uploads", "method": "POST", "drop": True},
             "Hizmetle bağlantı yarıda koptu; yeniden deneyin. (net:other)"),
            ("down", "kalkti.bin", {"path": "/storage/files/kalkti.bin", "method": "GET", "status": 410, "text": page},
             "Hizmet bu isteği geri çevirdi. (HTTP 410)"),
        ]
        for direction, name, fault, words in cases:
            with self.subTest(name=name):
                self.service.set_faults(fault)
                if direction == "up":
                    src = self.app.folder("home") / name
                    src.write_bytes(b"y" * 1000)
                    form = self.pick_upload(src)
                    self.page.click("button", "Yükle", within=form)
                else:
                    self.start_download(self.put(name, 4096))
                row = self._wait_state(name, "failed", timeout=50)
                note = self.app.script("return arguments[0].querySelector('.error-note:not([hidden])').textContent;", row)
                self.assertEqual(note, words)
                self.assertEqual(self.app.script("return arguments[0].querySelectorAll('h1, script').length;", row), 0)
                self.app.script("arguments[0].scrollIntoView({block: 'center'});", row)
                self.page.screenshot(f"failed-in-words-{name.split('.')[0]}")
                # Retry is there, and with the service back it goes on to the end, the file not picked again.
                self.service.clear_faults()
                self.page.click("button", f"{name} yeniden dene", within=row)
                done = self._wait_state(name, "done", timeout=50)
                self.assertEqual(self.app.script("return arguments[0].querySelector('.error-note:not([hidden])');", done), None)
                names = self.app.script("return [...document.querySelectorAll('.transfer .name')].map((e) => e.textContent);")
                self.assertEqual(names.count(name), 1, names)
        self.assertEqual(watch.errors(), [])

    def _session_ended_mid_upload(self, name: str):
        """An upload whose session the service ends while its first chunk is on its way (as a sign-out
        on another computer does): the person is taken to sign in again. Its file and the service's id
        for it."""
        self.service.control("POST", "/__test/transfer/upload-config", {"chunkSize": 256 * 1024})
        self.addCleanup(self.service.clear_faults)
        self.service.set_faults({"path": "/storage/uploads/*", "method": "PUT", "delayMs": 600000, "times": 1})
        src = self.app.folder("home") / name
        src.write_bytes(bytes((i * 11 + 5) & 0xFF for i in range(MB + 77)))
        before = set(self.service.control("GET", "/__test/transfer/uploads")["uploads"])
        form = self.pick_upload(src)
        self.page.click("button", "Yükle", within=form)
        deadline = time.monotonic() + 60
        while not self.service.control("GET", "/__test/faults") == [] and time.monotonic() < deadline:
            time.sleep(0.05)  # the held chunk took the rule
        token = [t["token"] for t in self.service.control("GET", "/__test/accounts/tokens") if t["valid"]][-1]
        status, _ = self.service.call("POST", "/api/auth/sign-out", headers={"Authorization": f"Bearer {token}"})
        self.assertEqual(status, 204)
        self.service.release_delays()
        [upload_id] = [k for k in self.service.control("GET", "/__test/transfer/uploads")["uploads"] if k not in before]
        # Taken to the Account area, told why, the sign-in form in front of them.
        notice = self.page.wait("status", text="Oturumunuz sona erdi (süresi doldu ya da başka bir yerden kapatıldı); yeniden giriş yapın.", timeout=60)
        self.assertEqual(self.app.script("return document.querySelector('main').dataset.area;"), "account")
        self.page.wait("form", "Giriş yap")
        self.assertEqual(self.page.text(self.page.wait("link", "Giriş yapılmadı")), "Giriş yapılmadı")
        self.page.screenshot("session-ended")
        return src, upload_id, notice

    def _sign_in(self, account: dict) -> None:
        fill_sign_in(self.page, account["username"], account["password"])

    def test_a_session_ended_mid_upload_asks_to_sign_in_and_comes_back_to_resume(self):
        watch = self.page.watch_errors()
        src, upload_id, _ = self._session_ended_mid_upload("oturum biterken.bin")
        self._sign_in(ACCOUNT)
        # Back where they were, the upload kept for them, saying why it waits.
        self.page.wait("heading", "Aktarımlar", timeout=60)
        row = self._wait_state(src.name, "paused", timeout=30)
        self.assertIn("Hizmet oturumu kabul etmedi; giriş yaptıktan sonra sürdürün.", self.page.text(row))
        self.page.screenshot("back-after-sign-in")
        self.page.click("button", f"{src.name} sürdür", within=row)
        row = self._wait_state(src.name, "done", timeout=60)
        self.assertIn("1,0 MB / 1,0 MB", self.page.text(row))
        upload = self.service.control("GET", "/__test/transfer/uploads")["uploads"][upload_id]
        self.assertEqual((upload["received"], upload["completed"]), (list(range(5)), True))
        self.assertEqual(len(self.upload_inits(src.name)), 1)
        self.assertEqual(watch.errors(), [])

    def test_another_account_signing_in_after_a_session_ended_sees_nothing_of_the_first(self):
        src, upload_id, _ = self._session_ended_mid_upload("ilk hesabın.bin")
        self._sign_in(OTHER)
        self.page.wait("heading", f"Giriş yapıldı: {OTHER['username']}", timeout=60)
        self.page.go("Aktarımlar")
        self.page.wait("heading", "Aktarımlar")
        names = self.app.script("return [...document.querySelectorAll('.transfer .name')].map((e) => e.textContent);")
        self.assertNotIn(src.name, names)
        # Nothing of the first account's upload is left on this computer to resume.
        self.assertEqual([r["id"] for r in self.app.invoke("upload_resumable_list")], [])
        # The class's cases go on as the first account.
        self.page.go("Hesap")
        self.page.click("button", "Oturumu kapat")
        self.page.click("button", "Oturumu kapat", within=self.page.wait("dialog", "Oturum kapatılsın mı?"))
        self.page.wait("form", "Giriş yap")
        self._sign_in(ACCOUNT)
        self.page.wait("heading", f"Giriş yapıldı: {ACCOUNT['username']}", timeout=60)

    def test_a_download_is_paused_mid_way_and_resumed_to_its_end(self):
        url = self.put("rapor.bin", 3 * MB)
        self.service.control("POST", "/__test/transfer/cut", {"name": "rapor.bin", "after": MB, "times": 1, "hold": True})
        self.start_download(url)
        row = self._wait_state("rapor.bin", "running")
        self.page.wait_text(row, "1,0 MB / 3,0 MB · %33")
        bar = self.page.wait("progressbar", "rapor.bin", within=row)
        self.assertEqual(bar.get_attribute("aria-valuenow"), "33")
        # The speed picture has its place before it has two points to draw: one that came in later would
        # move the row's buttons under the pointer.
        self.assertEqual(len(self.page.find_all("img", "rapor.bin hızı", exact=False, within=row)), 1,
                         "the running row has no place for its speed picture yet")
        self.page.screenshot("download-running")
        self.page.click("button", "rapor.bin duraklat")
        row = self._wait_state("rapor.bin", "paused")
        partial = self.downloads / "rapor.bin.vldl"
        self.assertEqual(partial.stat().st_size, MB)
        self.assertFalse((self.downloads / "rapor.bin").exists())
        self.page.click("button", "rapor.bin sürdür", within=row)
        row = self._wait_state("rapor.bin", "done")
        self.assertIn("3,0 MB / 3,0 MB · %100", self.page.text(row))
        data = (self.downloads / "rapor.bin").read_bytes()
        self.assertEqual(len(data), 3 * MB)
        self.assertFalse(partial.exists())
        # The second request asked only for what was missing.
        ranges = [r["headers"].get("range") for r in self.service.requests() if r["path"] == "/storage/files/rapor.bin"]
        self.assertEqual(ranges, [None, f"bytes={MB}-"])
        self.page.wait("button", "rapor.bin aç", within=row)
        self.page.screenshot("download-done")

    def test_a_download_the_service_stops_feeding_says_it_waits_and_goes_on(self):
        # The service holds the answer open after a third of the file, sending nothing: the row stops
        # showing the speed and time left of before, says how long it has had no data, and goes on to
        # the end by itself once data comes again.
        url = self.put("askida.bin", 3 * MB)
        self.service.control("POST", "/__test/transfer/cut", {"name": "askida.bin", "after": MB, "times": 1, "hold": True})
        self.start_download(url)
        row = self._wait_state("askida.bin", "running")
        self.page.wait_text(row, "1,0 MB / 3,0 MB · %33")
        self.app.script("arguments[0].scrollIntoView({block: 'center'});", row)
        pause = self.page.find("button", "askida.bin duraklat", within=row)
        top = self.app.script("return arguments[0].getBoundingClientRect().top;", pause)
        self.page.wait_text(row, "sn'dir veri gelmiyor; kendiliğinden yeniden deneniyor.", timeout=40)
        # In place of the speed and time left, and the row's buttons where they were.
        figures = self.app.script("return arguments[0].querySelector('.figures').textContent;", row)
        self.assertRegex(figures, r"^1,0 MB / 3,0 MB · %33 · \d+ sn'dir veri gelmiyor; kendiliğinden yeniden deneniyor\.$")
        self.assertEqual(self.app.script("return arguments[0].getBoundingClientRect().top;", pause), top)
        self.page.screenshot("download-waiting-for-data")
        self.service.release_delays()
        row = self._wait_state("askida.bin", "done", timeout=50)
        self.assertIn("3,0 MB / 3,0 MB · %100", self.page.text(row))
        self.assertNotIn("veri gelmiyor", self.page.text(row))
        self.assertEqual(len((self.downloads / "askida.bin").read_bytes()), 3 * MB)

    def test_a_pause_clicked_as_the_download_appears_is_not_lost(self):
        # Pressed the moment the row shows, while the page may still be asking for the session token or
        # its start may still be on its way to the back end: the download ends up paused, not run.
        url = self.put("hemen.bin", 2 * MB)
        self.service.control("POST", "/__test/transfer/cut", {"name": "hemen.bin", "after": 256 * 1024, "times": 1, "hold": True})
        self.addCleanup(self.service.control, "POST", "/__test/transfer/cut", {"name": "hemen.bin", "after": 0, "times": 0})
        self.start_download(url)
        self.page.click(self.page.wait("button", "hemen.bin duraklat", timeout=30))
        row = self._wait_state("hemen.bin", "paused")
        self.page.wait("button", "hemen.bin sürdür", within=row)
        self.assertFalse((self.downloads / "hemen.bin").exists())
        # Resumed with no cut left: it goes on to the whole file.
        self.service.control("POST", "/__test/transfer/cut", {"name": "hemen.bin", "after": 0, "times": 0})
        self.service.release_delays()
        self.page.click("button", "hemen.bin sürdür", within=row)
        row = self._wait_state("hemen.bin", "done")
        self.assertIn("2,0 MB / 2,0 MB · %100", self.page.text(row))
        rng = random.Random(7)
        self.assertEqual((self.downloads / "hemen.bin").read_bytes(), rng.randbytes(MB) + rng.randbytes(MB))
        self.page.screenshot("download-paused-at-once")

    def test_a_download_is_cancelled_and_leaves_nothing(self):
        url = self.put("iptal.bin", 2 * MB)
        self.service.control("POST", "/__test/transfer/cut", {"name": "iptal.bin", "after": MB // 2, "times": 1, "hold": True})
        self.start_download(url)
        self._wait_state("iptal.bin", "running")
        self.page.wait_text(self._wait_state("iptal.bin", "running"), "512 KB / 2,0 MB")
        self.page.click("button", "iptal.bin iptal et")
        self._wait_state("iptal.bin", "canceled")
        self.assertEqual(sorted(p.name for p in self.downloads.iterdir() if p.name.startswith("iptal")), [])

    def test_failed_and_skipped_downloads_say_why(self):
        self.start_download(f"{self.service.base_url}/storage/files/yok.bin")
        row = self._wait_state("yok.bin", "failed")
        self.assertNotEqual(self.app.script("return arguments[0].querySelector('.error-note').textContent;", row), "")
        url = self.put("var.bin", 1000)
        (self.downloads / "var.bin").write_bytes(b"eski")
        self.start_download(url)
        row = self._wait_state("var.bin", "skipped")
        self.assertIn("Atlandı (dosya zaten var)", self.page.text(row))
        # The state's word says it; no bare code beside it.
        self.assertEqual(self.app.script("return arguments[0].querySelector('.error-note:not([hidden])');", row), None)
        self.assertEqual((self.downloads / "var.bin").read_bytes(), b"eski")
        # The filter shows the failed one only.
        self.page.click("button", "Başarısız", within=self.page.wait("group", "Göster"))
        shown = self.app.script("return [...document.querySelectorAll('.transfer')].map((e) => [e.querySelector('.name').textContent, e.dataset.state]);")
        self.assertIn(["yok.bin", "failed"], shown)
        self.assertEqual([s for s in shown if s[1] not in ("failed", "canceled")], [])
        self.page.click("button", "Tümü", within=self.page.wait("group", "Göster"))

    # Each row the long list draws, in order: its place, state, shown name, top, bottom, content's and own
    # height, its buttons' names and whether it has its bar and speed picture; and the list's top, scroll
    # offset and inner height.
    _DRAWN = """
        const list = arguments[0];
        const at = (el) => el.getBoundingClientRect();
        const rows = [...list.querySelectorAll(".vlist-row")].sort((a, b) => a.getAttribute("aria-posinset") - b.getAttribute("aria-posinset"));
        return [[at(list).top + list.clientTop, list.scrollTop, list.clientHeight],
                rows.map((r) => [Number(r.getAttribute("aria-posinset")), r.querySelector(".transfer").dataset.state,
                                 r.querySelector(".name").textContent, at(r).top, at(r).bottom, r.scrollHeight, r.clientHeight,
                                 [...r.querySelectorAll("button")].map((b) => b.getAttribute("aria-label")),
                                 !!r.querySelector("[role=progressbar]") && !!r.querySelector(".speed-chart")])];
    """

    def _wait_drawn(self, listing, some_run: bool, timeout: float = 60) -> None:
        """Until every row the list draws is running or queued behind the others (`some_run`: and some run)."""
        left = self.page._async("""
            const [list, someRun, ms, done] = arguments;
            const states = () => [...list.querySelectorAll(".vlist-row .transfer")].map((e) => e.dataset.state);
            const ready = () => { const s = states(); return s.length && (!someRun || s.includes("running")) && s.every((x) => x === "running" || x === "queued"); };
            if (ready()) { done([]); return; }
            const o = new MutationObserver(() => { if (ready()) { o.disconnect(); done([]); } });
            o.observe(list, { subtree: true, childList: true, attributes: true });
            setTimeout(() => { o.disconnect(); done(states()); }, ms);
        """, listing, some_run, int(timeout * 1000), timeout=timeout)
        self.assertEqual(left, [], "the rows drawn never ran")

    def _wait_none_named(self, part: str, timeout: float) -> None:
        """Until no transfer row's name holds `part`."""
        left = self.page._async("""
            const [part, ms, done] = arguments;
            const left = () => [...document.querySelectorAll(".transfer .name")].filter((e) => e.textContent.includes(part)).length;
            if (!left()) { done(0); return; }
            const o = new MutationObserver(() => { if (!left()) { o.disconnect(); done(0); } });
            o.observe(document.body, { subtree: true, childList: true, characterData: true });
            setTimeout(() => { o.disconnect(); done(left()); }, ms);
        """, part, int(timeout * 1000), timeout=timeout)
        self.assertEqual(left, 0, f"rows named with {part!r} still shown")

    def _clear_named(self, part: str) -> None:
        """Once no transfer named with `part` is under way (seen with the list showing those only), the
        finished ones are cleared."""
        self.page.click("button", "Süren", within=self.page.wait("group", "Göster"))
        self._wait_none_named(part, timeout=120)
        self.page.click("button", "Tümü", within=self.page.wait("group", "Göster"))
        self.page.click("button", "Bitenleri temizle")
        self._wait_none_named(part, timeout=30)

    def _rows_whole(self, listing, names: list, after: int, at_end: bool) -> list:
        """Every row drawn holds what it shows; each of `names` (the rows after the first `after`, which
        earlier cases left) is running, or queued behind the others, with its name, figures and Cancel, a
        running one its bar and speed picture too. The rows follow one another with no gap nor overlap,
        the first at the list's top, or the last at its bottom."""
        (top, scrolled, height), got = self.app.script(self._DRAWN, listing)
        for at, state, name, _, _, content, own, buttons, pictured in got:
            self.assertLessEqual(content, own + 1, f"row {at}: {content} px of content in {own}")
            if at <= after:
                continue
            self.assertIn(state, ("running", "queued"), (at, name))
            self.assertEqual(pictured, state == "running", (at, state))
            self.assertTrue(name.startswith(names[at - after - 1][:40]), (at, name))
            self.assertTrue(any(b.endswith(" iptal et") for b in buttons), (at, buttons))
        for above, below in zip(got, got[1:]):
            self.assertEqual(below[0], above[0] + 1, got)
            self.assertAlmostEqual(above[4], below[3], delta=1, msg=(above, below))
        if at_end:
            self.assertEqual(got[-1][0], after + len(names))
            self.assertAlmostEqual(got[-1][4], top + height, delta=1, msg=(top, height, got[-1]))
        else:
            self.assertEqual((scrolled, got[0][0]), (0, 1))
            self.assertAlmostEqual(got[0][3], top, delta=1, msg=(top, got[0]))
        # The rows drawn reach past the list's bottom: no blank is left under the last one in view.
        self.assertGreaterEqual(got[-1][4], top + height - 1)
        return got

    def test_many_uploads_of_long_names_show_each_row_whole(self):
        # Sixty files of long names (right-to-left text and combining marks in them) sent at once while
        # the service holds their chunks: each row runs, with its bar, speed picture and Cancel, or waits
        # its turn with Cancel, in the long list that keeps only the rows in view.
        self.service.control("POST", "/__test/transfer/upload-config", {"chunkSize": 256 * 1024})
        # Let go in the end whatever happened, the rule gone first, and the rows cleared: the cases after
        # this one find theirs among fewer.
        self.addCleanup(self._clear_named, " Yıllık bütçe raporu")
        self.addCleanup(self.service.control, "POST", "/__test/faults/release")
        self.addCleanup(self.service.control, "DELETE", "/__test/faults")
        self.service.control("POST", "/__test/faults", {"path": "/storage/uploads/*", "method": "PUT", "delayMs": 600000})
        # What earlier cases left and is still under way stays in the list, before these.
        self.page.click("button", "Bitenleri temizle")
        after = len(self.app.script("return document.querySelectorAll('.transfer');"))
        self.assertLess(after, 50)
        folder = self.app.folder("home") / "uzun-adlar"
        folder.mkdir(exist_ok=True)
        names = [f"{i:02d} Yıllık bütçe raporu ve ekleri, gözden geçirilmiş son sürüm, דוח תקציב שנתי "
                 + "e\u0301a\u0308o\u0323" * 6 + f" sonu {i}.bin" for i in range(1, 61)]
        self.assertTrue(all(len(n) >= 120 for n in names))
        for n in names:
            (folder / n).write_bytes(b"u" * 300_000)
        form = self.pick_upload(*(folder / n for n in names))
        self.page.wait_text(form, "60 dosya seçildi")
        self.page.click("button", "Yükle", within=form)
        listing = self.page.wait("list", "Aktarım listesi")
        # Reached from the keyboard, as a person goes down the screen to it.
        self.page.tab_to("list", "Aktarım listesi")
        self.assertEqual(listing.get_attribute("aria-rowcount"), str(after + 60))
        self._wait_drawn(listing, some_run=True)
        sizes = ((1280, 720), (1920, 1080), (640, 600))
        try:
            for size in sizes:
                self.page.resize(*size)
                self._rows_whole(listing, names, after, at_end=False)
        finally:
            self.page.resize(*sizes[0])
        self.page.screenshot("many-long-uploads", sizes=sizes)
        # Tab from the list goes to the first row's first button, its focus ring whole inside the row.
        self.page.keys(Keys.TAB)
        row = self.app.script("const r = document.activeElement.closest('.vlist-row'); return r && r.getAttribute('aria-posinset');")
        self.assertEqual((row, self.page.focused().tag_name), ("1", "button"), self.page.name(self.page.focused()))
        self.assertIsNone(self.page.focus_problem()[1], self.page.focus_problem())
        self.page.chord(Keys.SHIFT, Keys.TAB)
        self.assertEqual(self.page.focused(), listing)
        # End brings the last file's row, whole at the list's bottom.
        self.page.keys(Keys.END)
        self.page.wait("listitem", text=names[-1][:40], within=listing)
        self._wait_drawn(listing, some_run=False)
        wait_end_shown(self.page, listing)
        self._rows_whole(listing, names, after, at_end=True)
        self.page.screenshot("many-long-uploads-end")
        # Let go, they all end; the finished rows are cleared.
        self.service.control("DELETE", "/__test/faults")
        self.service.control("POST", "/__test/faults/release")
        self._clear_named(" Yıllık bütçe raporu")

    def test_an_archive_is_listed_and_extracted(self):
        archive = self.downloads / "paket.zip"
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("klasör/", "")
            z.writestr("klasör/bir.txt", "bir")
            z.writestr("<b>iki</b>.txt", "iki")
        self.page.type("textbox", "Arşiv dosyası", str(archive))
        self.page.click("button", "İçindekileri listele")
        self.page.wait("status", text="3 öğe")
        entries = self.page.wait("list", "Arşivin içindekiler")
        texts = [self.page.text(e) for e in self.page.find_all("listitem", within=entries)]
        self.assertEqual(texts, ["klasör/klasör", "klasör/bir.txt3 B", "<b>iki</b>.txt3 B"])
        target = self.downloads / "açılan"
        target.mkdir()
        self.app.queue_picks(target)
        self.page.click("button", "Klasöre çıkar")
        self.page.wait("status", text=f"2 dosya çıkarıldı: {target}")
        self.assertEqual((target / "klasör" / "bir.txt").read_text(), "bir")
        self.assertEqual((target / "<b>iki</b>.txt").read_text(), "iki")
        self.page.screenshot("archive-extracted")
        # What was extracted, packed again into a new archive chosen in the save dialog.
        out = self.downloads / "yeniden.tar.gz"
        self.page.type("textbox", "Arşive girecek dosya ve klasörler (satır başına bir yol)", str(target / "klasör"))
        self.page.click("radio", "tar.gz")
        self.app.queue_picks(out)
        self.page.click("button", "Arşiv oluştur")
        self.page.wait("status", text=f"Arşiv oluşturuldu: {out}")
        import tarfile
        with tarfile.open(out) as t:
            self.assertEqual(sorted(m.name for m in t.getmembers()), ["klasör", "klasör/bir.txt"])

    def test_ten_thousand_entries_keep_few_rows_in_the_page(self):
        archive = self.downloads / "büyük.zip"
        with zipfile.ZipFile(archive, "w") as z:
            for i in range(10000):
                z.writestr(f"dosya-{i:05}.txt", "")
        self.page.type("textbox", "Arşiv dosyası", str(archive))
        self.page.click("button", "İçindekileri listele")
        self.page.wait("status", text="10000 öğe")
        entries = self.page.wait("list", "Arşivin içindekiler")
        rows = self.page.find_all("listitem", within=entries)
        # The ten rows in view and the few drawn around them, of ten thousand.
        self.assertTrue(10 <= len(rows) <= 30, len(rows))
        self.assertEqual(self.page.text(rows[0]), "dosya-00000.txt0 B")
        # Keyboard: End brings the last entry into the list.
        self.page.click(entries)
        from selenium.webdriver.common.keys import Keys
        self.page.keys(Keys.END)
        self.page.wait("listitem", text="dosya-09999.txt", within=entries)
        self.assertTrue(10 <= len(self.page.find_all("listitem", within=entries)) <= 30)
        self.page.screenshot("ten-thousand")
