"""QR pictures for the tests, made with the system's libqrencode (the library the build already
installs) and written as grey PNG files: 4 pixels a module, a 4-module white border."""

import ctypes
import struct
import zlib


class _QRcode(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int), ("width", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte))]


def _library():
    lib = ctypes.CDLL("libqrencode.so.4")
    lib.QRcode_encodeString8bit.restype = ctypes.POINTER(_QRcode)
    lib.QRcode_encodeString8bit.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.QRcode_free.argtypes = [ctypes.POINTER(_QRcode)]
    return lib


def modules(text: str) -> list:
    """The code's modules, rows of booleans (True: dark)."""
    lib = _library()
    code = lib.QRcode_encodeString8bit(text.encode(), 0, 1)  # any version, level M
    if not code:
        raise RuntimeError("libqrencode made no code")
    try:
        w = code.contents.width
        data = code.contents.data
        return [[bool(data[y * w + x] & 1) for x in range(w)] for y in range(w)]
    finally:
        lib.QRcode_free(code)


def png(rows: list, scale: int = 4, border: int = 4) -> bytes:
    """Grey 8-bit PNG of a square of modules."""
    w = len(rows[0]) if rows else 0
    size = (w + 2 * border) * scale
    lines = []
    for y in range(size):
        my = y // scale - border
        line = bytearray(b"\x00")  # filter: none
        for x in range(size):
            mx = x // scale - border
            dark = 0 <= my < w and 0 <= mx < w and rows[my][mx]
            line.append(0 if dark else 255)
        lines.append(bytes(line))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(lines))) + chunk(b"IEND", b"")


def qr_png(text: str) -> bytes:
    return png(modules(text))


def blank_png(size: int = 16) -> bytes:
    """A white picture: no code in it."""
    return png([[False] * size for _ in range(size)], border=0)
