#!/usr/bin/env python3
"""A hostile PostgreSQL server on loopback that ignores LIMIT: every query with rows answers ROWS rows.

Usage: fake_postgres.py ROWS [copy-both|notify|params|params-rows|params-login|huge-row|wide-rows|silent|deaf|clear|md5-clear|md5]
[--folder=DIR] [--address=A]. Prints "port N" once listening, on loopback TCP (or address A) or, with
--folder, on the socket DIR/.s.PGSQL.5432. Refuses TLS, asks for no password (with clear, for the
clear-text one; with md5-clear, for an MD5 answer and the clear-text password at once, in one write;
with md5, for an MD5 answer, then takes it: each password message it gets is printed as "password HEX",
a cancel request as "cancel", and "closed" once such a connection ends), and answers each statement of the extended protocol with one column of ROWS rows (one row
for a count), or with no rows for the empty statement a client pings with. With copy-both, a
statement with rows is answered by the start of a replication stream instead, which then stays silent.
With notify, the answer to a statement with rows comes after 100,000 notifications of 1 kB, unasked.
With params, it comes after 6,400 reports of a new server parameter of 16 kB each; with params-rows,
each of its rows comes after 64 of them; with params-login, the log-in is followed by 32,000 of them
(500 MB) and then silence, never by the word that the server is ready. With huge-row, its
first row holds a cell of 100 MiB, sent in pieces until the client goes. With wide-rows, every
statement with rows (a count too) is answered by ROWS rows of a 1000-byte cell, sent a thousand at a
time.
With silent, a statement is never answered: the server prints "statement" once it has it, and a
cancel request is closed unheeded. With deaf, likewise, but a cancel request's connection is held open
and never answered, until the client closes it.
"""
import socket
import struct
import sys
import threading

from fake_wire import read_exact


def message(kind, payload=b""):
    return kind + struct.pack("!I", len(payload) + 4) + payload


def startup(conn, mode):
    while True:
        head = read_exact(conn, 4)
        if head is None:
            return False
        body = read_exact(conn, struct.unpack("!I", head)[0] - 4)
        if body is None:
            return False
        code = struct.unpack("!I", body[:4])[0]
        if code == 80877102:  # cancel request: ignored
            if mode in ("clear", "md5-clear", "md5"):
                say("cancel")
            while mode == "deaf" and conn.recv(4096):
                pass
            return "cancel"
        if code in (80877103, 80877104):  # TLS or GSS request: refused
            conn.sendall(b"N")
            continue
        break
    if mode in ("clear", "md5-clear", "md5"):
        asks = {"clear": [3], "md5-clear": [5, 3], "md5": [5]}[mode]
        conn.sendall(b"".join(message(b"R", struct.pack("!I", a) + (b"salt" if a == 5 else b"")) for a in asks))
        for _ in asks:
            head = read_exact(conn, 5)
            if head is None or head[:1] != b"p":
                return False
            body = read_exact(conn, struct.unpack("!I", head[1:])[0] - 4)
            if body is None:
                return False
            say("password " + body.hex())
        if mode != "md5":
            return False
    if mode == "params-login":
        conn.sendall(message(b"R", struct.pack("!I", 0)))
        for block in range(500):
            conn.sendall(new_params(block))
        while conn.recv(4096):
            pass
        return False
    out = message(b"R", struct.pack("!I", 0))
    for name, value in ((b"server_version", b"16.0"), (b"client_encoding", b"UTF8"),
                        (b"standard_conforming_strings", b"on"), (b"integer_datetimes", b"on")):
        out += message(b"S", name + b"\0" + value + b"\0")
    out += message(b"K", struct.pack("!II", 1, 2)) + message(b"Z", b"I")
    conn.sendall(out)
    return True


output = threading.Lock()


def say(line):
    with output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def data_row(cell):
    return message(b"D", struct.pack("!HI", 1, len(cell)) + cell)


def rows(cell, count):
    return data_row(cell) * count + message(b"C", b"SELECT %d\0" % count)


def flood(conn):
    note = message(b"A", struct.pack("!I", 1) + b"flood\0" + b"n" * 1000 + b"\0")
    for _ in range(100):
        conn.sendall(note * 1000)


def new_params(block):
    return b"".join(message(b"S", b"p%d_%d\0" % (block, i) + b"v" * 16384 + b"\0") for i in range(64))


def flood_params(conn):
    for block in range(100):
        conn.sendall(new_params(block))


def huge_row(conn):
    size = 100 << 20
    conn.sendall(b"D" + struct.pack("!IHI", 4 + 2 + 4 + size, 1, size))
    piece = b"h" * (1 << 20)
    for _ in range(size >> 20):
        conn.sendall(piece)


def wide_rows(conn, count):
    batch = data_row(b"w" * 1000) * 1000
    sent = 0
    try:
        while sent < count:
            conn.sendall(batch[:len(batch) * min(1000, count - sent) // 1000])
            sent += min(1000, count - sent)
    except OSError:
        return False
    return True


def serve(conn, count, mode):
    started = startup(conn, mode)
    if started is not True:
        return started
    desc = message(b"T", struct.pack("!H", 1) + b"id\0" + struct.pack("!IHIhiH", 0, 0, 25, -1, -1, 0))
    pending = b""
    statement = b""
    streaming = False
    huge = False
    while True:
        head = read_exact(conn, 5)
        if head is None:
            return
        kind = head[:1]
        payload = read_exact(conn, struct.unpack("!I", head[1:])[0] - 4)
        if payload is None:
            return
        if kind == b"X":
            return
        if kind == b"Q":  # simple query: the pool's ping
            conn.sendall(message(b"I") + message(b"Z", b"I"))
        elif kind == b"P":
            statement = payload.split(b"\0")[1]
            pending += message(b"1")
        elif kind == b"B":
            pending += message(b"2")
        elif kind == b"D":
            pending += desc if statement.strip() else message(b"n")
        elif kind == b"E":
            if not statement.strip():
                pending += message(b"I")
            elif b"count(" in statement and mode != "wide-rows":  # a count answers one number
                pending += rows(b"7", 1)
            elif mode in ("huge-row", "wide-rows"):
                huge = True
            elif mode == "params-rows":
                pending += b"".join(new_params(i) + data_row(b'{"id": 7}') for i in range(count))
                pending += message(b"C", b"SELECT %d\0" % count)
            elif mode == "copy-both":
                pending += message(b"W", struct.pack("!bH", 0, 1) + struct.pack("!h", 0))
                streaming = True
            else:  # a row as the client's JSON wrapper gives it
                pending += rows(b'{"id": 7}', count)
        elif kind == b"S":
            if mode in ("silent", "deaf") and statement.strip():
                say("statement")
                continue
            if mode == "notify" and statement.strip():
                flood(conn)
            if mode == "params" and statement.strip() and b"count(" not in statement:
                flood_params(conn)
            if huge and mode == "wide-rows":
                conn.sendall(pending)
                if not wide_rows(conn, count):
                    return
                pending, huge = message(b"C", b"SELECT %d\0" % count), False
            elif huge:
                conn.sendall(pending)
                huge_row(conn)
                pending, huge = message(b"C", b"SELECT 1\0"), False
            conn.sendall(pending if streaming else pending + message(b"Z", b"I"))
            pending = b""


def main():
    folders = [a[len("--folder="):] for a in sys.argv[1:] if a.startswith("--folder=")]
    addresses = [a[len("--address="):] for a in sys.argv[1:] if a.startswith("--address=")]
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    count = int(args[0])
    mode = args[1] if len(args) > 1 else ""
    if folders:
        listener = socket.socket(socket.AF_UNIX)
        # A folder beginning "@" is an abstract name, as libpq reads it.
        path = folders[0] + "/.s.PGSQL.5432"
        listener.bind("\0" + path[1:] if path.startswith("@") else path)
        port = 5432
    else:
        listener = socket.socket()
        listener.bind((addresses[0] if addresses else "127.0.0.1", 0))
        port = listener.getsockname()[1]
    listener.listen(8)
    sys.stdout.write("port %d\n" % port)
    sys.stdout.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_and_close, args=(conn, count, mode), daemon=True).start()


def serve_and_close(conn, count, mode):
    served = None
    try:
        served = serve(conn, count, mode)
    except OSError:
        pass
    if mode in ("clear", "md5-clear", "md5"):
        # A cancel request's connection is closed at once, as a server does; any other once the client
        # has left, whatever else it sends.
        try:
            while served != "cancel" and conn.recv(65536):
                pass
        except OSError:
            pass
        say("closed")
    conn.close()


if __name__ == "__main__":
    main()
