"""One probe for keyboard-and-mouse sharing between two X displays, whichever program carries the input:
it injects on display A with XTest (as a mouse and keyboard of A would) and watches display B until the
effect shows (the pointer moved, the key down), timing each in milliseconds. Used for ours and for the
reference tool alike, so both are timed the same way.

Between two looks at B it sleeps until B shows input (an XInput 2 raw key or motion event of any of
its devices, on a connection of its own), so the probe neither holds a processor nor keeps B's server
busy while the program under test works; a look is made at least every 5 ms all the same."""

import ctypes
import select
import time

from velorn_e2e.sched_slice import short_slice  # the e2e harness: the caller puts tests/e2e on the path

XI_RAW = (13, 14, 17)  # XI_RawKeyPress, XI_RawKeyRelease, XI_RawMotion
LOOK_EVERY = 0.005


class XIEventMask(ctypes.Structure):
    _fields_ = [("deviceid", ctypes.c_int), ("mask_len", ctypes.c_int), ("mask", ctypes.POINTER(ctypes.c_ubyte))]


class RawWatch:
    """The raw key and motion events of one display's devices, read only to learn that input came."""

    def __init__(self, x, name: str):
        self._x = x
        xi = ctypes.CDLL("libXi.so.6")
        xi.XIQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        xi.XISelectEvents.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XIEventMask), ctypes.c_int]
        x.XQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_int)] * 3
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.d = x.XOpenDisplay(name.encode())
        if not self.d:
            raise RuntimeError(f"cannot open {name}")
        op, ev, err = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        major, minor = ctypes.c_int(2), ctypes.c_int(2)
        if not x.XQueryExtension(self.d, b"XInputExtension", op, ev, err) or xi.XIQueryVersion(self.d, major, minor):
            raise RuntimeError(f"no XInput 2 on {name}")
        self._bits = (ctypes.c_ubyte * 4)()
        for t in XI_RAW:
            self._bits[t >> 3] |= 1 << (t & 7)
        mask = XIEventMask(1, len(self._bits), ctypes.cast(self._bits, ctypes.POINTER(ctypes.c_ubyte)))  # master devices
        xi.XISelectEvents(self.d, x.XDefaultRootWindow(self.d), ctypes.byref(mask), 1)
        x.XSync(self.d, 0)
        self._fd = x.XConnectionNumber(self.d)
        self._event = (ctypes.c_long * 24)()  # an XEvent

    def drain(self) -> None:
        while self._x.XPending(self.d):
            self._x.XNextEvent(self.d, self._event)

    def wait(self, seconds: float) -> None:
        """Until input shows on the display or `seconds` pass."""
        if seconds > 0:
            select.select([self._fd], [], [], seconds)
        self.drain()

    def close(self) -> None:
        if self.d:
            self._x.XCloseDisplay(self.d)
        self.d = None


class XProbe:
    def __init__(self, display_a: str, display_b: str):
        # The thread that looks at B wakes at once when B shows input, whichever program carries it.
        short_slice()
        self._x = ctypes.CDLL("libX11.so.6")
        self._t = ctypes.CDLL("libXtst.so.6")
        x, t = self._x, self._t
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
        u = ctypes.POINTER(ctypes.c_ulong)
        i = ctypes.POINTER(ctypes.c_int)
        x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, u, u, i, i, i, i, ctypes.POINTER(ctypes.c_uint)]
        t.XTestFakeRelativeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.a = x.XOpenDisplay(display_a.encode())
        self.b = x.XOpenDisplay(display_b.encode())
        if not self.a or not self.b:
            raise RuntimeError("cannot open the displays")
        self.watch_b = RawWatch(x, display_b)

    def close(self) -> None:
        self.watch_b.close()
        for d in (self.a, self.b):
            if d:
                self._x.XCloseDisplay(d)
        self.a = self.b = None

    def pointer(self, d) -> tuple:
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        self._x.XQueryPointer(d, self._x.XDefaultRootWindow(d), ctypes.byref(root), ctypes.byref(child),
                              ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy),
                              ctypes.byref(mask))
        return rx.value, ry.value

    def warp(self, d, x: int, y: int) -> None:
        self._x.XWarpPointer(d, 0, self._x.XDefaultRootWindow(d), 0, 0, 0, 0, x, y)
        self._x.XSync(d, 0)

    def key_down_on_b(self, keycode: int) -> bool:
        bits = (ctypes.c_char * 32)()
        self._x.XQueryKeymap(self.b, bits)
        return bool(bytes(bits)[keycode // 8] >> (keycode % 8) & 1)

    def move_a(self, dx: int, dy: int) -> None:
        self._t.XTestFakeRelativeMotionEvent(self.a, dx, dy, 0)
        self._x.XFlush(self.a)

    def key_a(self, keycode: int, down: bool) -> None:
        self._t.XTestFakeKeyEvent(self.a, keycode, 1 if down else 0, 0)
        self._x.XFlush(self.a)

    def until(self, done, timeout: float = 5.0, watch: "RawWatch | None" = None):
        """Milliseconds until `done()` holds, asking the server again whenever `watch` shows input (or
        at once without one); None past `timeout`."""
        start = time.perf_counter()
        while not done():
            left = timeout - (time.perf_counter() - start)
            if left <= 0:
                return None
            if watch:
                watch.wait(min(left, LOOK_EVERY))
        return (time.perf_counter() - start) * 1000

    # --- the four measures ------------------------------------------------------------------------
    def cross(self, width: int, y: int = 500, push: int = 60) -> "float | None":
        """A's pointer near its right edge, B's in its middle; then a push past A's edge: the time to the
        first motion of B's pointer."""
        before = self.pointer(self.b)
        self.watch_b.drain()
        start = time.perf_counter()
        self.move_a(push, 0)
        pushed = start
        while self.pointer(self.b) == before:
            now = time.perf_counter()
            if now - start > 5:
                return None
            # A push that met the edge's delay or a second-push rule is pushed again, as a hand would.
            if now - pushed > 0.05:
                self.move_a(push, 0)
                pushed = now
            self.watch_b.wait(LOOK_EVERY)
        return (time.perf_counter() - start) * 1000

    def motion(self, dx: int = 7) -> "float | None":
        before = self.pointer(self.b)
        self.watch_b.drain()
        start = time.perf_counter()
        self.move_a(dx, 0)
        got = self.until(lambda: self.pointer(self.b) != before, watch=self.watch_b)
        return None if got is None else (time.perf_counter() - start) * 1000

    def stream(self, moves: int = 50, dx: int = 3, spacing_s: float = 0.002) -> "float | None":
        """A steady stream of motions on A (`moves` of `dx`, one every `spacing_s`, as a mouse reports
        while a hand moves it): the milliseconds from the last one to B's pointer having moved by all of
        them."""
        x0, y0 = self.pointer(self.b)
        self.watch_b.drain()
        at = time.perf_counter()
        for _ in range(moves):
            while time.perf_counter() < at:
                pass
            self.move_a(dx, 0)
            at += spacing_s
        last = time.perf_counter()
        got = self.until(lambda: self.pointer(self.b)[0] >= x0 + moves * dx, watch=self.watch_b)
        return None if got is None else (time.perf_counter() - last) * 1000

    def key(self, keycode: int = 38) -> "float | None":
        self.watch_b.drain()
        start = time.perf_counter()
        self.key_a(keycode, True)
        got = self.until(lambda: self.key_down_on_b(keycode), watch=self.watch_b)
        down = None if got is None else (time.perf_counter() - start) * 1000
        self.key_a(keycode, False)
        self.until(lambda: not self.key_down_on_b(keycode), watch=self.watch_b)
        return down


def percentile(samples: list, p: float) -> float:
    ordered = sorted(samples)
    k = max(0, min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1)))))
    return ordered[k]
