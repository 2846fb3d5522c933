"""The harness's window search on a display of its own: it finds a titled window however fast another
client creates and destroys windows beside it, by title, owner and mapping, and its wait wakes on the
display's events and says what the display held when it runs out."""

import ctypes
import multiprocessing
import os
import threading
import time
import unittest

from velorn_e2e.display import Display
from velorn_e2e.errors import HarnessError
from velorn_e2e.testing import skip_if_unavailable
from velorn_e2e.x11_windows import WindowTree, find_windows, wait_windows

TITLE = "Velorn · Gösterge ışığı"


class Client:
    """An X client of the test's own that makes windows (its own connection, one thread at a time)."""

    def __init__(self, name: str):
        x = ctypes.CDLL("libX11.so.6")
        c = ctypes
        x.XOpenDisplay.restype = c.c_void_p
        x.XOpenDisplay.argtypes = [c.c_char_p]
        x.XDefaultRootWindow.argtypes = [c.c_void_p]
        x.XDefaultRootWindow.restype = c.c_ulong
        x.XCreateSimpleWindow.argtypes = [c.c_void_p, c.c_ulong, c.c_int, c.c_int, c.c_uint, c.c_uint,
                                          c.c_uint, c.c_ulong, c.c_ulong]
        x.XCreateSimpleWindow.restype = c.c_ulong
        x.XInternAtom.argtypes = [c.c_void_p, c.c_char_p, c.c_int]
        x.XInternAtom.restype = c.c_ulong
        x.XChangeProperty.argtypes = [c.c_void_p, c.c_ulong, c.c_ulong, c.c_ulong, c.c_int, c.c_int,
                                      c.c_void_p, c.c_int]
        for call in (x.XMapWindow, x.XDestroyWindow):
            call.argtypes = [c.c_void_p, c.c_ulong]
        x.XSync.argtypes = [c.c_void_p, c.c_int]
        x.XCloseDisplay.argtypes = [c.c_void_p]
        self._x = x
        self._d = x.XOpenDisplay(name.encode())
        if not self._d:
            raise HarnessError(f"cannot open display {name}")
        self._root = x.XDefaultRootWindow(self._d)

    def window(self, title: str = None, pid: int = None, mapped: bool = True) -> int:
        x = self._x
        w = x.XCreateSimpleWindow(self._d, self._root, 10, 10, 40, 20, 0, 0, 0)
        if title is not None:
            self.title(w, title, sync=False)
        if pid is not None:
            value = ctypes.c_long(pid)
            x.XChangeProperty(self._d, w, x.XInternAtom(self._d, b"_NET_WM_PID", 0),
                              x.XInternAtom(self._d, b"CARDINAL", 0), 32, 0, ctypes.byref(value), 1)
        if mapped:
            x.XMapWindow(self._d, w)
        x.XSync(self._d, 0)
        return w

    def title(self, window: int, title: str, sync: bool = True, net: bool = True) -> None:
        """Sets the title as GTK does: WM_NAME in Latin-1 (UTF-8 when it cannot be) and, with `net`,
        _NET_WM_NAME in UTF-8."""
        x = self._x
        atom = lambda name: x.XInternAtom(self._d, name, 0)
        try:
            plain, kind = title.encode("latin-1"), atom(b"STRING")
        except UnicodeEncodeError:
            plain, kind = title.encode(), atom(b"UTF8_STRING")
        x.XChangeProperty(self._d, window, atom(b"WM_NAME"), kind, 8, 0, plain, len(plain))
        if net:
            data = title.encode()
            x.XChangeProperty(self._d, window, atom(b"_NET_WM_NAME"), atom(b"UTF8_STRING"), 8, 0, data, len(data))
        if sync:
            x.XSync(self._d, 0)

    def map(self, window: int) -> None:
        self._x.XMapWindow(self._d, window)
        self._x.XSync(self._d, 0)

    def destroy(self, window: int) -> None:
        self._x.XDestroyWindow(self._d, window)
        self._x.XSync(self._d, 0)

    def close(self) -> None:
        if self._d:
            self._x.XCloseDisplay(self._d)
            self._d = None


def come_and_go(name, begun, stop, made):
    """Creates and destroys windows on display `name` until `stop`, counting them in `made`."""
    churn = Client(name)
    while not stop.is_set():
        for w in [churn.window("Gelip giden"), churn.window(mapped=False), churn.window()]:
            churn.destroy(w)
        with made.get_lock():
            made.value += 3
        begun.set()
    churn.close()


class WindowSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display(private=True)
        with skip_if_unavailable():
            cls.display.start()
        cls.client = Client(cls.display.name)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.display.stop()

    def window(self, *args, **kwargs) -> int:
        w = self.client.window(*args, **kwargs)
        self.addCleanup(self.client.destroy, w)
        return w

    def test_a_window_is_found_while_others_come_and_go(self):
        shown = self.window(TITLE)
        # Another client, a process of its own, creates, maps and destroys windows, titled and not, as
        # fast as the server takes them.
        begun, stop, made = multiprocessing.Event(), multiprocessing.Event(), multiprocessing.Value("l", 0)
        churn = multiprocessing.get_context("fork").Process(target=come_and_go,
                                                            args=(self.display.name, begun, stop, made))
        churn.start()
        try:
            self.assertTrue(begun.wait(30))
            found = [find_windows(self.display, "Gösterge ışığı") for _ in range(200)]
            made_during = made.value
        finally:
            stop.set()
            churn.join(30)
        self.assertEqual(churn.exitcode, 0)
        self.assertGreater(made_during, 200)
        self.assertEqual(found, [[shown]] * 200)

    def test_title_owner_and_mapping_each_narrow_the_search(self):
        pid = os.getpid() + 100000
        shown = self.window(TITLE, pid=pid)
        hidden = self.window(TITLE, pid=pid, mapped=False)
        other = self.window("Başka", pid=pid)
        plain = self.window()
        self.client.title(plain, "Eski · düz ad", net=False)  # only WM_NAME, in Latin-1
        cases = [
            (dict(name="^velorn · GÖSTERGE ışığı$"), [shown, hidden]),  # a regular expression, case ignored
            (dict(name=TITLE, visible=True), [shown]),
            (dict(pid=pid), [shown, hidden, other]),
            (dict(pid=pid, visible=True), [shown, other]),
            (dict(name="Başka", pid=pid + 1), []),
            (dict(name="^Gösterge"), []),
            (dict(name="^Eski · düz ad$"), [plain]),
        ]
        for criteria, expected in cases:
            with self.subTest(**criteria):
                self.assertEqual(sorted(find_windows(self.display, **criteria)), sorted(expected))

    def test_the_wait_wakes_on_a_title_set_and_a_window_mapped(self):
        tree = WindowTree(self.display, watch=True)
        self.addCleanup(tree.close)
        self.assertNotIn(TITLE, [w.title for w in tree.windows()])
        w = self.window(mapped=False)
        self.assertTrue(tree.wait_change(30))  # its creation
        self.assertEqual([x.title for x in tree.windows() if x.id == w], [None])
        self.client.title(w, TITLE)
        self.assertTrue(tree.wait_change(30))
        self.assertEqual([(x.title, x.viewable) for x in tree.windows() if x.id == w], [(TITLE, False)])
        self.client.map(w)
        self.assertTrue(tree.wait_change(30))
        self.assertEqual([(x.title, x.viewable) for x in tree.windows() if x.id == w], [(TITLE, True)])
        self.assertFalse(tree.wait_change(0))  # nothing more came

        # A wait begun before the window is mapped returns it once it is.
        late = self.window(TITLE + " geç", mapped=False)
        answer = {}
        waiter = threading.Thread(target=lambda: answer.update(
            ids=wait_windows(self.display, "geç$", visible=True, timeout=30)))
        waiter.start()
        self.client.map(late)
        waiter.join()
        self.assertEqual(answer["ids"], [late])

    def test_a_wait_that_runs_out_says_what_the_display_held(self):
        shown = self.window(TITLE)
        began = time.monotonic()
        with self.assertRaises(HarnessError) as raised:
            wait_windows(self.display, "^Olmayan$", timeout=0.3)
        self.assertGreaterEqual(time.monotonic() - began, 0.3)
        text = str(raised.exception)
        self.assertIn(f"no window titled like '^Olmayan$' on {self.display.name} within 0.3 s", text)
        self.assertIn(f"{shown:#x} {TITLE!r} pid None viewable", text)


if __name__ == "__main__":
    unittest.main()
