"""The Developer tools' SSH terminal and SFTP browser as a person uses them, against the OpenSSH server
of scripts/servers/sshd: the server's key answered in the system's dialog (refused, then accepted), a
password sign-in and a key sign-in, a wrong password said, colours, the remote pty following the
window's size, a search back through the scroll-back, copy by selection and a paste of two lines asked
first, a session ended by the person; the SFTP browser listing the home folder, going into a folder
with a hostile name, a download and an upload with their progress, a name conflict, a failure in the
system's words, a cancelled download that leaves nothing, and ten thousand files in one folder."""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.errors import HarnessError
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase
from velorn_e2e.x11 import xdotool
from velorn_e2e.x11_windows import wait_windows

ROOT = Path(__file__).resolve().parent.parent.parent
MB = 1024 * 1024
AREA = "Geliştirici araçları"
NEW_SERVER = "Yeni SSH sunucusu"
HOSTILE = "<b>kl\u202easör&amp;"  # markup and a right-to-left override in one folder name
HOSTILE_SHOWN = "<b>kl<U+202E>asör&amp;"  # as lists show it: the override written as its code


def sshd_env(state: str) -> dict:
    subprocess.run([str(ROOT / "scripts/servers/sshd"), "start", state], check=True, stdout=subprocess.DEVNULL)
    env_file = Path(state, "env")
    if not env_file.exists():
        return {}
    out = {}
    for line in env_file.read_text().split("\n"):
        line = line.removeprefix("export ")
        if "=" in line:
            key, value = line.split("=", 1)
            out[key] = value.strip("'\"")
    return out


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool to answer the system's dialog")
class MainSsh(E2ECase):
    known = False  # the server's key accepted in this instance

    @classmethod
    def start_instances(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="velorn-e2e-ssh-")
        # The server reads the authorised keys as the account it logs in: the folder must let it pass.
        os.chmod(cls.folder.name, 0o755)
        cls.sshd = str(Path(cls.folder.name, "sshd"))
        cls.env = sshd_env(cls.sshd)
        if "VELORN_SSHD_PORT" not in cls.env:
            raise unittest.SkipTest("no SSH server: scripts/servers/sshd needs root and openssh-server")
        cls.home = Path(pwd.getpwnam(cls.env["VELORN_SSHD_USER"]).pw_dir)
        cls.app = Instance("ssh", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        cls.downloads = cls.app.folder("home") / "Downloads"
        cls.downloads.mkdir(exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            subprocess.run([str(ROOT / "scripts/servers/sshd"), "stop", cls.sshd], check=False, stdout=subprocess.DEVNULL)
            cls.folder.cleanup()

    # --- helpers ---------------------------------------------------------------------------------
    def remote_file(self, relative: str, data: bytes) -> Path:
        path = self.home / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        owner = pwd.getpwnam(self.env["VELORN_SSHD_USER"])
        for p in [path, *path.parents]:
            if p == self.home:
                break
            os.chown(p, owner.pw_uid, owner.pw_gid)
        return path

    def open_tool(self, tab: str):
        self.page.go(AREA)
        self.page.click("tab", tab)
        return self.page.wait("tabpanel")

    def fill_login(self, within, password: str = None):
        e = self.env
        self.page.type("textbox", "Sunucu", "127.0.0.1", within=within)
        self.page.type("textbox", "Bağlantı noktası", e["VELORN_SSHD_PORT"], within=within)
        self.page.type("textbox", "Kullanıcı adı", e["VELORN_SSHD_USER"], within=within)
        self.page.type("textbox", "Parola", password or e["VELORN_SSHD_PASSWORD"], within=within)

    def host_key_dialog(self, timeout: float = 30) -> str:
        """The system's question about the server's key, once it is on the screen."""
        return str(wait_windows(self.display, NEW_SERVER, visible=True, timeout=timeout)[0])

    def connect(self, within) -> None:
        """Presses Connect; the first connection of this instance to the server is asked about its key
        (test_a answers that question itself, refused first)."""
        self.page.click("button", "Bağlan", within=within)
        if not type(self).known:
            self.answer_host_key(True)
            type(self).known = True

    def answer_host_key(self, accept: bool) -> None:
        # The dialog opens with the focus on its cancel button: Tab moves it to the accept button.
        window = self.host_key_dialog()
        keys = ["Tab", "Return"] if accept else ["Escape"]
        xdotool(self.display, "windowfocus", "--sync", window, "key", *keys)

    def wait_open(self, title: str) -> None:
        try:
            self.page.wait("status", f"{title}: Oturum açık")
        except HarnessError:
            alerts = self.app.script("return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent);")
            self.page.screenshot("not-signed-in")
            raise AssertionError(f"{title} never signed in: {alerts}") from None

    def dom_renderer(self) -> None:
        """The text as it is drawn: the page's own renderer keeps the rows in the page (WebGL draws
        them into a canvas)."""
        webgl = self.page.wait("checkbox", "Donanımla çiz (WebGL)")
        if webgl.is_selected():
            self.page.click(webgl)

    def terminal_text(self) -> str:
        return self.app.script("""
            const rows = [...document.querySelectorAll('.terminal-pane:not([hidden]) .xterm-rows > div')];
            return rows.map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n');""")

    def wait_terminal(self, needle: str, timeout: float = 30) -> str:
        found = self.page._async("""
            const [needle, ms, done] = arguments;
            const text = () => [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\\u00a0/g, ' ')).join('\\n');
            if (text().includes(needle)) { done(true); return; }
            const o = new MutationObserver(() => { if (text().includes(needle)) { o.disconnect(); done(true); } });
            o.observe(document.body, { subtree: true, childList: true, characterData: true });
            setTimeout(() => { o.disconnect(); done(text()); }, ms);
        """, needle, int(timeout * 1000), timeout=timeout + 5)
        self.assertIs(found, True, f"{needle!r} never shown; the terminal shows:\n{found}")
        return self.terminal_text()

    def shown_rows(self) -> int:
        return self.app.script("return document.querySelectorAll('.terminal-pane .xterm-rows > div').length;")

    def wait_item(self, name: str, state: str, timeout: float = 60):
        label = self.page._async("""
            const [name, want, ms, done] = arguments;
            const find = () => [...document.querySelectorAll('.sftp-item')].find((e) => e.querySelector('.name').textContent === name);
            const ok = () => { const e = find(); return e && e.dataset.state === want ? e : null; };
            if (ok()) { done(ok()); return; }
            const o = new MutationObserver(() => { const e = ok(); if (e) { o.disconnect(); done(e); } });
            o.observe(document.body, { subtree: true, childList: true, attributes: true });
            setTimeout(() => { o.disconnect(); const e = find(); done(e ? e.dataset.state : null); }, ms);
        """, name, state, int(timeout * 1000), timeout=timeout + 5)
        self.assertFalse(isinstance(label, str) or label is None, f"{name}: {label}, not {state}")
        return label

    # --- the roads -------------------------------------------------------------------------------
    def test_a_terminal_signs_in_shows_colours_follows_the_window_and_keeps_its_scrollback(self):
        self.page.resize(1280, 720)
        panel = self.open_tool("SSH uçbirimi")
        self.page.wait("heading", "Yeni bağlantı", within=panel)
        # A port that is not a number is caught before anything is sent; what was typed stays.
        self.fill_login(panel)
        self.page.type("textbox", "Bağlantı noktası", "yirmi iki", within=panel)
        self.page.click("button", "Bağlan", within=panel)
        self.page.wait("alert", text="Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı.")
        self.assertEqual(self.page.wait("textbox", "Sunucu", within=panel).get_attribute("value"), "127.0.0.1")
        self.page.type("textbox", "Bağlantı noktası", self.env["VELORN_SSHD_PORT"], within=panel)
        self.page.type("textbox", "Parola", self.env["VELORN_SSHD_PASSWORD"], within=panel)
        self.page.click("button", "Bağlan", within=panel)
        # The page says a question is waiting, the system's dialog asks it: refused, the connect fails.
        self.page.wait("status", text="Sunucunun anahtarı soruluyor")
        self.page.wait("status", text=self.env["VELORN_SSHD_FINGERPRINT"])
        self.page.screenshot("host-key-asked")
        self.answer_host_key(False)
        self.page.wait("status", text="Bağlanamadı")
        self.page.screenshot("host-key-refused")

        user = self.env["VELORN_SSHD_USER"]
        title = f"{user}@127.0.0.1:{self.env['VELORN_SSHD_PORT']}"
        self.page.click("button", f"{title} yeniden bağlan")
        self.answer_host_key(True)
        type(self).known = True
        self.page.wait("status", f"{title}: Oturum açık")
        self.dom_renderer()
        self.page.click("group", f"{title} uçbirimi")

        # Markers the typed line does not hold: the shell works them out.
        self.page.keys("printf '\\033[31m%s\\033[0m\\n' KIRMIZI; stty size | sed \"s/^/boyut$((1+1))=/\"", Keys.ENTER)
        text = self.wait_terminal("boyut2=")
        red = self.app.script("""return [...document.querySelectorAll('.xterm-rows span')]
            .filter((s) => s.textContent === 'KIRMIZI').map((s) => s.className);""")
        self.assertTrue(any("xterm-fg-1" in c.split() for c in red), red)
        rows_small = int(text.split("boyut2=")[-1].split()[0])
        self.assertEqual(rows_small, self.shown_rows())
        self.page.screenshot("terminal-open")

        # A larger window: the pty has as many rows as the terminal shows.
        self.page.resize(1920, 1080)
        self.page.keys("clear; stty size | sed \"s/^/yeni$((1+1))=/\"", Keys.ENTER)
        text = self.wait_terminal("yeni2=")
        rows_large = int(text.split("yeni2=")[-1].split()[0])
        self.assertGreater(rows_large, rows_small)
        self.assertEqual(rows_large, self.shown_rows())

        # Scroll-back: a line long out of view is found by the search.
        self.page.keys("seq 1 3000 | sed 's/^/satir-/'; echo bitti-$((2+3))", Keys.ENTER)
        self.wait_terminal("bitti-5")
        self.assertNotIn("satir-1500\n", self.terminal_text() + "\n")
        self.page.click("button", "Ara")
        self.page.type("textbox", "Uçbirimde ara", "satir-1500")
        self.page.keys(Keys.ENTER)
        self.page.wait("status", text="1 / 1")
        self.assertIn("satir-1500", self.terminal_text())
        self.page.screenshot("terminal-search")
        self.page.keys(Keys.ESCAPE)

        self.page.click("button", f"{title} bağlantısını kes")
        self.page.wait("status", f"{title}: Bağlantı kapandı")
        self.page.wait("status", text="Oturumu siz kapattınız.")
        self.page.wait("button", f"{title} yeniden bağlan")
        self.page.screenshot("terminal-closed")
        self.page.resize(1280, 720)

    def test_b_a_wrong_password_is_said_and_a_key_signs_in(self):
        panel = self.open_tool("SSH uçbirimi")
        self.page.click("tab", "+ Yeni bağlantı", within=panel)
        self.fill_login(panel, password="yanlış-parola")
        self.connect(panel)
        self.page.wait("status", text="Bağlanamadı")
        note = self.app.script("return [...document.querySelectorAll('.terminal-pane:not([hidden]) .error-note')].map((e) => e.textContent).join('|');")
        self.assertNotEqual(note, "")
        self.page.screenshot("wrong-password")

        # The key file from the Downloads folder (the path guard allows it there), no password.
        key = self.downloads / "id_ed25519"
        shutil.copyfile(self.env["VELORN_SSHD_KEY"], key)
        self.page.click("tab", "+ Yeni bağlantı")
        panel = self.page.wait("tabpanel")
        self.page.type("textbox", "Sunucu", "127.0.0.1", within=panel)
        self.page.type("textbox", "Bağlantı noktası", self.env["VELORN_SSHD_PORT"], within=panel)
        self.page.type("textbox", "Kullanıcı adı", self.env["VELORN_SSHD_USER"], within=panel)
        self.page.click("radio", "Özel anahtar", within=panel)
        self.page.type("textbox", "Anahtar dosyasının yolu", str(key), within=panel)
        self.connect(panel)
        title = f"{self.env['VELORN_SSHD_USER']}@127.0.0.1:{self.env['VELORN_SSHD_PORT']}"
        self.wait_open(title)
        self.dom_renderer()
        self.page.click("group", f"{title} uçbirimi")
        self.page.keys("echo anahtar-$((6*7))", Keys.ENTER)
        self.wait_terminal("anahtar-42")
        # Several sessions: the earlier tabs stay beside this one, each in its own state: the failed
        # sign-in, then this one open and chosen, then the tab for a new one. Those before them are
        # test_a's, closed (when it ran first).
        tabs = self.page.find_all("tab", within=self.page.wait("tablist", "Açık uçbirimler"))
        shown = [(t.get_attribute("textContent").strip(), t.get_attribute("data-phase"), t.get_attribute("aria-selected"))
                 for t in tabs]
        self.assertTrue(all(t.is_displayed() for t in tabs), shown)
        self.assertEqual(shown[-3:], [(title, "failed", "false"), (title, "open", "true"),
                                      ("+ Yeni bağlantı", None, "false")], shown)
        self.assertEqual(shown[:-3], [(title, "closed", "false")] * (len(shown) - 3), shown)

    def test_c_sftp_lists_goes_into_folders_and_moves_files_with_progress(self):
        big = os.urandom(24 * MB)
        self.remote_file(f"{HOSTILE}/iç.txt", b"ic")
        self.remote_file("buyuk.bin", big)
        panel = self.open_tool("SFTP")
        self.fill_login(panel)
        self.connect(panel)
        listing = self.page.wait("navigation", "Konum", timeout=40)
        self.page.wait_text(listing, self.home.name)
        self.page.screenshot("sftp-home")

        # Into the folder with the hostile name and back.
        self.page.click("button", f"{HOSTILE_SHOWN} aç")
        self.page.wait("button", "iç.txt indir")
        # In a narrow window too: the time and permissions give way, the row's buttons keep their place.
        self.page.screenshot("sftp-hostile-folder", sizes=((1280, 720), (1920, 1080), (640, 600)))
        self.page.click("button", "Üst klasör")

        # A download with its progress, into a folder the person picks.
        self.app.queue_picks(self.downloads)
        self.page.click("button", "buyuk.bin indir")
        row = self.wait_item("buyuk.bin", "done", timeout=120)
        self.assertIn("24 MB / 24 MB", self.page.text(row))
        self.assertEqual((self.downloads / "buyuk.bin").read_bytes(), big)

        # The same name again: the person is asked, and keeps both.
        self.app.queue_picks(self.downloads)
        self.page.click("button", "buyuk.bin indir")
        dialog = self.page.wait("dialog", '"buyuk.bin" adı zaten var')
        self.page.screenshot("sftp-conflict")
        self.page.click("button", "Yeni adla kaydet", within=dialog)
        self.wait_item("buyuk (1).bin", "done", timeout=120)
        self.assertEqual((self.downloads / "buyuk (1).bin").read_bytes(), big)

        # An upload from the Downloads folder into the folder shown.
        local = self.downloads / "yukle.bin"
        local.write_bytes(os.urandom(3 * MB))
        self.page.click("button", "Yükle")
        self.page.type("textbox", "Yüklenecek yerel dosyalar (satır başına bir yol)", str(local))
        self.page.click("button", "Yükle", within=self.page.wait("form", "Bu klasöre yükle"))
        row = self.wait_item("yukle.bin", "done")
        self.assertIn("3,0 MB / 3,0 MB · %100", self.page.text(row))
        self.assertEqual((self.home / "yukle.bin").read_bytes(), local.read_bytes())
        self.page.wait("button", "yukle.bin indir")

        # A local file that does not exist: the system's own message, beside the item.
        self.page.click("button", "Yükle")
        self.page.type("textbox", "Yüklenecek yerel dosyalar (satır başına bir yol)", str(self.downloads / "yok.bin"))
        self.page.click("button", "Yükle", within=self.page.wait("form", "Bu klasöre yükle"))
        row = self.wait_item("yok.bin", "failed")
        self.assertNotEqual(self.app.script("return arguments[0].querySelector('.error-note').textContent;", row), "")
        self.page.screenshot("sftp-queue")

    def test_d_a_cancelled_download_leaves_nothing(self):
        self.remote_file("iptal.bin", os.urandom(256 * MB))
        panel = self.open_tool("SFTP")
        if not self.page.find_all("navigation", "Konum", within=panel):
            self.fill_login(panel)
            self.connect(panel)
        self.page.wait("navigation", "Konum", timeout=40)
        self.page.click("button", "Yenile")
        self.app.queue_picks(self.downloads)
        self.page.click("button", "iptal.bin indir")
        row = self.wait_item("iptal.bin", "running")
        self.page.wait("progressbar", "iptal.bin", within=row)
        self.page.click("button", "iptal.bin aktarımını iptal et")
        self.wait_item("iptal.bin", "canceled")
        self.assertEqual(sorted(p.name for p in self.downloads.iterdir() if "iptal" in p.name), [])

    def test_e_ten_thousand_files_keep_few_rows_in_the_page(self):
        folder = self.home / "binler"
        folder.mkdir(exist_ok=True)
        for i in range(10_000):
            (folder / f"dosya-{i:05d}-{'uzun-ad-' * 8}.txt").touch()
        owner = pwd.getpwnam(self.env["VELORN_SSHD_USER"])
        os.chown(folder, owner.pw_uid, owner.pw_gid)
        panel = self.open_tool("SFTP")
        if not self.page.find_all("navigation", "Konum", within=panel):
            self.fill_login(panel)
            self.connect(panel)
        self.page.wait("navigation", "Konum", timeout=40)
        self.page.type("textbox", "Uzak yol", str(folder))
        self.page.click("button", "Git")
        self.page.wait("button", f"dosya-00000-{'uzun-ad-' * 8}.txt indir", timeout=60)
        rows = self.app.script("return document.querySelectorAll('.sftp-row').length;")
        self.assertLess(rows, 200)
        self.assertEqual(self.page.overflows(), [])
        self.page.screenshot("sftp-ten-thousand")
        # Keyboard only: into the list, to its end, and Tab to the last file's download.
        self.page.tab_to("list", f"{folder} içindekiler")
        self.page.keys(Keys.END)
        self.page.tab_to("button", f"dosya-09999-{'uzun-ad-' * 8}.txt indir", limit=200)
        self.assertEqual(self.page.layout_faults(), [])

    def test_e2_the_parent_folder_pressed_up_to_the_root_keeps_the_focus(self):
        # At the root the button has nowhere to go: it says so and keeps the focus of the person who
        # walked up with it (it dropped it to the top of the window).
        panel = self.open_tool("SFTP")
        if not self.page.find_all("navigation", "Konum", within=panel):
            self.fill_login(panel)
            self.connect(panel)
        self.page.wait("navigation", "Konum", timeout=40)
        self.page.type("textbox", "Uzak yol", "/usr")
        self.page.click("button", "Git")
        self.page.wait("button", "bin aç", timeout=60)
        up = self.page.tab_to("button", "Üst klasör")
        self.page.keys(Keys.ENTER)
        self.page.wait("button", "usr aç", timeout=60)
        self.assertTrue(self.app.script("return document.activeElement === arguments[0];", up),
                        f"the focus went to {self.page.name(self.page.focused())!r}")
        self.assertEqual(up.get_attribute("aria-disabled"), "true")
        # Pressed again at the root, it stays there.
        self.page.keys(Keys.ENTER)
        self.page.wait("button", "usr aç")
        self.assertEqual(self.page.find("textbox", "Uzak yol").get_attribute("value"), "/")

    def test_e3_a_folder_that_cannot_be_opened_says_why_in_its_row(self):
        # A folder the server's account may not read, among others: opened, its row says why, whole, at
        # each size, and the rows under it make room.
        base = self.home / "kilitli-yer"
        for name in ("a-önce.txt", "kilitli/içi.txt", "z-sonra.txt"):
            self.remote_file(f"kilitli-yer/{name}", b"x")
        os.chmod(base / "kilitli", 0)
        self.addCleanup(os.chmod, base / "kilitli", 0o755)
        panel = self.open_tool("SFTP")
        if not self.page.find_all("navigation", "Konum", within=panel):
            self.fill_login(panel)
            self.connect(panel)
        self.page.wait("navigation", "Konum", timeout=40)
        self.page.type("textbox", "Uzak yol", str(base))
        self.page.click("button", "Git")
        listing = self.page.wait("list", f"{base} içindekiler", timeout=60)
        self.page.click("button", "kilitli aç", within=listing)
        # The refusal comes back to the folder's row.
        self.page.wait("alert", within=self.page.wait("listitem", text="kilitli", within=listing), timeout=30)
        rows = """
            const list = arguments[0];
            const at = (el) => el.getBoundingClientRect();
            const rows = [...list.querySelectorAll(".vlist-row")].sort((a, b) => a.getAttribute("aria-posinset") - b.getAttribute("aria-posinset"));
            return rows.map((r) => { const note = r.querySelector(".error-note:not([hidden])"), b = at(r), n = note && at(note);
              return [r.querySelector(".sftp-row").getAttribute("aria-label"), b.top, b.bottom, r.scrollHeight, r.clientHeight,
                      note ? note.textContent : null, n ? [n.top, n.bottom] : null]; });
        """
        try:
            for size in ((1280, 720), (1920, 1080), (640, 600)):
                self.page.resize(*size)
                got = self.app.script(rows, listing)
                self.assertEqual(sorted(g[0].split(" (")[0] for g in got), ["a-önce.txt", "kilitli", "z-sonra.txt"], got)
                for label, top, bottom, content, own, note, box in got:
                    self.assertLessEqual(content, own + 1, f"{size}: {label}: {content} px of content in {own}")
                    # The folder's row says why, inside it; the files' rows say nothing.
                    if label.startswith("kilitli"):
                        self.assertTrue(note, label)
                        self.assertTrue(top - 0.5 <= box[0] and box[1] <= bottom + 0.5, (size, label, top, bottom, box))
                    else:
                        self.assertIsNone(note, label)
                for above, below in zip(got, got[1:]):
                    self.assertAlmostEqual(above[2], below[1], delta=1, msg=(size, above, below))
        finally:
            self.page.resize(1280, 720)
        self.page.screenshot("sftp-folder-refused", sizes=((1280, 720), (1920, 1080), (640, 600)))

    def test_f_a_selection_is_copied_and_a_paste_of_lines_is_asked_first(self):
        if not shutil.which("xclip"):
            self.skipTest("needs xclip to read and set the display's clipboard")
        panel = self.open_tool("SSH uçbirimi")
        title = f"{self.env['VELORN_SSHD_USER']}@127.0.0.1:{self.env['VELORN_SSHD_PORT']}"
        if not self.page.find_all("status", f"{title}: Oturum açık", within=panel):
            self.page.click("tab", "+ Yeni bağlantı", within=panel)
            self.fill_login(self.page.wait("tabpanel"))
            self.connect(self.page.wait("tabpanel"))
            self.page.wait("status", f"{title}: Oturum açık")
        self.dom_renderer()
        self.page.click("group", f"{title} uçbirimi")
        self.page.keys("clear; echo kopya-$((5*5))", Keys.ENTER)
        self.wait_terminal("kopya-25")
        # Where the word is drawn, from the middle of the terminal's screen (the element that takes the pointer).
        screen, dx, dy = self.app.script("""
            const pane = document.querySelector('.terminal-pane:not([hidden])');
            const row = [...pane.querySelectorAll('.xterm-rows > div')].find((r) => r.textContent.startsWith('kopya-25'));
            const screen = pane.querySelector('.xterm-screen');
            const r = row.getBoundingClientRect(), s = screen.getBoundingClientRect();
            return [screen, r.left + 12 - (s.left + s.width / 2), r.top + r.height / 2 - (s.top + s.height / 2)];""")
        # A double click on the word selects it; the selection goes to the clipboard.
        self.page._actions().move_to_element_with_offset(screen, int(dx), int(dy)).double_click().perform()
        self.page.wait("status", text="Seçim panoya kopyalandı.")
        copied = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=20,
                                env={**os.environ, **self.display.client_env()})
        self.assertEqual(copied.stdout, "kopya-25")

        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="echo yap-$((1+1))\necho yap-$((2+2))\n",
                       text=True, timeout=20, check=True, env={**os.environ, **self.display.client_env()})
        self.page.click("group", f"{title} uçbirimi")
        # The engine's own paste key (the page gets the text in a paste event, no permission asked).
        xdotool(self.display, "key", "shift+Insert")
        try:
            dialog = self.page.wait("dialog", "2 satır yapıştırılsın mı?", timeout=5)
        except HarnessError:
            raise AssertionError(self.app.script("return [...document.querySelectorAll('[role=status]')].map((e) => e.textContent);")) from None
        self.page.screenshot("paste-asked")
        self.page.click("button", "Yapıştır", within=dialog)
        self.wait_terminal("yap-4")
        self.assertIn("yap-2", self.terminal_text())


if __name__ == "__main__":
    unittest.main()
