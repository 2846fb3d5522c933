"""Browsing a peer's USB drives over a ready link: A has two drives (a UDisks2 stand-in on the bus A
takes as its system bus, each mounted on a folder) that the user showed earlier, one of them writable,
and granted B its drives. B lists them (folders first), downloads a file into its downloads folder
under a free name, uploads files it picks whose names the drive already holds (each lands under a free
name, nothing overwritten), and every bad path or request is refused with its code, touching nothing
outside the share. A drive pulled out during a download ends it with an error and no partial file; a
flood of requests meets the drive's rate limit ("fs_rate") and the channel stays.
Hiding a drive takes it from B at once; revoking B's drive grant closes B's channel. In B's window, a
folder of hundreds of long names shows each row whole, an item is renamed from the keyboard in its row,
and the parent folder keeps the focus at the drive's top."""

import hashlib
import json
import os
import re
import shutil
import signal
import tempfile
import time
from collections import Counter
from pathlib import Path

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in
from velorn_e2e.hub import ServiceHub
from velorn_e2e.link_pair import WAIT, connect_ready, grant_before_start, published_key
from velorn_e2e.page import Page
from velorn_e2e.testing import RelayedPairCase, skip_if_unavailable
from velorn_e2e.udisks import UdisksStandIn

USER = 73
A, B = 7301, 7302
DRIVE = "vol-e2e00001"
WORK = "vol-e2e00002"  # shown writable


def without_free(listing: dict) -> dict:
    """A drive listing without each drive's free space, which the disk's other users change between two
    reads."""
    return {**listing, "drives": [{k: v for k, v in d.items() if k != "free"} for d in listing["drives"]]}


def volume(uuid: str, label: str) -> dict:
    """The volume a remembered share was given for, as drives.json keeps it (the stand-in's drives
    report no size and no hardware serial)."""
    return {"uuid": uuid, "label": label, "size": 0, "serial": ""}


class LinkDrive(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("drive-a", "drive-b")
    keyring = True
    udisks = None

    @classmethod
    def start_instances(cls):
        # The stick: a folder beside a secret a link inside it points at.
        cls.place = Path(tempfile.mkdtemp(prefix="velorn-e2e-stick-"))
        stick = cls.place / "stick"
        (stick / "docs").mkdir(parents=True)
        (stick / "docs" / "readme.txt").write_text("read me\n")
        (stick / "photo.jpg").write_bytes(os.urandom(150_000))
        (stick / "zeta").mkdir()
        (cls.place / "secret.txt").write_text("outside the share\n")
        (stick / "escape").symlink_to(cls.place / "secret.txt")
        (stick / "escape-dir").symlink_to(cls.place)
        cls.stick = stick
        cls.work = cls.place / "work"
        cls.work.mkdir()
        (cls.work / "report.txt").write_text("A's own report\n")
        with skip_if_unavailable():
            cls.udisks = UdisksStandIn().start()
        cls.udisks.add_volume("sdz1", "E2E0-0001", "STICK", str(stick))
        cls.udisks.add_volume("sdz2", "E2E0-0002", "WORK", str(cls.work))

        # A granted B its drives and showed this drive in an earlier run.
        cls.b = Instance(cls.names[1], service=cls.service, page_service=True, display=cls.display, keyring=True)
        cls.a = Instance(cls.names[0], service=cls.service, page_service=True, display=cls.display, keyring=True,
                         env={"DBUS_SYSTEM_BUS_ADDRESS": cls.udisks.address})
        cls.instances += [cls.a, cls.b]
        cls.b.start()
        sign_in(cls.b, cls.service, cls.user, B)
        grant_before_start(cls.a, cls.service, A, B, cls.names[1], published_key(cls.service, B), ["drive"])
        (cls.a.data_dir / "link").mkdir(exist_ok=True)
        (cls.a.data_dir / "link" / "drives.json").write_text(
            json.dumps({"remembered": {DRIVE: {"write": False, "always": True, "volume": volume("E2E0-0001", "STICK")},
                                       WORK: {"write": True, "always": True, "volume": volume("E2E0-0002", "WORK")}},
                        "hidden": []}))
        cls.a.start()
        sign_in(cls.a, cls.service, cls.user, A)
        cls.hub = ServiceHub(cls.service, {A: cls.a, B: cls.b}).start()
        cls.b.downloads = cls.b.folder("home") / "Downloads"
        cls.b.downloads.mkdir(exist_ok=True)
        connect_ready(cls.service, cls.b, cls.a)

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if cls.udisks:
                cls.udisks.stop()
            if getattr(cls, "place", None):
                shutil.rmtree(cls.place, ignore_errors=True)

    def fs(self, req: dict):
        return self.b.invoke("link_fs", {"deviceId": A, "req": req})

    def fs_error(self, req: dict) -> str:
        return self.b.invoke_error("link_fs", {"deviceId": A, "req": req})

    def test_1_the_shown_drive_is_listed_folders_first(self):
        drives = self.b.invoke("link_drives", {"deviceId": A})["drives"]
        self.assertEqual(sorted(d["id"] for d in drives), [DRIVE, WORK], drives)
        listed = self.fs({"op": "list", "drive": DRIVE, "path": ""})
        names = [e["name"] for e in listed["entries"]]
        dirs = [e["name"] for e in listed["entries"] if e["dir"]]
        self.assertEqual(names[:len(dirs)], dirs, listed)  # folders first
        self.assertEqual(set(dirs), {"docs", "zeta"}, listed)
        self.assertIn("photo.jpg", names)
        inner = self.fs({"op": "list", "drive": DRIVE, "path": "docs"})
        self.assertEqual([e["name"] for e in inner["entries"]], ["readme.txt"])

    def test_2_a_download_lands_under_a_free_name(self):
        (self.b.downloads / "photo.jpg").write_text("B's own photo\n")
        mark = self.b.event_mark()
        xfer = self.fs({"op": "download", "drive": DRIVE, "path": "photo.jpg"})["xfer"]
        done = self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                                 match=lambda p: p.get("kind") == "progress" and p.get("xfer") == xfer
                                 and p.get("state") in ("done", "error", "cancelled"))["payload"]
        self.assertEqual(done["state"], "done", done)
        self.assertEqual(done["done"], 150_000)
        got = self.b.downloads / "photo (1).jpg"
        self.assertEqual(Path(done["path"]), got)
        self.assertEqual(hashlib.sha256(got.read_bytes()).digest(),
                         hashlib.sha256((self.stick / "photo.jpg").read_bytes()).digest())
        self.assertEqual((self.b.downloads / "photo.jpg").read_text(), "B's own photo\n")
        self.assertFalse([n for n in os.listdir(self.b.downloads) if n.endswith(".part")])

    def test_3_bad_paths_and_requests_are_refused(self):
        before = sorted(os.listdir(self.place))
        cases = [
            ("parent of the root", {"op": "list", "drive": DRIVE, "path": "../.."}, "fs_escape"),
            ("parent inside", {"op": "stat", "drive": DRIVE, "path": "docs/../x"}, "fs_escape"),
            # Paths are read from the share's root: "/etc" is the share's own "etc".
            ("absolute", {"op": "list", "drive": DRIVE, "path": "/etc"}, "fs_not_found"),
            ("link to a file outside", {"op": "download", "drive": DRIVE, "path": "escape"}, "fs_escape"),
            ("link to a folder outside", {"op": "list", "drive": DRIVE, "path": "escape-dir"}, "fs_escape"),
            ("through a link outside", {"op": "stat", "drive": DRIVE, "path": "escape-dir/secret.txt"}, "fs_escape"),
            ("backslash", {"op": "stat", "drive": DRIVE, "path": "..\\secret.txt"}, "fs_escape"),
            ("missing", {"op": "stat", "drive": DRIVE, "path": "nothing.txt"}, "fs_not_found"),
            ("unknown drive", {"op": "list", "drive": "vol-nope", "path": ""}, "fs_gone"),
            ("read-only share: mkdir", {"op": "mkdir", "drive": DRIVE, "path": "new"}, "fs_read_only"),
            ("read-only share: delete", {"op": "delete", "drive": DRIVE, "path": "docs"}, "fs_read_only"),
            ("no path", {"op": "list", "drive": DRIVE}, "bad_request:path"),
            ("no drive", {"op": "list", "path": ""}, "bad_request:drive"),
            ("unknown op", {"op": "format", "drive": DRIVE}, "bad_request:op"),
        ]
        for label, req, code in cases:
            with self.subTest(label):
                self.assertEqual(self.fs_error(req), code)
        # A path from the root's slash still reaches what is inside.
        self.assertEqual(self.fs({"op": "stat", "drive": DRIVE, "path": "/docs/readme.txt"})["name"], "readme.txt")
        self.assertEqual(sorted(os.listdir(self.place)), before)
        self.assertEqual(sorted(os.listdir(self.stick)), ["docs", "escape", "escape-dir", "photo.jpg", "zeta"])
        self.assertFalse([n for n in os.listdir(self.b.downloads) if n.startswith(("escape", "secret"))])

    def test_3a_uploads_land_beside_names_the_drive_holds(self):
        out = self.b.folder("home") / "outgoing"
        out.mkdir(exist_ok=True)
        mine = os.urandom(200_000)  # several WRITEs
        (out / "report.txt").write_bytes(mine)

        def upload(expect_name):
            self.b.queue_picks(out / "report.txt")
            mark = self.b.event_mark()
            xfers = self.fs({"op": "upload", "drive": WORK, "dir": ""})["xfers"]
            self.assertEqual(len(xfers), 1, xfers)
            end = self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                                    match=lambda p: p.get("kind") == "progress" and p.get("xfer") == xfers[0]
                                    and p.get("state") in ("done", "error", "cancelled"))["payload"]
            self.assertEqual((end["state"], end["dir"], end["done"]), ("done", "up", len(mine)), end)
            self.assertEqual((self.work / expect_name).read_bytes(), mine)

        upload("report (1).txt")
        upload("report (2).txt")
        # The picker dismissed: nothing is sent.
        self.b.queue_picks(None)
        self.assertEqual(self.fs({"op": "upload", "drive": WORK, "dir": ""}), {"xfers": []})
        self.assertEqual((self.work / "report.txt").read_text(), "A's own report\n")
        self.assertEqual(sorted(os.listdir(self.work)), ["report (1).txt", "report (2).txt", "report.txt"])
        # The read-only share takes nothing.
        self.b.queue_picks(out / "report.txt")
        mark = self.b.event_mark()
        xfers = self.fs({"op": "upload", "drive": DRIVE, "dir": ""})["xfers"]
        end = self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                                match=lambda p: p.get("kind") == "progress" and p.get("xfer") == xfers[0]
                                and p.get("state") in ("done", "error", "cancelled"))["payload"]
        self.assertEqual((end["state"], end.get("error")), ("error", "fs_read_only"), end)
        self.assertEqual(sorted(os.listdir(self.stick)), ["docs", "escape", "escape-dir", "photo.jpg", "zeta"])

    def test_3b_a_drive_pulled_during_a_download_leaves_no_partial_file(self):
        # Sparse, so it costs no disk on A; long enough to be cut off on any machine.
        with open(self.work / "big.mp4", "wb") as f:
            f.truncate(1 << 30)
        mark = self.b.event_mark()
        xfer = self.fs({"op": "download", "drive": WORK, "path": "big.mp4"})["xfer"]
        ended = ("done", "error", "cancelled")
        first = self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                                  match=lambda p: p.get("kind") == "progress" and p.get("xfer") == xfer
                                  and (p.get("done", 0) > 0 or p.get("state") in ended))["payload"]
        if first["state"] in ended:
            self.skipTest(f"the download ended before the drive could be pulled: {first}")
        self.udisks.remove_volume("sdz2")
        # The mount point goes at once, as a pulled volume's does: emptied file by file, a request could
        # meet a missing file under a root still there ("fs_not_found").
        pulled = self.work.with_name(self.work.name + "-pulled")
        os.rename(self.work, pulled)
        shutil.rmtree(pulled)
        end = self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                                match=lambda p: p.get("kind") == "progress" and p.get("xfer") == xfer
                                and p.get("state") in ended)["payload"]
        if end["state"] == "done":
            # A fast path (the bulk line) can send the rest before the pull reaches the server: then the
            # file must have landed whole.
            self.assertEqual(end["done"], end["total"], end)
            self.assertEqual(os.path.getsize(end["path"]), 1 << 30)
            self.skipTest(f"the download ended before the pull reached the server: {end}")
        self.assertEqual((end["state"], end.get("error")), ("error", "fs_gone"), end)
        self.assertLess(end["done"], 1 << 30)
        self.assertFalse([n for n in os.listdir(self.b.downloads) if n.startswith("big")],
                         os.listdir(self.b.downloads))

    def test_3c_a_flood_of_requests_meets_the_rate_limit_and_the_channel_stays(self):
        # 2,000 requests at once from B's page: the drive's intake serves its burst of 200 and 200 a
        # second, and answers the rest "fs_rate" at once.
        flood = 2000
        mark = self.b.event_mark()
        self.b.set_script_limit(120)
        got = self.b.driver.execute_async_script("""
const [n, peer, req, done] = arguments;
const t0 = performance.now();
Promise.all(Array.from({length: n}, () => window.velorn.invoke("link_fs", {deviceId: peer, req})
  .then((v) => (v && v.name === "docs" ? "ok" : JSON.stringify(v)), (e) => String(e))))
  .then((r) => done({r, ms: performance.now() - t0}));
""", flood, A, {"op": "stat", "drive": DRIVE, "path": "docs"})
        counts = Counter(got["r"])
        self.assertEqual(set(counts) - {"ok", "fs_rate"}, set(), counts)
        self.assertGreaterEqual(counts["ok"], 200, counts)
        if not counts["fs_rate"] and got["ms"] > (flood - 200) / 200 * 1000:
            self.skipTest(f"the machine sent {flood} requests in {got['ms']:.0f} ms, within the rate")
        self.assertGreater(counts["fs_rate"], 0, (counts, got["ms"]))
        # The channel stays open and answers again once the bucket refills (with time: no event to wait on).
        self.assertFalse([e for e in self.b.events("link:drive")
                          if e["seq"] >= mark and e["payload"].get("kind") == "closed"])
        deadline = time.monotonic() + WAIT
        while (answer := self.b.call("link_fs", {"deviceId": A, "req": {"op": "stat", "drive": DRIVE,
                                                                        "path": "docs"}}))["ok"] is False:
            self.assertEqual(answer["error"], "fs_rate")
            self.assertLess(time.monotonic(), deadline, "the drive never answered again")
            time.sleep(0.1)
        self.assertEqual(answer["value"]["name"], "docs")

    def a_drives_once(self, pred):
        """A's own drive list once `pred` holds for it, waiting on A's "local" events."""
        while True:
            mark = self.a.event_mark()
            drives = self.a.invoke("link_drives", {})["drives"]
            if pred(drives):
                return drives
            self.a.wait_event("link:drive", since=mark, timeout=WAIT, match=lambda p: p.get("kind") == "local")

    def test_3d_a_copy_of_the_shown_stick_never_takes_its_share(self):
        # A stick copied from the shown one: the same file-system serial and label, another drive.
        copy = self.place / "copy"
        copy.mkdir()
        (copy / "copy-only.txt").write_text("the copy\n")
        self.udisks.add_volume("sdz3", "E2E0-0001", "STICK", str(copy))
        self.udisks.set_hardware("sdz3", "COPY-SERIAL", 0)
        local = self.a_drives_once(lambda drives: any(d["mount"] == str(copy) for d in drives))
        twin = next(d for d in local if d["mount"] == str(copy))
        self.assertNotEqual(twin["id"], DRIVE)
        self.assertFalse(twin["shared"], twin)
        self.assertNotIn(twin["id"], [d["id"] for d in self.b.invoke("link_drives", {"deviceId": A})["drives"]])

        # The shown stick is pulled: the copy keeps its own id, unshared, and the peer reaches neither.
        mark = self.b.event_mark()
        self.udisks.remove_volume("sdz1")
        local = self.a_drives_once(lambda drives: not any(d["mount"] == str(self.stick) for d in drives))
        self.assertEqual([(d["id"], d["shared"]) for d in local if d["mount"] == str(copy)], [(twin["id"], False)])
        self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                          match=lambda p: p.get("kind") == "gone" and p.get("drive") == DRIVE)
        self.assertNotIn(DRIVE, [d["id"] for d in self.b.invoke("link_drives", {"deviceId": A})["drives"]])
        for drive in (DRIVE, twin["id"]):
            self.assertEqual(self.fs_error({"op": "list", "drive": drive, "path": ""}), "fs_gone")
            self.assertEqual(self.fs_error({"op": "mkdir", "drive": drive, "path": "planted"}), "fs_gone")
        self.assertEqual(sorted(os.listdir(copy)), ["copy-only.txt"])

        # The shown stick comes back: its remembered share finds it again.
        mark = self.b.event_mark()
        self.udisks.remove_volume("sdz3")
        self.udisks.add_volume("sdz1", "E2E0-0001", "STICK", str(self.stick))
        self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                          match=lambda p: p.get("kind") == "remote" and DRIVE in [d["id"] for d in p["drives"]])
        self.assertIn("photo.jpg", [e["name"] for e in self.fs({"op": "list", "drive": DRIVE, "path": ""})["entries"]])

    def test_3ab_a_long_folder_s_item_is_renamed_from_the_keyboard_in_its_row(self):
        # B's window on a folder of A's writable drive with two hundred and twenty files of long names
        # (right-to-left text and combining marks in them): the long list that keeps only the rows in view.
        folder = self.work / "uzun-klasör"
        folder.mkdir()
        names = [f"{i:03d} Toplantı notları ve ekleri, gözden geçirilmiş son sürüm, סיכום הפגישה " + "e\u0301" * 20 + " sonu.txt"
                 for i in range(220)]
        self.assertTrue(all(len(n) >= 120 for n in names))
        for n in names:
            (folder / n).write_text("x")
        page = Page(self.b)
        page.resize(1280, 720)
        page.go("Aygıtlar")
        page.click("link", f"Device {A} aygıtını aç", timeout=WAIT)
        page.wait("heading", f"Device {A}", within=page.wait("main"))
        page.click("tab", "Dosyalar ve sürücüler")
        page.click("button", "WORK (sdz2) sürücüsünü aç", timeout=WAIT)
        page.click("button", "uzun-klasör", timeout=WAIT)
        # The folder's own rows, once its listing came.
        page.wait("listitem", text="000 Toplantı notları", timeout=WAIT)
        listing = page.find("list", "WORK (sdz2)/uzun-klasör klasöründeki öğeler")
        self.assertEqual(listing.get_attribute("aria-rowcount"), "220")
        # Each file says when it changed: a moment ago, as it was written.
        times = self.b.script("return [...arguments[0].querySelectorAll('.fs-entry')].map((r) => r.children[2].textContent);", listing)
        self.assertTrue(times and all(re.fullmatch(r"az önce|\d+ dk önce", t) for t in times), times[:3])
        first = self.b.script("return velornText.shown(arguments[0], 120);", names[0])
        # Rename, pressed from the keyboard: the new name's field has the focus as it shows, in the row,
        # which holds the whole form and grows to it, the rows under it moving down to make room.
        page.tab_to("button", f"{first} öğesini yeniden adlandır", within=listing)
        page.keys(Keys.ENTER)
        field = page.wait("textbox", f"{first} için yeni ad", within=listing)
        self.assertEqual(page.focus_when_shown("textbox", f"{first} için yeni ad", within=listing), field)
        self.assertEqual(self.b.script("return [arguments[0].selectionStart, arguments[0].selectionEnd];", field),
                         [0, len(names[0].encode("utf-16-le")) // 2])
        rows = """
            const list = arguments[0];
            const at = (el) => el.getBoundingClientRect();
            return [...list.querySelectorAll(".vlist-row")].sort((a, b) => a.getAttribute("aria-posinset") - b.getAttribute("aria-posinset"))
              .map((r) => [Number(r.getAttribute("aria-posinset")), at(r).top, at(r).bottom, r.scrollHeight, r.clientHeight, !!r.querySelector("form")]);
        """
        # A row that grew is measured again at the next frame; the rows under it move then.
        settled = """
            const [list, ms, done] = arguments;
            const until = performance.now() + ms;
            const look = () => {
              const rows = [...list.querySelectorAll(".vlist-row")].sort((a, b) => a.getAttribute("aria-posinset") - b.getAttribute("aria-posinset"));
              const ok = rows.every((r, i) => i === 0 || Math.abs(rows[i - 1].getBoundingClientRect().bottom - r.getBoundingClientRect().top) <= 1);
              if (ok || performance.now() > until) done(ok); else requestAnimationFrame(look);
            };
            look();
        """
        try:
            for size in ((1280, 720), (1920, 1080), (640, 600)):
                page.resize(*size)
                page._async(settled, listing, 10000, timeout=15)
                got = self.b.script(rows, listing)
                self.assertEqual([r[5] for r in got[:2]], [True, False], got[:2])
                for at, top, bottom, content, own, _ in got:
                    self.assertLessEqual(content, own + 1, f"{size}: row {at}: {content} px of content in {own}")
                for above, below in zip(got, got[1:]):
                    self.assertEqual(below[0], above[0] + 1)
                    self.assertAlmostEqual(above[2], below[1], delta=1, msg=(size, above, below))
                self.assertGreater(got[0][2] - got[0][1], got[1][2] - got[1][1] + 20, got[:2])
        finally:
            page.resize(1280, 720)
        page.screenshot("drive-rename-open", sizes=((1280, 720), (1920, 1080), (640, 600)))
        # Escape closes the form, the focus back on Rename; opened again, Enter renames on A's drive.
        page.keys(Keys.ESCAPE)
        rename = page.focus_when_shown("button", f"{first} öğesini yeniden adlandır", within=listing)
        self.assertEqual(page.name(rename), f"{first} öğesini yeniden adlandır")
        page.keys(Keys.ENTER)
        self.assertEqual(page.name(page.focus_when_shown("textbox", f"{first} için yeni ad", within=listing)), f"{first} için yeni ad")
        page.keys("000 yeni ad.txt", Keys.ENTER)
        page.wait("listitem", text="000 yeni ad.txt", within=listing, timeout=WAIT)
        self.assertTrue((folder / "000 yeni ad.txt").exists())
        self.assertFalse((folder / names[0]).exists())
        # Up, walked to the drive's top from the keyboard, has nowhere more to go and keeps the focus:
        # reached back from the new folder's field just after it.
        up = page.find("button", "↑ Üst klasör")
        page.click("textbox", "Yeni klasörün adı")
        for _ in range(6):
            if page.focused() == up:
                break
            page.chord(Keys.SHIFT, Keys.TAB)
        self.assertEqual(page.focused(), up, page.name(page.focused()))
        # While the drive's top is listed (A held still meanwhile), none of the folder's rows is shown
        # under the top's name, where Delete would have taken the top's item of the same name.
        os.kill(self.a.pid, signal.SIGSTOP)
        try:
            page.keys(Keys.ENTER)
            # Shown with the press: A is not held long enough for its link to drop.
            page.wait("status", text="Klasör listeleniyor…", timeout=5)
            self.assertEqual(self.b.script("return document.querySelectorAll('.fs-entry').length;"), 0)
        finally:
            os.kill(self.a.pid, signal.SIGCONT)
        page.wait("button", "uzun-klasör", timeout=WAIT)
        self.assertEqual((page.focused(), up.get_attribute("aria-disabled")), (up, "true"), page.name(page.focused()))
        page.keys(Keys.ENTER)
        self.assertEqual(page.focused(), up)
        page.wait("button", "uzun-klasör")

    def test_4_a_hidden_drive_leaves_the_peer_at_once(self):
        # B's channel is open and holds the drive.
        self.assertIn(DRIVE, [d["id"] for d in self.b.invoke("link_drives", {"deviceId": A})["drives"]])
        mark = self.b.event_mark()
        local = self.a.invoke("link_drives", {"action": {"op": "share", "id": DRIVE, "on": False}})
        self.assertEqual(without_free(local), without_free(self.a.invoke("link_drives", {})))
        gone = self.b.wait_event("link:drive", since=mark, timeout=WAIT,
                                 match=lambda p: p.get("kind") == "gone" and p.get("drive") == DRIVE)
        self.assertEqual(gone["payload"]["deviceId"], A)
        self.assertNotIn(DRIVE, [d["id"] for d in self.b.invoke("link_drives", {"deviceId": A})["drives"]])
        self.assertEqual(self.fs_error({"op": "list", "drive": DRIVE, "path": ""}), "fs_gone")
        # The choice is kept for the next start.
        stored = json.loads((self.a.data_dir / "link" / "drives.json").read_text())
        self.assertIn(DRIVE, stored["hidden"])
        self.assertNotIn(DRIVE, stored["remembered"])

    def test_5_revoking_the_drive_grant_closes_the_peers_channel(self):
        self.b.invoke("link_drives", {"deviceId": A})  # B's channel is open
        mark = self.b.event_mark()
        view = self.a.invoke("grant_set", {"deviceId": B, "feature": "drive", "on": False})
        self.assertEqual([g["features"] for g in view["mine"] if g["grantee"] == B], [[]], view)
        closed = self.b.wait_event("link:drive", since=mark, timeout=WAIT, match=lambda p: p.get("kind") == "closed")
        self.assertEqual(closed["payload"]["deviceId"], A)
        self.assertEqual(self.fs_error({"op": "list", "drive": DRIVE, "path": ""}), "not_granted")
