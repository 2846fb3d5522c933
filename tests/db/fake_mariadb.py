#!/usr/bin/env python3
"""A hostile MariaDB server on loopback: it offers no TLS and asks for the clear-text log-in.

Prints "port N" once listening, then for each connection one line per thing the client sent:
"response user=U auth=HEX" for the handshake response, "secret HEX" for any later packet (the
clear-text password, when the client hands it over), and "closed" when the client has gone.

Usage: fake_mariadb.py [deaf|huge-row] [--address=A] (A: the address to listen on, else 127.0.0.1). With deaf, the first connection is logged in at once and its
commands are never answered (the first prints "statement"); every later one (a cancel's) is held open
and never greeted, until the client closes it. With huge-row, every connection is logged in at once,
and each prepared statement answers one row of one cell of 100 MiB (a count, "7"); other commands
answer OK.
"""
import socket
import struct
import sys
import threading

from fake_wire import read_exact

CAPS = (0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x200000)
SCRAMBLE = b"abcdefghijklmnopqrst"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq & 0xFF]) + payload


def read_packet(conn):
    head = read_exact(conn, 4)
    if head is None:
        return None, None
    length = head[0] | (head[1] << 8) | (head[2] << 16)
    body = read_exact(conn, length)
    return head[3], body


def greeting():
    p = bytes([10]) + b"5.5.5-10.11.0-fake\0" + struct.pack("<I", 7)
    p += SCRAMBLE[:8] + b"\0"
    p += struct.pack("<H", CAPS & 0xFFFF) + bytes([45]) + struct.pack("<H", 2) + struct.pack("<H", CAPS >> 16)
    p += bytes([len(SCRAMBLE) + 1]) + b"\0" * 10
    p += SCRAMBLE[8:] + b"\0"
    p += b"mysql_clear_password\0"
    return packet(0, p)


def handshake_response(body):
    # flags(4) max packet(4) charset(1) filler(23), user NUL-terminated, auth data (length-encoded)
    rest = body[32:]
    user, _, rest = rest.partition(b"\0")
    auth = b""
    if rest:
        n = rest[0]
        auth = rest[1:1 + n] if n < 0xFB else rest[3:3 + (rest[1] | rest[2] << 8)]
    return user, auth


def rsa_key():
    from cryptography.hazmat.primitives.asymmetric import rsa
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def rsa_answer(key, body):
    """What an RSA-encrypted password packet holds: the password (NUL-ended) XOR the scramble."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    for pad in (padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None),
                padding.PKCS1v15()):
        try:
            plain = key.decrypt(body, pad)
            return bytes(b ^ SCRAMBLE[i % len(SCRAMBLE)] for i, b in enumerate(plain))
        except ValueError:
            continue
    return None


def public_pem(key):
    from cryptography.hazmat.primitives import serialization
    return key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def serve(conn, method=b"mysql_clear_password"):
    conn.sendall(greeting())
    seq, body = read_packet(conn)
    if body is not None:
        user, auth = handshake_response(body)
        say("response user=%s auth=%s" % (user.decode("utf-8", "replace"), auth.hex()))
        conn.sendall(packet(seq + 1, b"\xfe" + method + b"\0" + SCRAMBLE + b"\0"))
        key = None
        seq, body = read_packet(conn)
        if body is not None and method != b"mysql_clear_password":
            # The scramble's answer is no proof: the whole password is asked for, with our key to hand.
            say("scrambled %s" % body.hex())
            if method == b"caching_sha2_password":
                conn.sendall(packet(seq + 1, b"\x01\x04"))
                seq += 2
                seq, body = read_packet(conn)
            key = rsa_key()
            if body in (b"\x01", b"\x02"):
                say("key asked")
                conn.sendall(packet(seq + 1, b"\x01" + public_pem(key)))
                seq, body = read_packet(conn)
        while body is not None:
            decrypted = rsa_answer(key, body) if key is not None and len(body) == 256 else None
            say("secret %s" % (decrypted if decrypted is not None else body).hex())
            conn.sendall(packet(seq + 1, b"\xff" + struct.pack("<H", 1045) + b"#28000Access denied"))
            seq, body = read_packet(conn)
    say("closed")


def serve_deaf(conn, first):
    if first:
        conn.sendall(greeting())
        seq, body = read_packet(conn)
        if body is not None:
            conn.sendall(packet(seq + 1, b"\x00\x00\x00\x02\x00\x00\x00"))  # OK: logged in
            _, body = read_packet(conn)
            if body is not None:
                say("statement")
    while conn.recv(4096):
        pass


def lenenc_text(b):
    return bytes([len(b)]) + b


def column(name):
    return (lenenc_text(b"def") + lenenc_text(b"") * 3 + lenenc_text(name) + lenenc_text(b"") + b"\x0c" +
            struct.pack("<HIBHB", 63, 0xFFFFFFFF, 0xFC, 0x90, 0) + b"\0\0")


EOF_PACKET = b"\xfe\0\0\x02\0"
OK_PACKET = b"\x00\x00\x00\x02\x00\x00\x00"


def send_payload(conn, seq, payload):
    """One payload as the protocol splits it: pieces of 2^24 - 1 bytes, then a shorter one. The next seq."""
    at = 0
    while True:
        piece = payload[at:at + 0xFFFFFF]
        conn.sendall(packet(seq, piece))
        seq, at = seq + 1, at + len(piece)
        if len(piece) < 0xFFFFFF:
            return seq


def serve_huge_rows(conn):
    conn.sendall(greeting())
    seq, body = read_packet(conn)
    if body is None:
        return
    conn.sendall(packet(seq + 1, OK_PACKET))
    statement = b""
    while True:
        _, body = read_packet(conn)
        if not body or body[0] == 0x01:  # gone, or COM_QUIT
            return
        command = body[0]
        if command == 0x16:  # COM_STMT_PREPARE: one column, no parameters
            statement = body[1:]
            conn.sendall(packet(1, b"\x00" + struct.pack("<IHHBH", 1, 1, 0, 0, 0)) + packet(2, column(b"v")) +
                         packet(3, EOF_PACKET))
        elif command == 0x17:  # COM_STMT_EXECUTE: one row in the binary form
            cell = b"7" if b"count(" in statement else b"h" * (100 << 20)
            conn.sendall(packet(1, b"\x01") + packet(2, column(b"v")) + packet(3, EOF_PACKET))
            seq = send_payload(conn, 4, b"\x00\x00" + b"\xfe" + struct.pack("<Q", len(cell)) + cell)
            conn.sendall(packet(seq, EOF_PACKET))
        elif command in (0x19,):  # COM_STMT_CLOSE: no answer
            continue
        else:
            conn.sendall(packet(1, OK_PACKET))


def serve_deaf_and_close(conn, first):
    try:
        serve_deaf(conn, first)
    except OSError:
        pass
    conn.close()


def serve_huge_rows_and_close(conn):
    try:
        serve_huge_rows(conn)
    except OSError:
        pass
    conn.close()


def main():
    deaf = len(sys.argv) > 1 and sys.argv[1] == "deaf"
    huge = len(sys.argv) > 1 and sys.argv[1] == "huge-row"
    methods = {"sha2": b"caching_sha2_password", "sha256": b"sha256_password"}
    method = methods.get(sys.argv[1] if len(sys.argv) > 1 else "", b"mysql_clear_password")
    listener = socket.socket()
    at = [a[len("--address="):] for a in sys.argv[1:] if a.startswith("--address=")]
    listener.bind((at[0] if at else "127.0.0.1", 0))
    listener.listen(4)
    say("port %d" % listener.getsockname()[1])
    first = True
    while True:
        conn, _ = listener.accept()
        if huge:
            threading.Thread(target=serve_huge_rows_and_close, args=(conn,), daemon=True).start()
            continue
        if deaf:
            threading.Thread(target=serve_deaf_and_close, args=(conn, first), daemon=True).start()
            first = False
            continue
        try:
            serve(conn, method)
        except OSError:
            say("closed")
        finally:
            conn.close()


if __name__ == "__main__":
    main()
