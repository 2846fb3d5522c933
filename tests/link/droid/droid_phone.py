#!/usr/bin/python3
"""A scripted Android phone for the phone-line tests: it listens on loopback and plays the phone's
half of a line (prelude, Noise KK responder bound to the binding string, wire-session frames), or
misbehaves on purpose.

Usage: droid_phone.py MODE PHONE_ID PHONE_PRIVATE_HEX COMPUTER_PUBLIC_HEX

Writes lines to standard output: "listening PORT" once, then for each connection "prelude ID" (the
computer's id from its prelude), "ready" once the handshake is done, "closed" when the line ends.
Modes: ok, wrong_device, bad_version, zero_id, truncated (10 bytes, then the end), oversized (the
prelude with 40 more bytes), silent (never answers), stalled (reads the computer's handshake message
and never answers it), wrong_key (answers the handshake with another static key), garbage (29 random
bytes for a prelude), garbage_frame (a good line, then a frame of random bytes), replay (the first line
is good and is ended by the phone at once; every later one is answered with the bytes the phone sent
on the first: its prelude and its handshake answer), opens (a good line on which the phone asks to open a
channel of every kind, writes to the ids it asked for, and prints "refused ID CODE" or "accepted ID" for
each answer, then "answered"). Exits 77 after "skip" without python3-cryptography.
"""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "noise"))
import noise_peer  # noqa: E402  (exits 77 without python3-cryptography)
from noise_peer import Symmetric, X25519PrivateKey, dh, public_bytes  # noqa: E402

MAGIC = b"VDR1"


def say(line):
    print(line, flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def frame_read(conn):
    (length,) = struct.unpack(">I", read_exact(conn, 4))
    return read_exact(conn, length)


def frame_write(conn, body):
    conn.sendall(struct.pack(">I", len(body)) + body)


def prelude(device_id, nonce, version=1):
    return MAGIC + bytes([version]) + struct.pack(">Q", device_id) + nonce


def binding(a, b, computer_nonce, phone_nonce):
    return f"vdroid/1||{min(a, b)}|{max(a, b)}|".encode() + computer_nonce + phone_nonce


RECORDED = []  # replay: what the phone sent on its first line, in order


def send_recorded(conn, data):
    RECORDED.append(data)
    conn.sendall(data)


def respond(conn, private, computer_public, prologue, wrong_key, send=None):
    """The responder's half of Noise KK; the two transport ciphers (send, receive)."""
    s = X25519PrivateKey.from_private_bytes(private)
    e = X25519PrivateKey.generate()
    state = Symmetric()
    state.mix_hash(prologue)
    state.mix_hash(computer_public)
    state.mix_hash(public_bytes(s))
    message = frame_read(conn)
    re = message[:32]
    state.mix_hash(re)
    state.mix_key(dh(s, re))
    state.mix_key(dh(s, computer_public))
    if wrong_key:
        state.mix_hash(message[32:])  # cannot be opened with this key; answer all the same
    else:
        state.decrypt_and_hash(message[32:])
    reply = public_bytes(e)
    state.mix_hash(public_bytes(e))
    state.mix_key(dh(e, re))
    state.mix_key(dh(e, computer_public))
    reply += state.encrypt_and_hash(b"")
    if send:
        send(conn, struct.pack(">I", len(reply)) + reply)
    else:
        frame_write(conn, reply)
    receiving, sending = state.split()
    return sending, receiving


def serve_wire(conn, sending, receiving):
    """Answers every message that carries a keep-alive with one of its own, until the line ends."""
    while True:
        body = frame_read(conn)
        piece = receiving.decrypt(b"", body)
        message = piece[1:]
        if len(message) >= 2 and message[0] == 0:
            records = message[2:]
            while len(records) >= 5:
                kind = records[0]
                (length,) = struct.unpack("<I", records[1:5])
                if kind == 0x8A:
                    return
                if kind == 0x89:
                    ping = bytes([0, 1, 0x89]) + struct.pack("<I", 8) + records[5:5 + length]
                    frame_write(conn, sending.encrypt(b"", b"\x00" + ping))
                records = records[5 + length:]


def records_of(receiving, body):
    """The control records of one received message as (kind, payload), or none for another channel."""
    message = receiving.decrypt(b"", body)[1:]
    if len(message) < 2 or message[0] != 0:
        return []
    out, records = [], message[2:]
    while len(records) >= 5:
        (length,) = struct.unpack("<I", records[1:5])
        out.append((records[0], records[5:5 + length]))
        records = records[5 + length:]
    return out


def control(sending, records):
    body = b"".join(bytes([kind]) + struct.pack("<I", len(payload)) + payload for kind, payload in records)
    return sending.encrypt(b"", b"\x00" + bytes([0, 1]) + body)


def open_everything(conn, sending, receiving):
    """Asks for a channel of each kind 1 to 12 (the phone's ids are even here), writes a record to each
    id as if it had been accepted, then asks once more: its answer comes after the writes were read."""
    asked = {16 + 2 * (kind - 1): kind for kind in range(1, 13)}
    frame_write(conn, control(sending, [(0x81, bytes([i, k]) + struct.pack("<I", 5) + b"phone")
                                        for i, k in asked.items()]))
    for i in asked:
        record = bytes([1]) + struct.pack("<I", 4) + b"\x04\x00\x01\x00"
        frame_write(conn, sending.encrypt(b"", b"\x00" + bytes([i, 1]) + record))
    last = 16 + 2 * 12
    frame_write(conn, control(sending, [(0x81, bytes([last, 1]) + struct.pack("<I", 0))]))
    waiting = set(asked) | {last}
    while waiting:
        for kind, payload in records_of(receiving, frame_read(conn)):
            if kind == 0x89:
                frame_write(conn, control(sending, [(0x89, payload)]))
            elif kind == 0x83 and len(payload) >= 2 and payload[0] in waiting:
                say(f"refused {payload[0]} {payload[1]}")
                waiting.discard(payload[0])
            elif kind == 0x82 and payload and payload[0] in waiting:
                say(f"accepted {payload[0]}")
                waiting.discard(payload[0])
    say("answered")


def handle(conn, mode, phone_id, private, computer_public):
    got = read_exact(conn, 29)
    computer_id = struct.unpack(">Q", got[5:13])[0]
    say(f"prelude {computer_id}")
    nonce = os.urandom(16)
    if mode == "silent":
        conn.recv(1)  # until the computer gives up
        return
    if mode == "truncated":
        conn.sendall(prelude(phone_id, nonce)[:10])
        return
    if mode == "garbage":
        conn.sendall(os.urandom(29))
        conn.recv(1)
        return
    if mode == "replay" and len(RECORDED) >= 2:
        conn.sendall(RECORDED[0])
        frame_read(conn)
        conn.sendall(RECORDED[1])
        say("replayed")
        conn.recv(1)  # until the computer gives up
        return
    answer = prelude(phone_id + 1 if mode == "wrong_device" else 0 if mode == "zero_id" else phone_id, nonce,
                     2 if mode == "bad_version" else 1)
    if mode == "oversized":
        answer += b"\x00" * 40
    RECORDED.clear()  # a first line that did not come up whole is recorded again
    send = send_recorded if mode == "replay" else None
    (send or socket.socket.sendall)(conn, answer)
    if mode in ("wrong_device", "bad_version", "zero_id", "oversized"):
        conn.recv(1)
        return
    if mode == "stalled":
        frame_read(conn)
        conn.recv(1)  # until the computer gives up
        return
    sending, receiving = respond(conn, private, computer_public, binding(computer_id, phone_id, got[13:29], nonce),
                                 mode == "wrong_key", send)
    say("ready")
    if mode == "replay":
        return
    if mode == "garbage_frame":
        frame_write(conn, os.urandom(48))
        say("garbage sent")
    if mode == "opens":
        open_everything(conn, sending, receiving)
    serve_wire(conn, sending, receiving)


def main():
    mode, phone_id, private, computer_public = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), \
        bytes.fromhex(sys.argv[4])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    say(f"listening {listener.getsockname()[1]}")
    while True:
        conn, _ = listener.accept()
        try:
            handle(conn, mode, phone_id, private, computer_public)
        except (EOFError, OSError, ValueError):
            pass
        except Exception as exc:  # a failure of the phone itself is reported to the test
            say(f"error {type(exc).__name__}: {exc}")
        finally:
            conn.close()
            say("closed")


if __name__ == "__main__":
    main()
