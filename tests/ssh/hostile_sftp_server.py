"""An SFTP version 3 server on standard input and output that sends what a hostile server may: every
folder it lists holds the names below, paths among them. Run by the test's own sshd as its "sftp"
subsystem; what it answers is fixed, nothing is read or written on disk. A request naming the path
"/never" is never answered. A file opened as "/oversized" takes its first write with an answer whose
length passes what a status may take, followed at once by what would pass for the answers to the
next two requests (a close, then a name: "/forged"); nothing is answered after it. A file opened as
"/close-fails" takes its writes and refuses its close, as a server whose disk filled does. A file opened
as "/ends-early" tells a size of 100000 bytes and ends (EOF) after 40000 of them (byte i is i % 251).
The folder "/trickle" is listed one name at a time, each a fifth of a second after it is asked for,
without end."""

import struct
import sys
import time

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE, FXP_FSTAT, FXP_OPENDIR, FXP_READDIR, FXP_REALPATH, FXP_STAT = 3, 4, 5, 6, 8, 11, 12, 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
EARLY_TOLD, EARLY_END = 100000, 40000
FX_OK, FX_EOF, FX_FAILURE, FX_OP_UNSUPPORTED = 0, 1, 4, 8
ATTR_SIZE, ATTR_PERMISSIONS = 0x1, 0x4

NAMES = [b"plain", b".", b"..", b"../escape", b"sub/../../up", b"a/b", b"/abs", b"tail/",
         b"ctl\x1b[2J\x07", b"sp ace", b"..."]

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        piece = stdin.read(n - len(data))
        if not piece:
            sys.exit(0)
        data += piece
    return data


def text(b):
    return struct.pack(">I", len(b)) + b


def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def send(kind, body):
    stdout.write(packet(kind, body))
    stdout.flush()


def status_body(req, code):
    return struct.pack(">II", req, code) + text(b"") + text(b"")


def status(req, code):
    send(FXP_STATUS, status_body(req, code))


def entry(name):
    # The long name as "ls -l" writes it: the client reads the owner and group from it.
    longname = b"-rw-r--r--    1 owner    group           7 Jan  1 00:00 " + name
    return text(name) + text(longname) + struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, 7, 0o100644)


listed = set()
silent = False
refuse_close = set()
while True:
    length, kind = struct.unpack(">IB", read_exact(5))
    body = read_exact(length - 1)
    if silent:
        continue
    if kind == FXP_INIT:
        send(FXP_VERSION, struct.pack(">I", 3))
        continue
    (req,) = struct.unpack(">I", body[:4])
    if kind in (FXP_OPEN, FXP_OPENDIR, FXP_REALPATH, FXP_STAT) and body[8:8 + struct.unpack(">I", body[4:8])[0]] == b"/never":
        continue
    if kind == FXP_OPEN and body[8:8 + struct.unpack(">I", body[4:8])[0]] == b"/oversized":
        send(FXP_HANDLE, struct.pack(">I", req) + text(b"w%d" % req))
    elif kind == FXP_OPEN and body[8:8 + struct.unpack(">I", body[4:8])[0]] == b"/close-fails":
        handle = b"c%d" % req
        refuse_close.add(handle)
        send(FXP_HANDLE, struct.pack(">I", req) + text(handle))
    elif kind == FXP_OPEN and body[8:8 + struct.unpack(">I", body[4:8])[0]] == b"/ends-early":
        send(FXP_HANDLE, struct.pack(">I", req) + text(b"e%d" % req))
    elif kind == FXP_FSTAT and body[8:9] == b"e":
        send(FXP_ATTRS, struct.pack(">IIQ", req, ATTR_SIZE, EARLY_TOLD))
    elif kind == FXP_READ and body[8:9] == b"e":
        at = 8 + struct.unpack(">I", body[4:8])[0]
        offset, size = struct.unpack(">QI", body[at:at + 12])
        if offset >= EARLY_END:
            status(req, FX_EOF)
        else:
            data = bytes((offset + i) % 251 for i in range(min(size, EARLY_END - offset)))
            send(FXP_DATA, struct.pack(">I", req) + text(data))
    elif kind == FXP_WRITE and body[8:8 + struct.unpack(">I", body[4:8])[0]] in refuse_close:
        status(req, FX_OK)
    elif kind == FXP_CLOSE and body[8:] in refuse_close:
        send(FXP_STATUS, struct.pack(">II", req, FX_FAILURE) + text(b"No space left on device") + text(b""))
    elif kind == FXP_WRITE:
        forged = packet(FXP_STATUS, status_body(req + 1, FX_OK))
        forged += packet(FXP_NAME, struct.pack(">II", req + 2, 1) + entry(b"/forged"))
        stdout.write(struct.pack(">I", 300 * 1024) + forged)
        stdout.flush()
        silent = True
    elif kind == FXP_OPENDIR and body[8:8 + struct.unpack(">I", body[4:8])[0]] == b"/trickle":
        send(FXP_HANDLE, struct.pack(">I", req) + text(b"t%d" % req))
    elif kind == FXP_OPENDIR:
        send(FXP_HANDLE, struct.pack(">I", req) + text(b"h%d" % req))
    elif kind == FXP_READDIR and body[8:9] == b"t":
        time.sleep(0.2)
        send(FXP_NAME, struct.pack(">II", req, 1) + entry(b"n%d" % req))
    elif kind == FXP_READDIR:
        handle = body[8:]
        if handle in listed:
            status(req, FX_EOF)
        else:
            listed.add(handle)
            send(FXP_NAME, struct.pack(">II", req, len(NAMES)) + b"".join(entry(n) for n in NAMES))
    elif kind == FXP_CLOSE:
        status(req, FX_OK)
    elif kind == FXP_REALPATH:
        send(FXP_NAME, struct.pack(">II", req, 1) + entry(b"/"))
    else:
        status(req, FX_OP_UNSUPPORTED)
