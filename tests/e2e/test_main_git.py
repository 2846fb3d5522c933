"""git in the developer tools as a person uses it: a repository of the service cloned into a folder
picked in the dialog, its status with a new file and a changed one, each file's changes shown when it
is picked, ten thousand changed files listed a screenful at a time, a commit and a push that reach the
server, a pull that fast-forwards, a refused pull said under its button with the row kept level, and a
clone whose server stalls cancelled with its folder gone; a clone already on disk added to the list (a
folder that is no clone, or another repository's, refused beside the button), fetched without its files
changing, and its folder opened."""

import subprocess
import time
from pathlib import Path

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

TOKEN = "e2e-main-git-token-0123456789"


class MainGit(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("maingit", service=cls.service, display=cls.display, keyring=True)
        cls.instances.append(cls.app)
        cls.opened = cls.app.record_opens()
        cls.app.start()
        cls.page = Page(cls.app)
        cls.service.add_users({"token": TOKEN, "userId": 41})
        # Signed in before the road: the sign-in form has its own tests.
        cls.app.invoke("auth_token_set", {"token": TOKEN})

    def git(self, *args, cwd=None):
        return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@x", *args], cwd=cwd, check=True,
                              capture_output=True, text=True).stdout.strip()

    def seed(self, name: str):
        bare = self.root / f"{name}.git"
        seed = self.app.root / f"seed-{name}"
        self.git("init", "-q", "--bare", "-b", "main", str(bare))
        self.git("init", "-q", "-b", "main", str(seed))
        (seed / "a.txt").write_text("one\n")
        self.git("add", "-A", cwd=seed)
        self.git("commit", "-qm", "first", cwd=seed)
        self.git("push", "-q", str(bare), "main", cwd=seed)
        return bare, seed

    def setUp(self):
        self.root = Path(self.service.control("GET", "/__test/git/root")["root"])
        self.service.control("POST", "/__test/git/behaviour", {})
        self.page.go("Geliştirici araçları")
        self.page.click("tab", "Git")
        self.panel = self.page.wait("region", "Git")
        self.form = self.page.wait("form", "Depo klonla", within=self.panel)

    def start_clone(self, name: str):
        parent = self.app.root / f"work-{name}"
        parent.mkdir()
        self.app.queue_picks(str(parent))
        self.page.type("textbox", "Depo adresi", f"{self.service.base_url}/git/{name}.git", within=self.form)
        self.assertEqual(self.page.find("textbox", "Klasör adı", within=self.form).get_attribute("value"), name)
        self.page.click("button", "Klonla…", within=self.form)
        return parent / name

    def test_clone_status_commit_push_and_pull(self):
        bare, seed = self.seed("proje")
        folder = self.start_clone("proje")
        self.page.wait("status", within=self.form, text=f"Klonlandı: {folder}", timeout=60)
        self.assertEqual((folder / "a.txt").read_text(), "one\n")
        clone = self.page.wait("listitem", str(folder), within=self.panel)

        (folder / "<b>yeni dosya.txt").write_text("two\n")
        (folder / "a.txt").write_text("one\n-- changed\n")
        self.page.click("button", f"{folder} durumu", within=clone)
        self.page.wait("listitem", "<b>yeni dosya.txt: yeni", within=clone)
        self.page.wait_text(clone, "Dal: main")

        # A file picked in the list shows its changes: the new line marked added, the old kept as context.
        self.page.click("button", "a.txt değişikliklerini göster", within=clone)
        diff = self.page.wait("region", "Değişiklikler: a.txt", within=clone)
        patch = self.page.wait("region", "Kayda hazır olmayanlar", within=diff)
        self.assertEqual(self.page.find_all("region", "Kayda hazır olanlar", within=diff), [])
        lines = self.app.script("return [...arguments[0].querySelectorAll('.git-line')].map((l) => [l.className, l.textContent]);", patch)
        body = [(cls.split("git-line-")[1], text.rstrip("\n")) for cls, text in lines if "git-line-meta" not in cls]
        self.assertEqual(body[1:], [("context", " one"), ("add", "+-- changed")])
        self.assertEqual(body[0][0], "hunk")
        self.page.screenshot("git-diff")
        self.page.click("button", "<b>yeni dosya.txt değişikliklerini göster", within=clone)
        diff = self.page.wait("region", "Değişiklikler: <b>yeni dosya.txt", within=clone)
        self.page.wait_text(diff, "+two")
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b').length;", clone), 0)
        self.assertEqual(self.page.find_all("region", "Değişiklikler: a.txt", within=clone), [])

        # Keyboard only: the message, the author and the commit button.
        self.page.type("textbox", "Commit iletisi", "ikinci", within=clone)
        self.page.type("textbox", "Yazar adı", "Ayşe", within=clone)
        self.page.type("textbox", "Yazar e-postası", "ayse@example.com", within=clone)
        self.page.keys(Keys.TAB, Keys.ENTER)
        self.page.wait("status", within=clone, text="Commit edildi:")
        self.page.wait_text(clone, "Değişiklik yok.")

        self.page.click("button", f"{folder} gönder", within=clone)
        self.page.wait("status", within=clone, text="Gönderildi: main", timeout=60)
        self.assertEqual(self.git("--git-dir", str(bare), "log", "-1", "--format=%s %an", "main"), "ikinci Ayşe")

        # Someone else pushes; the pull fast-forwards by that one commit.
        self.git("pull", "-q", str(bare), "main", cwd=seed)
        (seed / "c.txt").write_text("three\n")
        self.git("add", "-A", cwd=seed)
        self.git("commit", "-qm", "third", cwd=seed)
        self.git("push", "-q", str(bare), "main", cwd=seed)
        self.page.click("button", f"{folder} çek", within=clone)
        self.page.wait("status", within=clone, text="İleri sarıldı: 1 yeni commit.", timeout=60)
        self.assertEqual((folder / "c.txt").read_text(), "three\n")
        self.page.screenshot("git-clone")

    def test_ten_thousand_changed_files_keep_few_rows_and_the_last_is_reached_by_keyboard(self):
        self.seed("binler")
        folder = self.start_clone("binler")
        self.page.wait("status", within=self.form, text=f"Klonlandı: {folder}", timeout=60)
        clone = self.page.wait("listitem", str(folder), within=self.panel)
        for i in range(10_000):
            (folder / f"f-{i:05d}.txt").write_text(f"satır {i}\n")
        self.page.click("button", f"{folder} durumu", within=clone)
        files = self.page.wait("list", "Değişen dosyalar", within=clone, timeout=60)
        self.page.wait("listitem", "f-00000.txt: yeni", within=files)
        self.assertEqual(files.get_attribute("aria-rowcount"), "10000")
        self.assertLess(len(self.page.find_all("listitem", within=files)), 100)
        # Keyboard only: into the list, to its end, Tab to the last file's button and Enter shows its changes.
        self.page.tab_to("list", "Değişen dosyalar", within=clone)
        self.page.keys(Keys.END)
        self.page.wait("listitem", "f-09999.txt: yeni", within=files)
        self.page.tab_to("button", "f-09999.txt değişikliklerini göster", within=files)
        self.assertIsNone(self.page.focus_problem()[1], self.page.focus_problem())
        self.page.keys(Keys.ENTER)
        diff = self.page.wait("region", "Değişiklikler: f-09999.txt", within=clone, timeout=60)
        self.page.wait_text(diff, "+satır 9999")
        self.assertLess(len(self.page.find_all("listitem", within=files)), 100)
        self.assertEqual(self.page.overflows_at(), {})
        self.page.screenshot("git-ten-thousand")

    def test_a_pull_the_server_refuses_shows_its_error_beside_pull(self):
        self.seed("ikinci")
        folder = self.start_clone("ikinci")
        self.page.wait("status", within=self.form, text="Klonlandı:", timeout=60)
        clone = self.page.wait("listitem", str(folder), within=self.panel)
        # The server refuses the next request: the error shows beside Pull, in the system's words.
        self.service.control("POST", "/__test/git/behaviour", {"answer": {"status": 500, "body": "boom"}})
        self.page.click("button", f"{folder} çek", within=clone)
        alert = self.page.wait("alert", within=clone, timeout=60)
        self.assertTrue(self.page.text(alert))
        # The error sits under Pull; the buttons of its row stay level, each wholly to the right of the last.
        pull = self.page.find("button", f"{folder} çek", within=clone)
        boxes = self.app.script("""
            return [...arguments[0].closest('.row').querySelectorAll('button')].map((b) => {
              const r = b.getBoundingClientRect(); return [b.getAttribute('aria-label') || b.textContent, r.left, r.right, r.top]; });
        """, pull)
        self.assertEqual(len(boxes), 6, boxes)
        for (_, _, right, top), (name, left, _, top2) in zip(boxes, boxes[1:]):
            self.assertLessEqual(abs(top2 - top), 1, f"{name} is not level with the button before it: {boxes}")
            self.assertGreater(left, right, boxes)
        self.assertEqual(self.page.layout_faults(), [])
        self.page.screenshot("git-error")

    def test_a_clone_whose_server_stalls_is_cancelled_and_leaves_nothing(self):
        self.seed("durgun")
        self.service.control("POST", "/__test/git/behaviour", {"endlessSideband": True})
        folder = self.start_clone("durgun")
        self.service.wait_request("POST", "/git/durgun.git/git-upload-pack")
        self.page.wait("progressbar", None, within=self.form, exact=False)
        self.page.click("button", "İptal", within=self.form)
        self.page.wait("status", within=self.form, text="İptal edildi.", timeout=30)
        self.page.wait("button", "Klonla…", within=self.form)
        self.page.screenshot("git-cancelled")
        self.assertFalse(folder.exists(), "the clone's folder stayed behind")

    def test_a_clone_on_disk_is_added_fetched_and_its_folder_opened(self):
        bare, seed = self.seed("diskteki")
        url = f"{self.service.base_url}/git/diskteki.git"
        folder = self.app.root / "elde" / "diskteki"
        folder.parent.mkdir()
        self.git("clone", "-q", str(bare), str(folder))
        self.git("remote", "set-url", "origin", url, cwd=folder)
        other = self.app.root / "elde" / "baska"
        self.git("init", "-q", "-b", "main", str(other))
        self.git("remote", "add", "origin", f"{self.service.base_url}/git/baska.git", cwd=other)
        plain = self.app.root / "elde" / "duz klasor"
        plain.mkdir()
        self.page.type("textbox", "Depo adresi", url, within=self.form)
        # A folder that is no clone, and a clone of another repository, are refused beside the button.
        for picked, said in ((plain, "git deposu değil"), (other, "bu repoya ait değil")):
            self.app.queue_picks(str(picked))
            self.page.click("button", "Var olan kopyayı ekle…", within=self.form)
            alert = self.page.wait("alert", within=self.form, text=said, timeout=60)
            self.assertEqual(self.page.find_all("listitem", str(picked), within=self.panel), [])
            self.assertEqual(self.page.find("textbox", "Depo adresi", within=self.form).get_attribute("value"), url)
            self.assertTrue(self.page.text(alert))
        # The dialog closed without a folder adds nothing.
        self.app.queue_picks(None)
        self.page.click("button", "Var olan kopyayı ekle…", within=self.form)
        self.page.wait("status", within=self.form, text="Klasör seçilmedi; hiçbir şey eklenmedi.", timeout=60)
        self.app.queue_picks(str(folder))
        self.page.click("button", "Var olan kopyayı ekle…", within=self.form)
        self.page.wait("status", within=self.form, text=f"Listeye eklendi: {folder}", timeout=60)
        clone = self.page.wait("listitem", str(folder), within=self.panel)
        # Someone pushes; a fetch brings the commit and says the branch is behind, the files untouched.
        (seed / "b.txt").write_text("new\n")
        self.git("add", "-A", cwd=seed)
        self.git("commit", "-qm", "second", cwd=seed)
        self.git("push", "-q", str(bare), "main", cwd=seed)
        self.page.click("button", f"{folder} getir", within=clone)
        self.page.wait("status", within=clone, text="Uzak depodaki yenilikler getirildi", timeout=60)
        self.page.wait_text(clone, "0 ileride, 1 geride")
        self.assertFalse((folder / "b.txt").exists())
        self.assertEqual(self.git("rev-parse", "origin/main", cwd=folder), self.git("rev-parse", "HEAD", cwd=seed))
        self.page.screenshot("git-fetched")
        self.assertEqual(self.page.overflows_at(), {})
        # Its folder opens in the desktop's folder opener.
        self.page.click("button", f"{folder} klasörünü aç", within=clone)
        deadline = time.monotonic() + 30
        while not self.opened.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.opened.read_text().splitlines(), [str(folder)])
