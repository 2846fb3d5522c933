"""The main window's Sync area as a person uses it: a folder added through the folder picker and synced
with the stand-in, its row's live state, pausing and resuming it and all of sync, a conflict with what
to do, a file's versions listed from its conflict and one downloaded back, removing the folder (its
files stay); a folder the system refuses, a cancelled picker, and
folder names with markup, a direction mark and great length; a folder another program replaced by a
link elsewhere, stopped with its reason until it is back, on its own row alone, as is another device's
change that waits for it; another device's mirrors paused, resumed,
opened and removed, and the folder mirrors are kept in changed and set back."""

import re
import time
from pathlib import Path

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

ACCOUNT = {"userId": 8201, "username": "deniz", "email": "deniz@example.test", "password": "pw"}


class MainSync(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", ACCOUNT)
        cls.app = Instance("sync", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.opened = cls.app.record_opens()
        cls.app.start()
        cls.page = Page(cls.app)
        # Signed in through the Account area first, as a person would before syncing.
        sign_in_on_page(cls.page, ACCOUNT["username"], ACCOUNT["password"], ACCOUNT["username"])
        cls.size = cls.page.size()

    def setUp(self):
        self.page.go("Eşitleme")
        # What an earlier case left (one that failed half-way too) is undone as a person would: the window
        # back at its size, the stand-in's faults gone, each conflict marked resolved (which closes its
        # versions) and each folder removed.
        self.page.resize(*self.size)
        self.service.clear_faults()
        while True:
            box = self.page.wait("region", "Çakışmalar (", exact=False)
            left = int(re.fullmatch(r"Çakışmalar \((\d+)\)", self.page.name(box)).group(1))
            if left == 0:
                break
            self.page.click("button", " çözüldü", exact=False, within=box)
            self.page.wait("region", f"Çakışmalar ({left - 1})")
        for button in self.page.find_all("button", " kaldır", exact=False):
            label = self.app.script("return arguments[0].getAttribute('aria-label');", button)[: -len(" kaldır")]
            self.remove(label)

    def folder(self, name: str, files=()) -> Path:
        path = self.app.folder("home") / name
        path.mkdir(parents=True, exist_ok=True)
        for f in files:
            (path / f).write_text(f"{f} içeriği\n")
        return path

    def row(self, name: str, kind: str = "Klasör"):
        return self.page.wait("listitem", f"{kind}: {name}")

    def state_of(self, name: str, kind: str = "Klasör") -> str:
        return self.app.script("return arguments[0].dataset.state;", self.row(name, kind))

    def wait_state(self, name: str, state: str, timeout: float = 60, kind: str = "Klasör") -> None:
        row = self.row(name, kind)
        self.page._async("""
            const [row, want, ms, done] = arguments;
            if (row.dataset.state === want) { done(true); return; }
            const o = new MutationObserver(() => { if (row.dataset.state === want) { o.disconnect(); done(true); } });
            o.observe(row, { attributes: true });
            setTimeout(() => { o.disconnect(); done(row.dataset.state); }, ms);
        """, row, state, int(timeout * 1000), timeout=timeout)
        self.assertEqual(self.state_of(name, kind), state)

    def remove(self, name: str) -> None:
        self.page.click("button", f"{name} kaldır")
        dialog = self.page.wait("dialog", f"{name} eşitlemeden çıkarılsın mı?")
        self.page.click("button", "Eşitlemeden çıkar", within=dialog)
        self.page.wait_gone("listitem", f"Klasör: {name}")

    def test_a_folder_is_added_synced_paused_resumed_and_removed(self):
        self.assertIn("Henüz eşitlenen klasör yok", self.page.text(self.page.wait("main")))
        self.page.screenshot("empty")
        docs = self.folder("Belgeler", ["rapor.txt", "plan.txt"])
        self.app.queue_picks(docs)
        self.page.click("button", "Klasör ekle")
        row = self.row("Belgeler")
        self.assertIn(f"Bu bilgisayarda: {docs}", self.page.text(row))
        # A folder outside /home/<user> keeps its whole path on the service.
        self.assertIn(f"Bulutta: {str(docs).lstrip('/')}", self.page.text(row))
        self.wait_state("Belgeler", "upToDate")
        self.assertIn("Güncel", self.page.text(row))
        config = self.app.invoke("sync_config")
        self.assertEqual([(r["localPath"], r["relPath"], r["mode"], r["enabled"]) for r in config["roots"]],
                         [(str(docs), str(docs).lstrip("/"), "rw", True)])
        self.page.screenshot("folder-up-to-date")

        self.page.click("button", "Belgeler duraklat")
        self.wait_state("Belgeler", "paused")
        self.assertEqual([r["enabled"] for r in self.app.invoke("sync_config")["roots"]], [False])
        self.page.click("button", "Belgeler sürdür")
        self.wait_state("Belgeler", "upToDate")

        self.page.click("button", "Tümünü duraklat")
        self.page.wait("button", "Tümünü sürdür")
        self.wait_state("Belgeler", "paused")
        self.assertTrue(self.app.invoke("sync_config")["paused"])
        self.page.click("button", "Tümünü sürdür")
        self.page.wait("button", "Tümünü duraklat")
        self.assertFalse(self.app.invoke("sync_config")["paused"])

        self.page.click("button", "Belgeler kaldır")
        dialog = self.page.wait("dialog", "Belgeler eşitlemeden çıkarılsın mı?")
        self.assertIn("Bu bilgisayardaki dosyalar ve buluttaki kopyaları silinmez.", self.page.text(dialog))
        self.page.click("button", "Eşitlemeden çıkar", within=dialog)
        self.page.wait_gone("listitem", "Klasör: Belgeler")
        self.assertEqual(self.app.invoke("sync_config")["roots"], [])
        # The person's files are as they were (the engine's own marker file aside).
        self.assertEqual({p.name: p.read_text() for p in docs.iterdir() if not p.name.startswith(".velorn")},
                         {"plan.txt": "plan.txt içeriği\n", "rapor.txt": "rapor.txt içeriği\n"})

    def test_a_conflict_says_what_to_do_and_is_marked_resolved(self):
        self.page.go("Eşitleme")
        work = self.folder("İş", ["teklif.txt"])
        self.app.queue_picks(work)
        self.page.click("button", "Klasör ekle")
        self.wait_state("İş", "upToDate")
        config = self.app.invoke("sync_config")
        device, rel = config["deviceId"], config["roots"][0]["relPath"]
        # The pass tells the window of a conflict as it does when both sides changed a file.
        self.app.script("window.__velornEvent('sync:conflict', arguments[0]);",
                        {"nodeId": 77, "path": f"{rel}/teklif.txt", "deviceId": device, "versionId": 4,
                         "headVersionId": 5, "at": "2025-03-07T09:05:00Z"})
        self.wait_state("İş", "conflicts")
        self.assertIn("1 çakışma", self.page.text(self.row("İş")))
        # A pass that ended with a conflict is no "up to date".
        self.page.wait("status", text="Eşitleme durumu: Çakışma var")
        box = self.page.wait("region", "Çakışmalar (1)")
        self.assertIn("İki sürüm de saklandı", self.page.text(box))
        self.assertIn(f"{rel}/teklif.txt — cihaz {device}, 7.03.2025", self.page.text(box))
        self.page.screenshot("conflict")
        # Keyboard only: Tab through the conflict's buttons, each focus ring whole inside the list, and Enter.
        self.page.tab_to("button", "teklif.txt yerel kopyasını aç", within=box)
        self.assertIsNone(self.page.focus_problem()[1], self.page.focus_problem())
        self.page.tab_to("button", "teklif.txt çözüldü", within=box)
        self.assertIsNone(self.page.focus_problem()[1], self.page.focus_problem())
        self.page.keys(Keys.ENTER)
        self.page.wait("region", "Çakışmalar (0)")
        self.wait_state("İş", "upToDate")
        self.page.wait("status", text="Eşitleme durumu: Güncel")
        self.remove("İş")

    def test_a_version_of_a_file_in_conflict_is_downloaded_from_its_versions(self):
        self.page.go("Eşitleme")
        work = self.folder("Sürümlü", ["not.txt"])
        self.app.queue_picks(work)
        self.page.click("button", "Klasör ekle")
        self.wait_state("Sürümlü", "upToDate")
        config = self.app.invoke("sync_config")
        device, rel = config["deviceId"], config["roots"][0]["relPath"]
        path = f"{rel}/not.txt"

        def node():
            nodes = self.service.control("GET", f"/__test/sync/nodes?userId={ACCOUNT['userId']}")["nodes"]
            return next(n for n in nodes if n["path"] == path and n["deviceId"] == device)

        first = node()
        (work / "not.txt").write_text("ikinci sürüm, daha uzun\n")
        self.page.click("button", "Yeniden tara")
        deadline = time.monotonic() + 60
        while len(node()["versions"]) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)  # the service's table, read until the pass's commit shows in it
        second = node()
        self.assertEqual(second["versions"], [first["versionId"], second["versionId"]])
        self.app.script("window.__velornEvent('sync:conflict', arguments[0]);",
                        {"nodeId": second["id"], "path": path, "deviceId": device, "versionId": second["versionId"],
                         "headVersionId": first["versionId"], "at": "2025-03-07T09:05:00Z"})
        box = self.page.wait("region", "Çakışmalar (1)")
        self.page.click("button", "not.txt sürümleri", within=box)
        panel = self.page.wait("region", "not.txt sürümleri")
        listing = self.page.wait("list", "not.txt sürümleri", within=panel, timeout=60)
        rows = self.page.find_all("listitem", within=listing)
        self.assertEqual([self.page.name(r) for r in rows], [f"Sürüm {first['versionId']}", f"Sürüm {second['versionId']}"])
        self.assertIn("buluttaki en yeni", self.page.text(rows[0]))
        self.assertIn("bu bilgisayardaki", self.page.text(rows[1]))
        self.assertIn("bu bilgisayar", self.page.text(rows[1]))
        self.page.screenshot("versions")
        # The first version back where the file is kept; the index takes it as what this computer has.
        self.page.click("button", f"Sürüm {first['versionId']} indir", within=rows[0])
        said = self.page.wait_text("status", "indirildi", within=rows[0], timeout=60)
        self.assertEqual(said, f"Sürüm {first['versionId']} indirildi: {(work / 'not.txt').resolve()}")
        self.assertEqual((work / "not.txt").read_text(), "not.txt içeriği\n")
        self.assertEqual(sorted(p.name for p in work.iterdir() if not p.name.startswith(".velorn")), ["not.txt"])
        # A service that refuses the list: its word in the panel.
        self.service.set_faults({"path": f"/api/sync/nodes/{second['id']}/versions", "status": 404,
                                 "body": {"error": "not_found"}, "times": 1})
        self.page.click("button", "Sürümleri kapat", within=panel)
        self.page.wait_gone("region", "not.txt sürümleri")
        self.page.click("button", "not.txt sürümleri", within=box)
        panel = self.page.wait("region", "not.txt sürümleri")
        self.assertEqual(self.page.text(self.page.wait("alert", within=panel, timeout=60)), "not_found")
        self.page.click("button", "not.txt çözüldü", within=box)
        self.page.wait("region", "Çakışmalar (0)")
        self.remove("Sürümlü")

    def test_a_folder_replaced_by_a_link_elsewhere_stops_until_it_is_back(self):
        self.page.go("Eşitleme")
        notes = self.folder("Defterler", ["günlük.txt"])
        self.app.queue_picks(notes)
        self.page.click("button", "Klasör ekle")
        self.wait_state("Defterler", "upToDate")
        config = self.app.invoke("sync_config")
        device, rel = config["deviceId"], config["roots"][0]["relPath"]

        def on_service():
            nodes = self.service.control("GET", f"/__test/sync/nodes?userId={ACCOUNT['userId']}")["nodes"]
            # The folder's own files (what earlier cases sent stays there).
            return {n["path"] for n in nodes
                    if n["deviceId"] == device and n["path"].startswith(f"{rel}/") and not n.get("isDeleted")}

        self.assertEqual(on_service(), {f"{rel}/günlük.txt"})
        # Another program moves the folder away and puts a link to another folder in its place.
        private = self.folder("özel", ["anahtar"])
        away = notes.with_name("Defterler.eski")
        notes.rename(away)
        notes.symlink_to(private, target_is_directory=True)
        try:
            self.page.click("button", "Yeniden tara")
            self.wait_state("Defterler", "failed")
            text = self.page.text(self.row("Defterler"))
            self.assertIn("Eşitlenen klasörün yerinde başka bir klasör var", text)
            self.assertIn(str(notes), text)
            self.page.screenshot("folder-replaced")
            self.assertEqual(on_service(), {f"{rel}/günlük.txt"})
            self.assertEqual(sorted(p.name for p in private.iterdir()), ["anahtar"])
        finally:
            notes.unlink()
            away.rename(notes)
        # Put back: a rescan finds it again.
        self.page.click("button", "Yeniden tara")
        self.wait_state("Defterler", "upToDate")
        self.assertEqual(on_service(), {f"{rel}/günlük.txt"})
        self.remove("Defterler")

    def test_of_two_folders_only_the_one_replaced_by_a_link_says_so(self):
        self.page.go("Eşitleme")
        kept = self.folder("Kalan", ["liste.txt"])
        moved = self.folder("Taşınan", ["not.txt"])
        for folder in (kept, moved):
            self.app.queue_picks(folder)
            self.page.click("button", "Klasör ekle")
            self.wait_state(folder.name, "upToDate")
        # Another program moves one folder away and puts a link to another folder in its place.
        private = self.folder("gizli", ["anahtar"])
        away = moved.with_name("Taşınan.eski")
        moved.rename(away)
        moved.symlink_to(private, target_is_directory=True)
        try:
            self.page.click("button", "Yeniden tara")
            self.wait_state("Taşınan", "failed")
            text = self.page.text(self.row("Taşınan"))
            self.assertIn("Eşitlenen klasörün yerinde başka bir klasör var", text)
            self.assertIn(str(moved), text)
            # The other folder's row keeps its own state (syncing while the pass runs, then up to date),
            # and none of the other's error.
            self.wait_state("Kalan", "upToDate")
            self.assertEqual(self.state_of("Taşınan"), "failed")
            self.assertIn("Güncel", self.page.text(self.row("Kalan")))
            self.assertNotIn("başka bir klasör var", self.page.text(self.row("Kalan")))
            self.page.screenshot("one-of-two-replaced")
        finally:
            moved.unlink()
            away.rename(moved)
        self.page.click("button", "Yeniden tara")
        self.wait_state("Taşınan", "upToDate")
        self.assertEqual(self.state_of("Kalan"), "upToDate")
        self.remove("Kalan")
        self.remove("Taşınan")

    def reaches_state(self, name: str, state: str, timeout: float = 60) -> bool:
        """Whether the row comes to `state` within `timeout` (the next pass may move it on at once)."""
        return self.page._async("""
            const [row, want, ms, done] = arguments;
            if (row.dataset.state === want) { done(true); return; }
            const o = new MutationObserver(() => { if (row.dataset.state === want) { o.disconnect(); done(true); } });
            o.observe(row, { attributes: true });
            setTimeout(() => { o.disconnect(); done(false); }, ms);
        """, self.row(name), state, int(timeout * 1000), timeout=timeout) is True

    def test_a_change_waiting_for_a_folder_replaced_by_a_link_shows_on_its_row_alone(self):
        self.page.go("Eşitleme")
        kept = self.folder("Duran", ["liste.txt"])
        moved = self.folder("Değişen", ["not.txt", "plan.txt", "özet.txt"])
        for folder in (kept, moved):
            self.app.queue_picks(folder)
            self.page.click("button", "Klasör ekle")
            self.row(folder.name)
        config = self.app.invoke("sync_config")
        device = config["deviceId"]
        rel = next(r["relPath"] for r in config["roots"] if r["localPath"] == str(moved))

        def node_on_service():
            nodes = self.service.control("GET", f"/__test/sync/nodes?userId={ACCOUNT['userId']}")["nodes"]
            return next((n for n in nodes if n["deviceId"] == device and n["path"] == f"{rel}/not.txt"), None)

        deadline = time.monotonic() + 60
        while node_on_service() is None and time.monotonic() < deadline:
            time.sleep(0.1)  # polling the stand-in's record, which tells no one of a commit
        node = node_on_service()
        self.assertIsNotNone(node)
        self.assertTrue(self.reaches_state("Değişen", "upToDate"))
        # Another program moves one folder away and puts a link to another folder in its place, and
        # another device of the account deletes a file of that folder: the deletion waits for it.
        private = self.folder("saklı", ["anahtar", "not.txt"])
        away = moved.with_name("Değişen.eski")
        moved.rename(away)
        moved.symlink_to(private, target_is_directory=True)
        try:
            self.page.click("button", "Yeniden tara")
            self.assertTrue(self.reaches_state("Değişen", "failed"))
            change = dict(node, isDeleted=True, authorDeviceId=device + 1000)
            self.service.control("POST", "/__test/sync/feed", {"userId": ACCOUNT["userId"], "change": change})
            self.page.click("button", "Şimdi çek")
            row = self.row("Değişen")
            self.page._async("""
                const [row, want, done] = arguments;
                const has = () => row.textContent.includes(want);
                if (has()) { done(true); return; }
                const o = new MutationObserver(() => { if (has()) { o.disconnect(); done(true); } });
                o.observe(row, { subtree: true, childList: true, characterData: true });
                setTimeout(() => { o.disconnect(); done(false); }, 60000);
            """, row, "Sunucudan çekme: 1 dosya uygulanamadı", timeout=60)
            text = self.page.text(self.row("Değişen"))
            self.assertIn("Sunucudan çekme: 1 dosya uygulanamadı: Eşitlenen klasörün yerinde başka bir klasör var", text)
            self.assertEqual(self.state_of("Değişen"), "failed")
            # The other folder's row keeps its own state, with none of the waiting change.
            self.assertTrue(self.reaches_state("Duran", "upToDate"))
            self.assertNotIn("uygulanamadı", self.page.text(self.row("Duran")))
            self.assertNotEqual(self.state_of("Duran"), "failed")
            self.page.screenshot("waiting-for-a-replaced-folder")
            self.assertEqual(sorted(p.name for p in private.iterdir()), ["anahtar", "not.txt"])
        finally:
            moved.unlink()
            away.rename(moved)
        # Put back: the deletion that waited is applied at the next pull, and both rows are up to date.
        self.page.click("button", "Şimdi çek")
        self.assertTrue(self.reaches_state("Değişen", "upToDate"))
        self.assertEqual(sorted(p.name for p in moved.iterdir() if p.name != ".velorn-root"), ["plan.txt", "özet.txt"])
        self.assertNotEqual(self.state_of("Duran"), "failed")
        self.remove("Duran")
        self.remove("Değişen")

    def test_a_file_of_a_hundred_thousand_versions_lists_a_readable_few(self):
        self.page.go("Eşitleme")
        work = self.folder("Çok sürümlü", ["defter.txt"])
        self.app.queue_picks(work)
        self.page.click("button", "Klasör ekle")
        self.wait_state("Çok sürümlü", "upToDate")
        config = self.app.invoke("sync_config")
        device, rel = config["deviceId"], config["roots"][0]["relPath"]
        # The service answers the file's versions with a hundred thousand of them.
        versions = [{"id": n, "hash": f"{n:064x}", "size": n, "authorDeviceId": device} for n in range(1, 100_001)]
        self.service.set_faults({"path": "/api/sync/nodes/88/versions", "body": versions})
        self.app.script("window.__velornEvent('sync:conflict', arguments[0]);",
                        {"nodeId": 88, "path": f"{rel}/defter.txt", "deviceId": device, "versionId": 2,
                         "headVersionId": 99_000, "at": "2025-03-07T09:05:00Z"})
        box = self.page.wait("region", "Çakışmalar (1)")
        self.page.click("button", "defter.txt sürümleri", within=box)
        panel = self.page.wait("region", "defter.txt sürümleri")
        listing = self.page.wait("list", "defter.txt sürümleri", within=panel, timeout=60)
        names = [self.page.name(r) for r in self.page.find_all("listitem", within=listing)]
        self.assertEqual(names, ["Sürüm 2", "Sürüm 99000"] + [f"Sürüm {n}" for n in range(99_803, 100_001)])
        self.assertIn("bu bilgisayardaki", self.page.text(self.page.find("listitem", "Sürüm 2", within=listing)))
        self.assertIn("buluttaki en yeni", self.page.text(self.page.find("listitem", "Sürüm 99000", within=listing)))
        self.assertIn("Bu dosyanın 99800 sürümü daha gösterilmiyor", self.page.text(panel))
        self.page.screenshot("many-versions")
        # The panel answers the person as a short one does.
        self.page.click("button", "Sürümleri kapat", within=panel)
        self.page.wait_gone("region", "defter.txt sürümleri")
        self.service.clear_faults()
        self.page.click("button", "defter.txt çözüldü", within=box)
        self.page.wait("region", "Çakışmalar (0)")
        self.remove("Çok sürümlü")

    def test_conflicts_of_long_paths_and_names_show_whole_in_rows_of_their_height(self):
        self.page.go("Eşitleme")
        device = self.app.invoke("sync_config")["deviceId"]
        # A short path; a deep one that wraps over lines; a long file name, which its buttons carry too.
        deep = "Arşiv/2025/Müşteriler/Kuzey Bölgesi/Teklifler ve sözleşmeler/İmzalı kopyalar"
        long_name = "müşteriyle görüşmenin notları ve ekleri, son hâli.txt"
        paths = ["Belgeler/kısa.txt", f"{deep}/{deep}/sözleşme.pdf", f"Belgeler/{long_name}"]
        for n, path in enumerate(paths, start=1):
            self.app.script("window.__velornEvent('sync:conflict', arguments[0]);",
                            {"nodeId": 40 + n, "path": path, "deviceId": device, "versionId": 3,
                             "headVersionId": 99_000 + n, "at": "2025-03-07T09:05:00Z"})
        box = self.page.wait("region", "Çakışmalar (3)")
        listing = self.page.find("list", "Çakışmalar", within=box)
        # No row's content is cut, nor drawn over the next, at either size (the rows follow the width).
        self.page.screenshot("conflicts-long")
        (top, shown, whole), got = self.app.script("""
            const list = arguments[0];
            const rows = [...list.querySelectorAll(".vlist-row")].sort((a, b) => a.getAttribute("aria-posinset") - b.getAttribute("aria-posinset"));
            const at = (el) => el.getBoundingClientRect();
            return [[at(list).top + list.clientTop, list.clientHeight, list.scrollHeight],
                    rows.map((r) => [r.textContent, at(r).top, at(r).bottom, r.scrollHeight, r.clientHeight])];
        """, listing)
        self.assertEqual([path in text for (text, *_), path in zip(got, paths)], [True] * 3, got)
        for _, _, _, content, height in got:
            self.assertLessEqual(content, height + 1, got)
        # One under another from the list's top, none over the next nor a gap between them, and the list
        # as tall as its rows: all three seen without scrolling it.
        self.assertAlmostEqual(got[0][1], top, delta=1)
        for above, below in zip(got, got[1:]):
            self.assertAlmostEqual(above[2], below[1], delta=1, msg=got)
        self.assertAlmostEqual(got[-1][2], top + shown, delta=1, msg=(top, shown, got))
        self.assertLessEqual(whole, shown + 1)
        # The deep path's row is taller than the short one's: it holds the lines its path takes.
        self.assertGreater(got[1][2] - got[1][1], got[0][2] - got[0][1] + 10, got)
        for name in ("kısa.txt", "sözleşme.pdf", long_name):
            self.page.click("button", f"{name} çözüldü", within=box)
        self.page.wait("region", "Çakışmalar (0)")

    def test_versions_opened_under_the_fold_come_into_view_and_close_with_escape(self):
        self.page.go("Eşitleme")
        self.page.resize(1280, 720)
        device = self.app.invoke("sync_config")["deviceId"]
        # Five conflicts fill their list; the versions panel opens under it, past the window's bottom.
        files = [f"rapor-{n}.txt" for n in range(1, 6)]
        self.service.set_faults([
            {"path": f"/api/sync/nodes/{60 + n}/versions",
             "body": [{"id": v, "hash": f"{v:064x}", "size": v, "authorDeviceId": device} for v in (1, 2)]}
            for n in range(1, 6)])
        for n, name in enumerate(files, start=1):
            self.app.script("window.__velornEvent('sync:conflict', arguments[0]);",
                            {"nodeId": 60 + n, "path": f"Belgeler/{name}", "deviceId": device, "versionId": 1,
                             "headVersionId": 2, "at": "2025-03-07T09:05:00Z"})
        box = self.page.wait("region", "Çakışmalar (5)")
        in_view = "const r = arguments[0].getBoundingClientRect(); return [r.top >= 0 && r.bottom <= innerHeight, r.top, r.bottom, innerHeight];"
        for name in ("rapor-1.txt", "rapor-3.txt"):
            self.page.click("button", f"{name} sürümleri", within=box)
            panel = self.page.wait("region", f"{name} sürümleri")
            heading = self.page.find("heading", f"{name} sürümleri", within=panel)
            self.assertEqual(self.page.focused(), heading)
            seen, *where = self.app.script(in_view, heading)
            self.assertTrue(seen, f"the panel's heading is at {where[0]}..{where[1]} in a window {where[2]} high")
            self.page.wait("list", f"{name} sürümleri", within=panel, timeout=60)
            # Esc from a control inside the panel closes it; the focus goes back to the row's button.
            self.page.keys(Keys.TAB)
            self.assertEqual(self.page.name(self.page.focused()), "Sürüm 1 indir")
            if name == "rapor-1.txt":
                self.page.screenshot("versions-in-view")
            self.page.keys(Keys.ESCAPE)
            self.page.wait_gone("region", f"{name} sürümleri")
            self.page.wait("button", f"{name} sürümleri", within=box)
            self.assertEqual(self.page.name(self.page.focused()), f"{name} sürümleri")
            self.assertIsNone(self.page.focus_problem()[1], self.page.focus_problem())
        self.service.clear_faults()
        for name in files:
            self.page.click("button", f"{name} çözüldü", within=box)
        self.page.wait("region", "Çakışmalar (0)")

    def test_a_refused_folder_and_a_cancelled_picker(self):
        self.page.go("Eşitleme")
        self.app.queue_picks(None)
        self.page.click("button", "Klasör ekle")
        self.page.wait("button", "Klasör ekle")
        self.assertEqual(self.page.find_all("alert"), [])
        self.assertEqual(self.app.invoke("sync_config")["roots"], [])
        # The computer's root is no folder to sync: the system's refusal beside the button.
        self.app.queue_picks("/")
        self.page.click("button", "Klasör ekle")
        alert = self.page.wait("alert")
        self.assertEqual(self.page.text(alert), "Bu klasör eşitlenemez (sistem klasörü, gizli ya "
                         "da izin verilmeyen bir yer). Başka bir klasör seçin. (invalid_folder:invalid)")
        self.assertEqual(self.app.invoke("sync_config")["roots"], [])

    def test_a_folder_removed_with_the_keyboard_leaves_the_focus_in_its_list(self):
        notes = self.folder("Notlar", ["a.txt"])
        self.app.queue_picks(notes)
        self.page.click("button", "Klasör ekle")
        self.row("Notlar")
        self.page.tab_to("button", "Notlar kaldır")
        self.page.keys(Keys.ENTER)
        dialog = self.page.wait("dialog", "Notlar eşitlemeden çıkarılsın mı?")
        self.page.tab_to("button", "Eşitlemeden çıkar", within=dialog)
        self.page.keys(Keys.ENTER)
        self.page.wait_gone("listitem", "Klasör: Notlar")
        self.page.wait_text(self.page.wait("main"), "Henüz eşitlenen klasör yok")
        # The row and its button are gone: the focus is on the list's heading, where the next Tab goes on
        # from, not back at the top of the window.
        heading = self.page.find("heading", "Eşitlenen klasörler")
        self.assertTrue(self.page._async("""
            const [el, done] = arguments;
            if (document.activeElement === el) { done(true); return; }
            const t = setTimeout(() => { removeEventListener("focusin", on, true); done(false); }, 10000);
            function on() { if (document.activeElement === el) { clearTimeout(t); removeEventListener("focusin", on, true); done(true); } }
            addEventListener("focusin", on, true);
        """, heading, timeout=15), f"the focus went to {self.page.name(self.page.focused())!r}")
        self.page.keys(Keys.TAB)
        self.assertTrue(self.app.script("return document.querySelector('main').contains(document.activeElement);"),
                        f"Tab went on to {self.page.name(self.page.focused())!r}")

    def test_odd_folder_names_show_as_text(self):
        self.page.go("Eşitleme")
        # Each name, and how its row names it (codes for what would reorder the text, long ones cut).
        names = [("<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"),
                 ("\u202eelif.txt", "<U+202E>elif.txt"),
                 ("ç" * 125, "ç" * 60 + "\u2026")]
        for name, label in names:
            self.app.queue_picks(self.folder(name))
            self.page.click("button", "Klasör ekle")
            self.row(label)
        shown = self.app.script("return [...document.querySelectorAll('.sync-row .name bdi')].map((e) => e.textContent);")
        self.assertEqual(shown, ["<img src=x onerror=alert(1)>", "<U+202E>elif.txt", "ç" * 120 + "\u2026"])
        self.assertEqual(self.app.script("return document.querySelectorAll('#app img').length;"), 0)
        for size in ((1280, 720), (1920, 1080)):
            self.page.resize(*size)
            self.assertEqual(self.page.overflows(), [], size)
        self.page.screenshot("odd-names")
        for _, label in names:
            self.remove(label)

    def test_another_devices_mirrors_are_paused_opened_and_removed_and_their_folder_moved(self):
        other = self.service.control("POST", "/__test/sync/devices", {
            "userId": ACCOUNT["userId"], "slug": "ofis", "name": "Ofis",
            "roots": [{"relPath": "Belgeler", "kind": "dir", "mode": "rw"}]})["id"]
        # Mirrors chosen elsewhere (the account's web page): the window lists them once it loads again.
        self.app.invoke("sync_set_mirrors", {"mirrors": [
            {"sourceDeviceId": other, "sourcePath": "Belgeler", "enabled": True},
            {"sourceDeviceId": other, "sourcePath": "<b>Foto", "enabled": True}]})
        self.app.driver.refresh()
        self.page.go("Eşitleme")
        row = self.row("Belgeler", "Ayna")
        mirrors = lambda: [(m["sourcePath"], m["enabled"]) for m in self.app.invoke("sync_config")["mirrors"]]
        self.page.click("button", "Belgeler duraklat", within=row)
        self.wait_state("Belgeler", "paused", kind="Ayna")
        self.assertEqual(mirrors(), [("Belgeler", False), ("<b>Foto", True)])
        self.page.click("button", "Belgeler sürdür", within=row)
        self.page.wait("button", "Belgeler duraklat", within=row)
        self.assertEqual(mirrors(), [("Belgeler", True), ("<b>Foto", True)])
        # Before anything of the device was fetched its mirror folder is not there: the row says so
        # beside the button. Once the folder is there, it opens in the desktop's folder opener.
        root = self.app.invoke("sync_config")["mirrorRoot"] or self.app.invoke("sync_default_mirror_root")
        self.page.click("button", "Belgeler aç", within=row)
        self.page.wait_text(self.page.wait("alert", within=row), "Bu cihazda o cihazın aynası yok.")
        self.assertFalse(self.opened.exists())
        (Path(root) / "ofis").mkdir(parents=True, exist_ok=True)
        self.page.click("button", "Belgeler aç", within=row)
        deadline = time.monotonic() + 30
        while not self.opened.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.opened.read_text().splitlines(), [str(Path(root) / "ofis")])
        self.assertEqual(self.page.find_all("alert", within=row), [])
        # Removing one asks first and says what stays; the other is kept.
        self.page.click("button", "<b>Foto kaldır")
        dialog = self.page.wait("dialog", "<b>Foto eşitlemeden çıkarılsın mı?")
        self.assertIn("öbür aygıttaki asılları silinmez", self.page.text(dialog))
        self.page.click("button", "Eşitlemeden çıkar", within=dialog)
        self.page.wait_gone("listitem", "Ayna: <b>Foto")
        self.assertEqual(mirrors(), [("Belgeler", True)])
        self.assertEqual(self.app.script("return document.querySelectorAll('main b').length;"), 0)
        # The mirrors' folder: a cancelled picker changes nothing, a picked folder is taken, and the
        # default comes back.
        section = self.page.wait("region", "Ayna klasörü")
        before = self.app.invoke("sync_config")["mirrorRoot"]
        self.app.queue_picks(None)
        self.page.click("button", "Ayna klasörünü değiştir…", within=section)
        self.page.wait("status", within=section, text="Klasör seçilmedi; ayna klasörü değişmedi.")
        self.assertEqual(self.app.invoke("sync_config")["mirrorRoot"], before)
        moved = self.folder("Aynalar ‏שלום")
        self.app.queue_picks(moved)
        self.page.click("button", "Ayna klasörünü değiştir…", within=section)
        # The direction mark in its name is shown as its code, never obeyed.
        said = str(moved).replace("\u200f", "<U+200F>")
        self.page.wait("status", within=section, text=f"Ayna klasörü değişti: {said}")
        self.assertEqual(self.app.invoke("sync_config")["mirrorRoot"], str(moved))
        self.page.wait_text(section, f"Öbür aygıtların aynaları burada tutulur: {said}")
        self.page.screenshot("mirrors")
        self.assertEqual(self.page.overflows_at(), {})
        self.page.click("button", "Varsayılana döndür", within=section)
        self.page.wait_gone("button", "Varsayılana döndür", within=section)
        self.assertIsNone(self.app.invoke("sync_config")["mirrorRoot"])
