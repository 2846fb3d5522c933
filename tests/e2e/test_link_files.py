"""Files over a ready link between two instances: A offers a folder and a file from its downloads
folder, B receives the offer by itself into its paste folder (Downloads/Velorn) under free names
beside what was there, with A's contents, and puts the received top-level paths on the clipboard;
both sides report `link:transfer`. Bad offers and starts are refused with their codes; a cancel from
either side reaches the other mid-transfer, leaving no partial file; a file changed after its offer
fails "hash_mismatch"; a name near the longest a folder entry holds arrives cut to fit."""

import hashlib
import os
import subprocess
from urllib.parse import unquote, urlparse

from velorn_e2e.link_pair import connect_ready
from velorn_e2e.testing import RelayedPairCase

USER = 72
A, B = 7201, 7202
WAIT = 45


def digest(path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def clipboard_paths(display) -> list:
    """The local paths of the display's clipboard file list, as another program reads them."""
    env = dict(os.environ, **display.client_env())
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"], env=env,
                         capture_output=True, timeout=20, check=True).stdout.decode()
    return [unquote(urlparse(line).path) for line in out.splitlines() if line.startswith("file://")]


def tree(root) -> dict:
    """Relative path -> content digest ("/" for folders) of everything under `root`."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            found[os.path.relpath(os.path.join(dirpath, d), root)] = "/"
        for f in filenames:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                found[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return found


class LinkFiles(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("files-a", "files-b")
    keyring = True
    granted = ("files",)  # in an earlier run

    @classmethod
    def start_instances(cls):
        super().start_instances()
        for inst in (cls.a, cls.b):
            inst.downloads = inst.folder("home") / "Downloads"
            inst.downloads.mkdir(exist_ok=True)
        connect_ready(cls.service, cls.a, cls.b)

    def transfer(self, inst, mark: int, direction: str, offer_id: int, state: str) -> dict:
        return inst.wait_event("link:transfer", since=mark, timeout=WAIT,
                               match=lambda p: p["dir"] == direction and p["offerId"] == offer_id
                               and p["state"] == state)["payload"]

    def offer(self, paths) -> int:
        answer = self.a.invoke("link_files_offer", {"deviceId": B, "paths": [str(p) for p in paths]})
        return answer["offerId"]

    def test_1_an_offer_is_pasted_by_itself_under_free_names(self):
        out = self.a.downloads / "outbox"
        (out / "sub").mkdir(parents=True)
        (out / "a.txt").write_text("first file\n")
        (out / "b.bin").write_bytes(os.urandom(2_621_440))  # several range reads
        (out / "sub" / "c.txt").write_text("nested\n")
        (out / "empty.txt").write_bytes(b"")
        (self.a.downloads / "note.txt").write_text("from A\n")
        # What B already has in its paste folder under the same names stays as it is.
        paste = self.b.downloads / "Velorn"
        (paste / "outbox").mkdir(parents=True)
        (paste / "outbox" / "a.txt").write_text("B's own\n")
        (paste / "note.txt").write_text("B's note\n")
        before = tree(paste)

        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([out, self.a.downloads / "note.txt"])
        offered = self.transfer(self.b, marks[self.b.name], "in", offer_id, "offered")
        self.assertEqual(offered["files"], 5)
        self.assertEqual(offered["totalBytes"], 2_621_440 + len("first file\n") + len("nested\n") + len("from A\n"))
        self.assertEqual(offered["name"], "outbox")

        done = self.transfer(self.b, marks[self.b.name], "in", offer_id, "done")
        self.assertEqual((done["mode"], done["notice"]), ("eager", "ready_paste"), done)
        self.assertEqual(os.path.realpath(done["dest"]), os.path.realpath(paste))
        self.assertFalse(done["needsStart"])
        self.assertEqual(done["doneBytes"], done["totalBytes"])
        self.transfer(self.b, marks[self.b.name], "in", offer_id, "running")
        self.transfer(self.a, marks[self.a.name], "out", offer_id, "done")
        # Another start of a transfer that ran changes nothing.
        self.assertEqual(self.b.invoke_error("link_transfer_start", {"deviceId": A, "offerId": offer_id}),
                         "files_no_transfer")

        after = tree(paste)
        for name, content in before.items():
            self.assertEqual(after[name], content, name)
        expected = {"note (1).txt": digest(self.a.downloads / "note.txt"), "outbox (1)": "/"}
        for name, content in tree(out).items():
            expected[os.path.join("outbox (1)", name)] = content
        self.assertEqual({k: v for k, v in after.items() if k not in before}, expected)
        self.assertFalse([n for n in after if n.endswith("-part")], after)
        # The sender's modification time comes along.
        self.assertEqual(int((paste / "note (1).txt").stat().st_mtime * 1000),
                         int((self.a.downloads / "note.txt").stat().st_mtime * 1000))
        # The received top-level paths are on the clipboard for any program to paste.
        self.assertEqual([os.path.realpath(p) for p in clipboard_paths(self.display)],
                         [os.path.realpath(paste / "outbox (1)"), os.path.realpath(paste / "note (1).txt")])

    def test_2_bad_offers_and_starts_are_refused(self):
        outside = self.a.folder("home") / "private.txt"  # not under a granted place
        outside.write_text("secret\n")
        inside = self.a.downloads / "one.txt"
        inside.write_text("one\n")
        cases = [
            ("relative path", "link_files_offer", {"deviceId": B, "paths": ["Downloads/one.txt"]}, "files_unreadable"),
            ("not granted", "link_files_offer", {"deviceId": B, "paths": [str(outside)]}, "forbidden"),
            ("missing file", "link_files_offer", {"deviceId": B, "paths": [str(self.a.downloads / "gone.txt")]},
             "files_unreadable"),
            ("no paths", "link_files_offer", {"deviceId": B, "paths": []}, "files_empty"),
            ("no live link", "link_files_offer", {"deviceId": 7299, "paths": [str(inside)]}, "peer_offline"),
            ("unknown offer", "link_transfer_start", {"deviceId": A, "offerId": 4000000}, "files_no_transfer"),
        ]
        for label, command, args, code in cases:
            with self.subTest(label):
                inst = self.b if command == "link_transfer_start" else self.a
                self.assertEqual(inst.invoke_error(command, args), code)
        self.assertFalse((self.b.downloads / "private.txt").exists())

    def big_file(self, name: str):
        big = self.a.downloads / name
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * 64)  # long enough to be cut off
        return big

    def test_3_a_cancel_from_either_side_reaches_the_other(self):
        for label, canceller, peer, direction in (("receiver", self.b, A, "in"), ("sender", self.a, B, "out")):
            with self.subTest(label):
                name = f"later-{label}.bin"
                big = self.big_file(name)
                marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
                offer_id = self.offer([big])
                self.transfer(self.b, marks[self.b.name], "in", offer_id, "running")
                self.assertIsNone(canceller.invoke("link_transfer_cancel",
                                                   {"deviceId": peer, "offerId": offer_id, "dir": direction}))
                ended = self.b.wait_event("link:transfer", since=marks[self.b.name], timeout=WAIT,
                                          match=lambda p: p["dir"] == "in" and p["offerId"] == offer_id
                                          and p["state"] in ("done", "error", "cancelled"))["payload"]
                if ended["state"] == "done":
                    self.skipTest("the transfer ended before the cancel reached it")
                self.assertEqual(ended["state"], "cancelled")
                self.transfer(self.a, marks[self.a.name], "out", offer_id, "cancelled")
                self.assertEqual(self.b.invoke_error("link_transfer_start", {"deviceId": A, "offerId": offer_id}),
                                 "files_no_transfer")
                paste = self.b.downloads / "Velorn"
                self.assertFalse([n for n in os.listdir(paste) if n.startswith("later") or n.endswith("-part")])

    def test_4_a_file_changed_after_the_offer_fails_its_check(self):
        changing = self.big_file("changing.bin")
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([changing])
        # The offer starts by itself; its last bytes are read last, well after this change.
        with open(changing, "r+b") as f:
            f.seek(-4096, os.SEEK_END)
            f.write(os.urandom(4096))  # same size, other bytes
        ended = self.b.wait_event("link:transfer", since=marks[self.b.name], timeout=WAIT,
                                  match=lambda p: p["dir"] == "in" and p["offerId"] == offer_id
                                  and p["state"] in ("done", "error", "cancelled"))["payload"]
        if ended["state"] == "done":
            self.skipTest("the transfer read the end before the change")
        self.assertEqual((ended["state"], ended["error"]), ("error", "hash_mismatch"))
        sent = self.a.wait_event("link:transfer", since=marks[self.a.name], timeout=WAIT,
                                 match=lambda p: p["dir"] == "out" and p["offerId"] == offer_id
                                 and p["state"] in ("error", "cancelled", "done"))["payload"]
        self.assertEqual((sent["state"], sent["error"]), ("error", "hash_mismatch"))
        paste = self.b.downloads / "Velorn"
        self.assertFalse([n for n in os.listdir(paste) if n.startswith("changing") or n.endswith("-part")])

    def test_5_a_sender_cancel_mid_transfer_leaves_no_partial_file(self):
        big = self.big_file("big.bin")
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([big])
        self.transfer(self.b, marks[self.b.name], "in", offer_id, "running")
        self.assertIsNone(self.a.invoke("link_transfer_cancel", {"deviceId": B, "offerId": offer_id, "dir": "out"}))
        ended = self.b.wait_event("link:transfer", since=marks[self.b.name], timeout=WAIT,
                                  match=lambda p: p["dir"] == "in" and p["offerId"] == offer_id
                                  and p["state"] in ("done", "error", "cancelled"))["payload"]
        if ended["state"] == "done":
            self.skipTest("the transfer ended before the cancel reached it")
        self.assertEqual((ended["state"], ended["error"]), ("cancelled", "cancelled"))
        self.transfer(self.a, marks[self.a.name], "out", offer_id, "cancelled")
        paste = self.b.downloads / "Velorn"
        self.assertFalse([n for n in os.listdir(paste) if n.startswith("big") or n.endswith("-part")],
                         os.listdir(paste))

    def test_6_a_name_near_the_longest_a_folder_holds_arrives(self):
        # 254 bytes: a name A's file system holds, too long for B's temporary name beside it.
        name = "\u015f" * 125 + ".txt"
        src = self.a.downloads / name
        src.write_text("long name\n")
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([src])
        ended = self.b.wait_event("link:transfer", since=marks[self.b.name], timeout=WAIT,
                                  match=lambda p: p["dir"] == "in" and p["offerId"] == offer_id
                                  and p["state"] in ("done", "error", "cancelled"))["payload"]
        self.assertEqual(ended["state"], "done", ended)
        landed = self.b.downloads / "Velorn" / ("\u015f" * 119 + ".txt")
        self.assertEqual(landed.read_text(), "long name\n")
        self.assertEqual([os.path.realpath(p) for p in clipboard_paths(self.display)], [os.path.realpath(landed)])

    def test_7_a_backslash_is_an_ordinary_character_of_a_pasted_name(self):
        # A Linux name may hold a backslash: it lands as it is, in a folder of such a name too.
        folder = self.a.downloads / "a\\b"
        folder.mkdir()
        (folder / "iç\\dosya.txt").write_text("inner\n")
        src = self.a.downloads / "back\\slash.txt"
        src.write_text("backslash\n")
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([src, folder])
        ended = self.b.wait_event("link:transfer", since=marks[self.b.name], timeout=WAIT,
                                  match=lambda p: p["dir"] == "in" and p["offerId"] == offer_id
                                  and p["state"] in ("done", "error", "cancelled"))["payload"]
        self.assertEqual(ended["state"], "done", ended)
        paste = self.b.downloads / "Velorn"
        self.assertEqual((paste / "back\\slash.txt").read_text(), "backslash\n")
        self.assertEqual((paste / "a\\b" / "iç\\dosya.txt").read_text(), "inner\n")
        self.assertFalse((paste / "slash.txt").exists())
        self.assertEqual([os.path.realpath(p) for p in clipboard_paths(self.display)],
                         [os.path.realpath(paste / "back\\slash.txt"), os.path.realpath(paste / "a\\b")])
