"""What an X display shows from outside, for checks on the side being driven: the keys held down
(XQueryKeymap), the pointer's position, and a client that holds the keyboard and pointer grabbed.
xdotool drives the display (its events come from the XTEST devices, as a user's would from a keyboard)."""

import ctypes
import subprocess
import time

from .errors import HarnessError, Unavailable
from .x11_windows import find_windows

_PATH = {"PATH": "/usr/bin:/bin"}


def _libx11():
    try:
        lib = ctypes.CDLL("libX11.so.6")
    except OSError as e:
        raise Unavailable(f"libX11 cannot be loaded ({e})")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
    lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XKeysymToKeycode.restype = ctypes.c_ubyte
    lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    lib.XStringToKeysym.restype = ctypes.c_ulong
    return lib


class XView:
    """One connection to a display, owned by the test and closed with `close()`."""

    def __init__(self, name: str):
        self._x = _libx11()
        self._d = self._x.XOpenDisplay(name.encode())
        if not self._d:
            raise HarnessError(f"cannot open display {name}")
        self.name = name

    def close(self) -> None:
        if self._d:
            self._x.XCloseDisplay(self._d)
            self._d = None

    def keys_down(self) -> set:
        """The keycodes the server holds down now."""
        bits = (ctypes.c_char * 32)()
        self._x.XQueryKeymap(self._d, bits)
        raw = bytes(bits)
        return {i * 8 + b for i in range(32) for b in range(8) if raw[i] >> b & 1}

    def keycode(self, keysym_name: str) -> int:
        return self._x.XKeysymToKeycode(self._d, self._x.XStringToKeysym(keysym_name.encode()))


def xdotool(display, *args, timeout: float = 30) -> str:
    """Runs xdotool against `display` (a velorn_e2e Display) and gives its output."""
    done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout,
                          env={**display.client_env(), **_PATH})
    if done.returncode != 0:
        raise HarnessError(f"xdotool {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def pointer(display) -> tuple:
    """The pointer's root position on `display`."""
    fields = dict(item.split(":", 1) for item in xdotool(display, "getmouselocation").split())
    return int(fields["x"]), int(fields["y"])


def wait_pointer(display, match, timeout: float = 10) -> tuple:
    """The pointer's position once `match(x, y)` holds for it."""
    deadline = time.monotonic() + timeout
    while True:
        at = pointer(display)
        if match(*at):
            return at
        if time.monotonic() > deadline:
            raise HarnessError(f"pointer on {display.name} stayed at {at}")
        time.sleep(0.02)


class GrabHolder:
    """Another X client that holds the keyboard and pointer grabbed until `release()`; xdotool's
    `behave_screen_edge` cannot grab, so a small Python client over ctypes does."""

    def __init__(self, display):
        self._x = _libx11()
        x = self._x
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_ulong]
        x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int,
                                   ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XUngrabKeyboard.argtypes = x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._d = x.XOpenDisplay(display.name.encode())
        if not self._d:
            raise HarnessError(f"cannot open display {display.name}")
        root = x.XDefaultRootWindow(self._d)
        grab_async = 1
        keyboard = x.XGrabKeyboard(self._d, root, 0, grab_async, grab_async, 0)
        pointer_grab = x.XGrabPointer(self._d, root, 0, 0, grab_async, grab_async, 0, 0, 0)
        x.XSync(self._d, 0)
        if keyboard != 0 or pointer_grab != 0:
            self.release()
            raise HarnessError(f"the grabs were refused ({keyboard}, {pointer_grab})")

    def release(self) -> None:
        """Lets go of both grabs, done once the server has handled it (a close alone is handled
        whenever the server reads it)."""
        if self._d:
            self._x.XUngrabKeyboard(self._d, 0)
            self._x.XUngrabPointer(self._d, 0)
            self._x.XSync(self._d, 0)
            self._x.XCloseDisplay(self._d)
            self._d = None


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(display, title: str) -> int:
    """Asks the windows titled `title` to close as a window manager's close button does (a
    WM_DELETE_WINDOW message); answers how many were asked."""
    ids = find_windows(display, f"^{title}$")
    x = _libx11()
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.name.encode())
    if not d:
        raise HarnessError(f"cannot open display {display.name}")
    try:
        protocols = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        for window in ids:
            event = _Event()
            event.client.type = 33  # ClientMessage
            event.client.window = window
            event.client.message_type = protocols
            event.client.format = 32
            event.client.data[0] = delete
            event.client.data[1] = 0  # CurrentTime
            x.XSendEvent(d, window, 0, 0, ctypes.byref(event))
        x.XFlush(d)
    finally:
        x.XCloseDisplay(d)
    return len(ids)


class _Cookie(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("extension", ctypes.c_int), ("evtype", ctypes.c_int),
                ("cookie", ctypes.c_uint), ("data", ctypes.c_void_p)]


class _CookieEvent(ctypes.Union):
    _fields_ = [("cookie", _Cookie), ("pad", ctypes.c_long * 24)]


class _RawEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("extension", ctypes.c_int), ("evtype", ctypes.c_int),
                ("time", ctypes.c_ulong), ("deviceid", ctypes.c_int), ("sourceid", ctypes.c_int),
                ("detail", ctypes.c_int), ("flags", ctypes.c_int)]


class _EventMask(ctypes.Structure):
    _fields_ = [("deviceid", ctypes.c_int), ("mask_len", ctypes.c_int), ("mask", ctypes.POINTER(ctypes.c_ubyte))]


class RawPresses:
    """The key and button presses of a whole display as they happen (XInput 2 raw events, whoever
    sends them), read in order: `next()` gives ("key", keycode) or ("button", X button)."""

    _KEY_PRESS, _BUTTON_PRESS = 13, 15  # XI_RawKeyPress, XI_RawButtonPress

    def __init__(self, name: str):
        self._x = x = _libx11()
        try:
            self._xi = xi = ctypes.CDLL("libXi.so.6")
        except OSError as e:
            raise Unavailable(f"libXi cannot be loaded ({e})")
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_int)] * 3
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_CookieEvent)]
        x.XGetEventData.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Cookie)]
        x.XFreeEventData.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Cookie)]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        xi.XISelectEvents.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_EventMask), ctypes.c_int]
        self._d = x.XOpenDisplay(name.encode())
        if not self._d:
            raise HarnessError(f"cannot open display {name}")
        opcode, event, error = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        if not x.XQueryExtension(self._d, b"XInputExtension", ctypes.byref(opcode), ctypes.byref(event),
                                 ctypes.byref(error)):
            self.close()
            raise Unavailable(f"no XInput on {name}")
        self._opcode = opcode.value
        bits = (ctypes.c_ubyte * 4)()
        for kind in (self._KEY_PRESS, self._BUTTON_PRESS):
            bits[kind >> 3] |= 1 << (kind & 7)
        mask = _EventMask(1, 4, bits)  # XIAllMasterDevices
        xi.XISelectEvents(self._d, x.XDefaultRootWindow(self._d), ctypes.byref(mask), 1)
        x.XSync(self._d, 0)

    def close(self) -> None:
        if self._d:
            self._x.XCloseDisplay(self._d)
            self._d = None

    def next(self, timeout: float = 10):
        """The next press, or None when none comes within `timeout` seconds."""
        import select
        deadline = time.monotonic() + timeout
        ev = _CookieEvent()
        while True:
            while self._x.XPending(self._d):
                self._x.XNextEvent(self._d, ctypes.byref(ev))
                c = ev.cookie
                if c.type != 35 or c.extension != self._opcode:  # GenericEvent
                    continue
                if not self._x.XGetEventData(self._d, ctypes.byref(ev.cookie)):
                    continue
                raw = ctypes.cast(ev.cookie.data, ctypes.POINTER(_RawEvent)).contents
                got = ("key" if raw.evtype == self._KEY_PRESS else "button", raw.detail)
                self._x.XFreeEventData(self._d, ctypes.byref(ev.cookie))
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self._x.XConnectionNumber(self._d)], [], [], left)
