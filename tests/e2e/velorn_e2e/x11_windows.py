"""The windows an X display holds, found by title, owner and mapping, and waited for on the display's own
events.

xdotool's `search` (Debian's 3.20160805) walks the window tree under Xlib's default error handler: a
window of any client that is destroyed between the walk's listing and its reading of that window's
title ends the program with BadWindow and status 1, the status of "nothing found". On a display where
WebKit's processes come and go that happens now and then. This walk takes a window that went away for
a window that is not there, and fails on any other error."""

import ctypes
import re
import select
import threading
import time

from .errors import HarnessError, Unavailable

_BAD_WINDOW = 3           # X protocol error codes
_BAD_DRAWABLE = 9
_X_GET_GEOMETRY = 14      # request code
_IS_VIEWABLE = 2          # map_state
_ANY_PROPERTY_TYPE = 0
_SUBSTRUCTURE_NOTIFY = 1 << 19
_PROPERTY_CHANGE = 1 << 22


class _ErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_HANDLER_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_ErrorEvent))
_lock = threading.Lock()
_lib = None
_handler = None          # kept alive as long as Xlib may call it
_previous = None         # the handler before ours, for every other connection of this process
_errors = {}             # connection -> the errors other than a window gone it received


def _window_gone(e) -> bool:
    """An error that says only that the window went away: BadWindow, or BadDrawable for the geometry
    that XGetWindowAttributes asks for after the attributes (a window destroyed between the two)."""
    return e.error_code == _BAD_WINDOW or (e.error_code == _BAD_DRAWABLE and e.request_code == _X_GET_GEOMETRY)


def _on_error(display, event):
    errors = _errors.get(display)
    if errors is None:
        return _previous(display, event) if _previous else 0
    e = event.contents
    if not _window_gone(e):
        errors.append((e.error_code, e.request_code, e.resourceid))
    return 0


def _x():
    """libX11 with this module's error handler installed once for the process."""
    global _lib, _handler, _previous
    with _lock:
        if _lib is not None:
            return _lib
        try:
            lib = ctypes.CDLL("libX11.so.6")
        except OSError as e:
            raise Unavailable(f"libX11 cannot be loaded ({e})")
        c = ctypes
        lib.XOpenDisplay.restype = c.c_void_p
        lib.XOpenDisplay.argtypes = [c.c_char_p]
        lib.XCloseDisplay.argtypes = [c.c_void_p]
        lib.XDefaultRootWindow.argtypes = [c.c_void_p]
        lib.XDefaultRootWindow.restype = c.c_ulong
        lib.XConnectionNumber.argtypes = [c.c_void_p]
        lib.XInternAtom.argtypes = [c.c_void_p, c.c_char_p, c.c_int]
        lib.XInternAtom.restype = c.c_ulong
        lib.XQueryTree.argtypes = [c.c_void_p, c.c_ulong, c.POINTER(c.c_ulong), c.POINTER(c.c_ulong),
                                   c.POINTER(c.POINTER(c.c_ulong)), c.POINTER(c.c_uint)]
        lib.XGetWindowProperty.argtypes = [c.c_void_p, c.c_ulong, c.c_ulong, c.c_long, c.c_long, c.c_int,
                                           c.c_ulong, c.POINTER(c.c_ulong), c.POINTER(c.c_int),
                                           c.POINTER(c.c_ulong), c.POINTER(c.c_ulong),
                                           c.POINTER(c.c_void_p)]
        lib.XGetWindowAttributes.argtypes = [c.c_void_p, c.c_ulong, c.POINTER(_WindowAttributes)]
        lib.XSelectInput.argtypes = [c.c_void_p, c.c_ulong, c.c_long]
        lib.XFree.argtypes = [c.c_void_p]
        lib.XSync.argtypes = [c.c_void_p, c.c_int]
        lib.XPending.argtypes = [c.c_void_p]
        lib.XNextEvent.argtypes = [c.c_void_p, c.c_void_p]
        lib.XSetErrorHandler.argtypes = [_HANDLER_TYPE]
        lib.XSetErrorHandler.restype = c.c_void_p
        _handler = _HANDLER_TYPE(_on_error)
        before = lib.XSetErrorHandler(_handler)
        _previous = _HANDLER_TYPE(before) if before else None
        _lib = lib
        return lib


class Window:
    def __init__(self, wid: int, title, pid, viewable: bool):
        self.id, self.title, self.pid, self.viewable = wid, title, pid, viewable

    def __repr__(self):
        return f"{self.id:#x} {self.title!r} pid {self.pid} {'viewable' if self.viewable else 'not viewable'}"


class WindowTree:
    """One connection to a display that lists its windows; `watch` also asks for the events that tell
    of a window created, mapped, unmapped or destroyed, or of a property set. Closed with `close()`."""

    def __init__(self, display, watch: bool = False):
        self._x = _x()
        self._d = self._x.XOpenDisplay(display.name.encode())
        if not self._d:
            raise HarnessError(f"cannot open display {display.name}")
        _errors[self._d] = []
        self.name = display.name
        self._watch = watch
        self._root = self._x.XDefaultRootWindow(self._d)
        atom = lambda n: self._x.XInternAtom(self._d, n, 0)
        self._net_name, self._name, self._pid = atom(b"_NET_WM_NAME"), atom(b"WM_NAME"), atom(b"_NET_WM_PID")
        self._utf8 = atom(b"UTF8_STRING")

    def close(self) -> None:
        if self._d:
            self._x.XCloseDisplay(self._d)
            _errors.pop(self._d, None)
            self._d = None

    def _checked(self) -> None:
        """Raises for an error other than a window gone, received up to now."""
        self._x.XSync(self._d, 0)
        errors = _errors[self._d]
        if errors:
            found = list(errors)
            errors.clear()
            raise HarnessError(f"X errors on {self.name} (code, request, resource): {found}")

    def _property(self, window: int, atom: int):
        """(type, format, bytes) of a property, or None when the window has none or is gone."""
        c = ctypes
        kind, fmt, count, after, data = c.c_ulong(), c.c_int(), c.c_ulong(), c.c_ulong(), c.c_void_p()
        status = self._x.XGetWindowProperty(self._d, window, atom, 0, 1 << 16, 0, _ANY_PROPERTY_TYPE,
                                            c.byref(kind), c.byref(fmt), c.byref(count), c.byref(after),
                                            c.byref(data))
        if status != 0 or not data.value:
            return None
        try:
            size = count.value * {8: 1, 16: c.sizeof(c.c_short), 32: c.sizeof(c.c_long)}.get(fmt.value, 0)
            return kind.value, fmt.value, c.string_at(data.value, size)
        finally:
            self._x.XFree(data)

    def _title(self, window: int):
        net = self._property(window, self._net_name)
        if net and net[1] == 8:
            return net[2].decode("utf-8", "replace")
        plain = self._property(window, self._name)
        if plain and plain[1] == 8:
            return plain[2].decode("utf-8" if plain[0] == self._utf8 else "latin-1", "replace")
        return None

    def _owner(self, window: int):
        pid = self._property(window, self._pid)
        if pid and pid[1] == 32 and pid[2]:
            return int.from_bytes(pid[2][:ctypes.sizeof(ctypes.c_long)], "little")
        return None

    def _children(self, window: int) -> list:
        c = ctypes
        root, parent, children, count = c.c_ulong(), c.c_ulong(), c.POINTER(c.c_ulong)(), c.c_uint()
        if not self._x.XQueryTree(self._d, window, c.byref(root), c.byref(parent), c.byref(children),
                                  c.byref(count)):
            return []
        try:
            return [children[i] for i in range(count.value)]
        finally:
            if children:
                self._x.XFree(children)

    def windows(self) -> list:
        """Every window under the root, each read once, parents before their children and siblings
        bottom first; a window that goes away meanwhile is left out. With `watch`, every window is watched before it is read, so a
        change after its reading comes as an event."""
        found, pending = [], [self._root]
        while pending:
            window = pending.pop(0)
            if self._watch:
                self._x.XSelectInput(self._d, window, _SUBSTRUCTURE_NOTIFY | _PROPERTY_CHANGE)
            if window != self._root:
                attrs = _WindowAttributes()
                if not self._x.XGetWindowAttributes(self._d, window, ctypes.byref(attrs)):
                    continue  # gone
                found.append(Window(window, self._title(window), self._owner(window),
                                    attrs.map_state == _IS_VIEWABLE))
            pending.extend(self._children(window))
        self._checked()
        return found

    def wait_change(self, timeout: float) -> bool:
        """Waits up to `timeout` seconds for an event of the windows watched and drops what came; tells
        whether anything did."""
        if not self._x.XPending(self._d):
            select.select([self._x.XConnectionNumber(self._d)], [], [], max(timeout, 0))
        came = False
        event = (ctypes.c_long * 24)()
        while self._x.XPending(self._d):
            self._x.XNextEvent(self._d, event)
            came = True
        return came


def _matcher(name, pid, visible):
    pattern = re.compile(name, re.IGNORECASE) if name is not None else None

    def match(w: Window) -> bool:
        return ((pattern is None or (w.title is not None and pattern.search(w.title) is not None))
                and (pid is None or w.pid == pid) and (not visible or w.viewable))
    return match


def _criteria(name, pid, visible) -> str:
    said = ([f"titled like {name!r}"] if name is not None else []) + ([f"of pid {pid}"] if pid is not None else [])
    return ("viewable " if visible else "") + "window " + " ".join(said)


def find_windows(display, name: str = None, pid: int = None, visible: bool = False) -> list:
    """The ids of the windows on `display` meeting every criterion given: `name` a regular expression
    found in the title (case ignored, as xdotool's --name), `pid` the owner's _NET_WM_PID, `visible`
    mapped with every ancestor (xdotool's --onlyvisible)."""
    tree = WindowTree(display)
    try:
        match = _matcher(name, pid, visible)
        return [w.id for w in tree.windows() if match(w)]
    finally:
        tree.close()


def wait_windows(display, name: str = None, pid: int = None, visible: bool = False, timeout: float = 30) -> list:
    """find_windows once it finds any, waking on the display's events (a window created, mapped or
    destroyed, a title set); raises HarnessError with the display's titled windows when none is there
    within `timeout` seconds."""
    tree = WindowTree(display, watch=True)
    try:
        match = _matcher(name, pid, visible)
        deadline = time.monotonic() + timeout
        while True:
            windows = tree.windows()
            ids = [w.id for w in windows if match(w)]
            if ids:
                return ids
            left = deadline - time.monotonic()
            if left <= 0:
                titled = [w for w in windows if w.title]
                raise HarnessError(f"no {_criteria(name, pid, visible)} on {display.name} within {timeout} s; "
                                   f"its titled windows: {titled or 'none'}")
            tree.wait_change(left)  # at the deadline without an event, the last look above is taken again
    finally:
        tree.close()
