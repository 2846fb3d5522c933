"""A clock on an X display, for latencies measured glass to glass: a borderless window at (x, y) of
BAR_BITS bars BAR_W wide and BAR_H high showing the wall clock's milliseconds modulo 2^BAR_BITS (white bar:
a set bit, lowest bit first), drawn again as fast as the server takes it. The value a copy of the
picture shows is the time it was drawn on the sender's screen, so a viewer that reads it back (and the
same machine's clock) has the latency from glass to glass.

    /usr/bin/python3 clock_painter.py DISPLAY X Y BAR_W BAR_H BAR_BITS
"""

import ctypes
import sys
import time

CW_OVERRIDE_REDIRECT = 1 << 9


class SetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


def main() -> int:
    name = sys.argv[1]
    x, y, bar_w, bar_h, bits = (int(a) for a in sys.argv[2:7])
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    x11.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                            ctypes.POINTER(SetWindowAttributes)]
    x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCreateGC.restype = ctypes.c_void_p
    x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    display = x11.XOpenDisplay(name.encode())
    if not display:
        print(f"clock_painter: cannot open {name}", file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(display)
    window = x11.XCreateSimpleWindow(display, root, x, y, bar_w * bits, bar_h, 0, 0, 0)
    attributes = SetWindowAttributes(override_redirect=1)
    x11.XChangeWindowAttributes(display, window, CW_OVERRIDE_REDIRECT, ctypes.byref(attributes))
    x11.XMapRaised(display, window)
    gc = x11.XCreateGC(display, window, 0, None)
    shown = None
    raised = 0.0
    while True:
        # Kept on top: a painter mapped after it (without a window manager the last one is on top).
        if time.monotonic() - raised > 0.2:
            x11.XRaiseWindow(display, window)
            raised = time.monotonic()
        value = int(time.time() * 1000) & ((1 << bits) - 1)
        if value != shown:
            for bit in range(bits):
                x11.XSetForeground(display, gc, 0xFFFFFF if value >> bit & 1 else 0)
                x11.XFillRectangle(display, window, gc, bit * bar_w, 0, bar_w, bar_h)
            shown = value
        # A round trip: the server has drawn it before the clock is read again.
        x11.XSync(display, 0)
        time.sleep(0.0005)


if __name__ == "__main__":
    sys.exit(main())
