"""Files over a ready link between two instances: A offers a folder and a file from its downloads
folder, B's offer waits for the user until started, the files land in B's downloads folder with
A's contents under free names beside what was there, and both sides report `link:transfer`. Bad
offers and starts are refused with their codes; a cancel from either side reaches the other, also
mid-transfer, leaving no partial file; a file changed after its offer fails "hash_mismatch"."""

import hashlib
import os

from velorn_e2e.link_pair import connect_ready
from velorn_e2e.testing import RelayedPairCase

USER = 72
A, B = 7201, 7202
WAIT = 45


def digest(path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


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

    def test_1_an_offer_waits_for_the_user_then_lands_under_free_names(self):
        out = self.a.downloads / "outbox"
        (out / "sub").mkdir(parents=True)
        (out / "a.txt").write_text("first file\n")
        (out / "b.bin").write_bytes(os.urandom(300_000))  # several chunks
        (out / "sub" / "c.txt").write_text("nested\n")
        (out / "empty.txt").write_bytes(b"")
        (self.a.downloads / "note.txt").write_text("from A\n")
        # What B already has under the same names stays as it is.
        (self.b.downloads / "outbox").mkdir()
        (self.b.downloads / "outbox" / "a.txt").write_text("B's own\n")
        (self.b.downloads / "note.txt").write_text("B's note\n")
        before = tree(self.b.downloads)

        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([out, self.a.downloads / "note.txt"])
        offered = self.transfer(self.b, marks[self.b.name], "in", offer_id, "offered")
        self.assertTrue(offered["needsStart"], offered)
        self.assertEqual(offered["files"], 5)
        self.assertEqual(offered["totalBytes"], 300_000 + len("first file\n") + len("nested\n") + len("from A\n"))
        self.assertEqual(offered["name"], "outbox")
        listed = [r for r in self.b.invoke("link_transfers") if r["dir"] == "in" and r["offerId"] == offer_id]
        self.assertEqual(len(listed), 1, listed)
        self.assertTrue(listed[0]["needsStart"])
        self.assertEqual(listed[0]["state"], "offered")
        sent = [r for r in self.a.invoke("link_transfers") if r["dir"] == "out" and r["offerId"] == offer_id]
        self.assertEqual([r["state"] for r in sent], ["offered"])
        # Nothing is written before the user starts it.
        self.assertEqual(tree(self.b.downloads), before)

        self.assertIsNone(self.b.invoke("link_transfer_start", {"deviceId": A, "offerId": offer_id}))
        done = self.transfer(self.b, marks[self.b.name], "in", offer_id, "done")
        self.assertEqual(done["dest"], str(self.b.downloads.resolve()))
        self.assertFalse(done["needsStart"])
        self.assertEqual(done["doneBytes"], done["totalBytes"])
        self.transfer(self.b, marks[self.b.name], "in", offer_id, "running")
        self.transfer(self.a, marks[self.a.name], "out", offer_id, "done")

        after = tree(self.b.downloads)
        for name, content in before.items():
            self.assertEqual(after[name], content, name)
        expected = {"note (1).txt": digest(self.a.downloads / "note.txt"), "outbox (1)": "/"}
        for name, content in tree(out).items():
            expected[os.path.join("outbox (1)", name)] = content
        self.assertEqual({k: v for k, v in after.items() if k not in before}, expected)
        self.assertFalse([n for n in after if n.endswith(".part")], after)
        # The sender's modification time comes along.
        self.assertEqual(int((self.b.downloads / "note (1).txt").stat().st_mtime * 1000),
                         int((self.a.downloads / "note.txt").stat().st_mtime * 1000))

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

    def test_3_a_cancel_from_either_side_reaches_the_other(self):
        for label, canceller, peer, direction in (("receiver", self.b, A, "in"), ("sender", self.a, B, "out")):
            with self.subTest(label):
                name = f"later-{label}.txt"
                (self.a.downloads / name).write_text("later\n")
                marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
                offer_id = self.offer([self.a.downloads / name])
                self.transfer(self.b, marks[self.b.name], "in", offer_id, "offered")
                self.assertIsNone(canceller.invoke("link_transfer_cancel",
                                                   {"deviceId": peer, "offerId": offer_id, "dir": direction}))
                self.transfer(self.b, marks[self.b.name], "in", offer_id, "cancelled")
                self.transfer(self.a, marks[self.a.name], "out", offer_id, "cancelled")
                self.assertEqual(self.b.invoke_error("link_transfer_start", {"deviceId": A, "offerId": offer_id}),
                                 "files_no_transfer")
                self.assertFalse([n for n in os.listdir(self.b.downloads)
                                  if n.startswith("later") or n.endswith(".part")])

    def test_4_a_file_changed_after_the_offer_fails_its_check(self):
        changing = self.a.downloads / "changing.bin"
        changing.write_bytes(os.urandom(200_000))
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([changing])
        self.transfer(self.b, marks[self.b.name], "in", offer_id, "offered")
        changing.write_bytes(os.urandom(200_000))  # same size, other bytes
        self.assertIsNone(self.b.invoke("link_transfer_start", {"deviceId": A, "offerId": offer_id}))
        failed = self.transfer(self.b, marks[self.b.name], "in", offer_id, "error")
        self.assertEqual(failed["error"], "hash_mismatch")
        sent = self.a.wait_event("link:transfer", since=marks[self.a.name], timeout=WAIT,
                                 match=lambda p: p["dir"] == "out" and p["offerId"] == offer_id
                                 and p["state"] in ("error", "cancelled", "done"))["payload"]
        self.assertEqual((sent["state"], sent["error"]), ("error", "hash_mismatch"))
        self.assertFalse([n for n in os.listdir(self.b.downloads) if n.startswith("changing") or n.endswith(".part")])

    def test_5_a_sender_cancel_mid_transfer_leaves_no_partial_file(self):
        big = self.a.downloads / "big.bin"
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * 64)  # long enough to be cut off
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        offer_id = self.offer([big])
        self.transfer(self.b, marks[self.b.name], "in", offer_id, "offered")
        self.assertIsNone(self.b.invoke("link_transfer_start", {"deviceId": A, "offerId": offer_id}))
        self.assertIsNone(self.a.invoke("link_transfer_cancel", {"deviceId": B, "offerId": offer_id, "dir": "out"}))
        ended = self.b.wait_event("link:transfer", since=marks[self.b.name], timeout=WAIT,
                                  match=lambda p: p["dir"] == "in" and p["offerId"] == offer_id
                                  and p["state"] in ("done", "error", "cancelled"))["payload"]
        if ended["state"] == "done":
            self.skipTest("the transfer ended before the cancel reached it")
        self.assertEqual((ended["state"], ended["error"]), ("cancelled", "cancelled"))
        self.transfer(self.a, marks[self.a.name], "out", offer_id, "cancelled")
        self.assertFalse([n for n in os.listdir(self.b.downloads) if n.startswith("big") or n.endswith(".part")],
                         os.listdir(self.b.downloads))
