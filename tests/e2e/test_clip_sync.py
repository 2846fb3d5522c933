"""Clipboard sync between two instances, each on an X display of its own: what a program copies on
A's screen reaches B's clipboard through the service. The harness plays the front end's part: it
hands each item A's page hears of (`clip:sent`) to B's `clip_received`, as B's page does with what
its hub brings.

The owners are other programs on A's display: xclip (which answers every target it is asked for with
the one thing it holds, as the type it was told), a GTK program copying text or a picture, and a
file manager's copy (a file list, with the paths beside it as text). A text arrives as that text; a
picture as the same picture, never as text; a file list as a file item with the file's bytes, never
as the text of its paths. A picture past the largest clip is kept back and reported (`clip:skipped`)."""

import hashlib
import json
import os
import struct
import subprocess
import time
import unittest
from pathlib import Path

from velorn_e2e.processes import end
from velorn_e2e.testing import RelayedPairCase

ROOT = Path(__file__).resolve().parents[2]
OWNER = ROOT / "tests/platform/clip_owner.py"
USER = 93
A, B = 9301, 9302
WAIT = 30


def png_of(width: int, height: int, seed: int = 0) -> bytes:
    """A PNG of its own pixels, written with GdkPixbuf as a picture program would save it."""
    code = ("import sys, gi; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf; "
            "w, h, seed = map(int, sys.argv[1:4]); "
            "data = bytes((x * 7 + y * 13 + seed) % 256 for y in range(h) for x in range(w * 3)); "
            "p = GdkPixbuf.Pixbuf.new_from_data(data, GdkPixbuf.Colorspace.RGB, False, 8, w, h, w * 3); "
            "ok, buf = p.save_to_bufferv('png', [], []); sys.stdout.buffer.write(buf)")
    return subprocess.run(["/usr/bin/python3", "-c", code, str(width), str(height), str(seed)], check=True,
                          capture_output=True, timeout=60).stdout


def png_size(data: bytes) -> tuple:
    return struct.unpack(">II", data[16:24])


class ClipSync(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("clip-a", "clip-b")
    own_displays = True
    # The token read at start answers at once: a page that found the harness's token late would sign in
    # on its own over the harness's (its pages reach the service for the hub).
    keyring = True

    @classmethod
    def start_instances(cls):
        super().start_instances()
        cls.work = cls.a.folder("home") / "copied"
        cls.work.mkdir(parents=True, exist_ok=True)
        settings = {"autoSend": True, "autoReceiveFrom": [], "maxMb": 20, "sendText": True, "sendImage": True,
                    "sendFile": True}
        cls.a.invoke("clip_set_settings", settings)
        cls.b.invoke("clip_set_settings", {**settings, "autoSend": False, "autoReceiveFrom": [A]})

    def setUp(self):
        self.owners = []

    def tearDown(self):
        for owner in self.owners:
            end(owner)

    # --- the owners on A's screen ------------------------------------------------------------------

    def env_a(self) -> dict:
        return dict(os.environ, **self.display_a.client_env())

    def xclip_owns(self, target: str, data: bytes):
        """xclip holding `data` as `target` on A's display, once it owns the clipboard."""
        path = self.work / f"xclip-{len(self.owners)}"
        path.write_bytes(data)
        mark = self.a.event_mark()
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", str(path)],
                                 env=self.env_a(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.owners.append(owner)
        return mark

    def gtk_owns(self, *targets: str):
        """A GTK program owning the clipboard with `targets` (tests/platform/clip_owner.py's forms)."""
        mark = self.a.event_mark()
        owner = subprocess.Popen(["/usr/bin/python3", "-B", str(OWNER), *targets], env=self.env_a(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.owners.append(owner)
        self.assertEqual(owner.stdout.readline().strip(), "ready")
        return mark

    # --- what the front ends do ----------------------------------------------------------------------

    def sent(self, mark: int) -> dict:
        """The item A's page heard of, handed to B as B's page would hand it."""
        event = self.a.wait_event("clip:sent", since=mark, timeout=WAIT)
        item = event["payload"]
        self.assertIs(self.b.invoke("clip_received", {"item": item}), item["kind"] != "file")
        return item

    def b_clipboard(self, target: str = "UTF8_STRING") -> bytes:
        env = dict(os.environ, **self.display_b.client_env())
        return subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=env,
                              capture_output=True, timeout=20, check=True).stdout

    def items(self) -> list:
        return [e["item"] for e in self.service.control("GET", "/__test/sync/clipboard")]

    def assert_sent_once(self, before: int, item: dict):
        """The service holds exactly one new item, the one announced, and A announced no other."""
        new = self.items()[before:]
        self.assertEqual([i["id"] for i in new], [item["id"]], new)
        self.assertEqual([e["payload"]["id"] for e in self.a.events("clip:sent") if e["payload"]["id"] > item["id"]], [])

    # --- cases -------------------------------------------------------------------------------------

    def test_1_texts_of_xclip_and_a_gtk_program(self):
        for what, own, text in (
            ("xclip", lambda t: self.xclip_owns("UTF8_STRING", t.encode()), "xclip'ten gelen metin ✓"),
            ("a GTK program", lambda t: self.gtk_owns(f"UTF8_STRING={t}", f"text/plain;charset%3Dutf-8={t}"),
             "GTK'dan gelen metin"),
        ):
            with self.subTest(what):
                before = len(self.items())
                mark = own(text)
                item = self.sent(mark)
                self.assertEqual((item["kind"], item["text"], item["deviceId"]), ("text", text, A))
                self.assertEqual(self.b_clipboard().decode(), text)
                self.assert_sent_once(before, item)

    def test_2_pictures_arrive_as_pictures(self):
        png = png_of(64, 48, seed=1)
        picture = self.work / "resim.png"
        picture.write_bytes(png_of(40, 30, seed=2))
        for what, own, size in (
            ("xclip", lambda: self.xclip_owns("image/png", png), (64, 48)),
            ("a GTK program", lambda: self.gtk_owns(f"--image={picture}"), (40, 30)),
        ):
            with self.subTest(what):
                before = len(self.items())
                mark = own()
                item = self.sent(mark)
                self.assertEqual((item["kind"], item["mime"], item["fileName"], item["text"]),
                                 ("image", "image/png", "pano.png", None))
                got = self.b_clipboard("image/png")
                self.assertEqual(hashlib.sha256(got).hexdigest(), item["hash"])
                self.assertEqual(len(got), item["size"])
                self.assertEqual(png_size(got), size)
                if what == "xclip":
                    self.assertEqual(got, png)  # the owner's own bytes, unchanged on the way
                self.assert_sent_once(before, item)

    def test_3_a_copied_file_is_a_file_item_never_the_text_of_its_path(self):
        for what, name, own in (
            ("a file manager's copy", "rapor 2026.txt", lambda copied, uri: self.gtk_owns(
                f"text/uri-list={uri}\r\n", f"x-special/gnome-copied-files=copy\n{uri}", f"UTF8_STRING={copied}")),
            ("xclip holding a file list", "notlar.txt", lambda copied, uri: self.xclip_owns(
                "text/uri-list", f"{uri}\r\n".encode())),
        ):
            with self.subTest(what):
                copied = self.work / name
                copied.write_bytes(f"the own bytes of {name}\n".encode())
                uri = copied.as_uri()
                before = len(self.items())
                mark = own(copied, uri)
                item = self.sent(mark)
                self.assertEqual((item["kind"], item["fileName"], item["mime"], item["size"], item["text"]),
                                 ("file", name, "text/plain", len(copied.read_bytes()), None))
                self.assertEqual(item["hash"], hashlib.sha256(copied.read_bytes()).hexdigest())
                self.assert_sent_once(before, item)
                # No text of the path went anywhere.
                self.assertFalse([i for i in self.items() if str(copied) in (i.get("text") or "")])
                # A file item is not put on B's clipboard, and says so when asked for.
                self.assertEqual(self.b.invoke_error("clip_copy", {"item": item}),
                                 "Dosya öğeleri panoya kopyalanamaz; indir")

    def test_4_a_text_that_names_a_file_stays_a_text(self):
        text = (self.work / "yalnızca-metin.txt").as_uri()
        before = len(self.items())
        mark = self.xclip_owns("UTF8_STRING", text.encode())
        item = self.sent(mark)
        self.assertEqual((item["kind"], item["text"]), ("text", text))
        self.assertEqual(self.b_clipboard().decode(), text)
        self.assert_sent_once(before, item)

    def test_5_a_picture_past_the_largest_clip_is_kept_back_and_reported(self):
        # A picture of 60 MiB: a PNG whose bytes go past the 50 MiB a clip may hold.
        big = png_of(8, 8) + b"\0" * (60 << 20)
        before = len(self.items())
        mark = self.xclip_owns("image/png", big)
        skipped = self.a.wait_event("clip:skipped", since=mark, timeout=WAIT)["payload"]
        # xclip announces no size for a transfer in pieces: the size is what had come when the read
        # stopped, past the 50 MiB bound and short of the whole.
        size = skipped["size"]
        self.assertEqual(skipped, {"kind": "image", "size": size, "limitMb": 20, "name": "pano.png"})
        self.assertGreater(size, 50 << 20)
        self.assertLessEqual(size, len(big))
        self.assertIn(f"pano: görsel atlandı ({size} B)", self.a.log())
        # Nothing was sent for it, and a text copied next goes as usual.
        mark = self.xclip_owns("UTF8_STRING", b"after the big picture")
        item = self.sent(mark)
        self.assertEqual(item["text"], "after the big picture")
        self.assertEqual([i["id"] for i in self.items()[before:]], [item["id"]])
        self.assertEqual([e for e in self.a.events("clip:skipped") if e["seq"] >= mark], [])


if __name__ == "__main__":
    unittest.main()
