"""The harness's pictures of the window: one taken long after the page stopped changing comes at the
window's size (the engine takes it at the page's next drawing, which the harness brings about until the
picture is there), and asking for one of a page at rest gives up at its limit instead of waiting for
the driver's read time-out and its retries."""

import struct
import time
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

# The narrow window of the main window's road, whose picture once never came.
NARROW = (640, 600)

# Resolves after `ms` of the page's own time, the page left alone meanwhile.
_LATER = "const [ms, done] = arguments; setTimeout(() => done(true), ms);"


def png_size(data: bytes) -> tuple:
    """Width and height from a PNG's header."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    return struct.unpack(">II", data[16:24])


class PagePicture(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("picture", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        cls.page.resize(*NARROW)

    def test_a_picture_whose_command_comes_late_is_taken_at_the_windows_size(self):
        # As on a loaded machine: the command reaches the engine seconds after the page was asked to
        # draw (a mark that changed for two seconds once left it waiting for good).
        self.app.script(Page._REPAINT)
        self.assertTrue(self.app.script_async(_LATER, 3000))
        shot = self.app.screenshot_png()
        self.assertIsNotNone(shot, "no picture within the limit though the page kept changing")
        self.assertEqual(png_size(shot), NARROW)
        self.app.script(Page._REPAINT_END)
        self.assertFalse(self.app.script("return !!window.__e2eRepaint;"), "the mark outlived its picture")
        # And through the page's own road, into the screenshot folder.
        path = Path(self.app.root) / "late.png"
        self.assertTrue(self.app.script_async(_LATER, 3000))
        self.page.capture(path)
        self.assertEqual(png_size(path.read_bytes()), NARROW)

    def test_b_a_picture_asked_of_a_page_at_rest_gives_up_at_its_limit(self):
        self.assertTrue(self.app.script_async(_LATER, 3000))
        began = time.monotonic()
        shot = self.app.screenshot_png(limit=3)
        took = time.monotonic() - began
        self.assertLess(took, 3 + 5, f"waited {took:.1f} s for a picture limited to 3 s")
        if shot is not None:
            self.assertEqual(png_size(shot), NARROW)
        # The driver answers again once the page draws, and the next picture comes.
        path = Path(self.app.root) / "after.png"
        self.page.capture(path)
        self.assertEqual(png_size(path.read_bytes()), NARROW)
