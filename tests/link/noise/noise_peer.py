#!/usr/bin/python3
"""An independent Noise_KK_25519_ChaChaPoly_BLAKE2s peer for the interoperability test.

Written on python3-cryptography (X25519, ChaCha20Poly1305) and the standard library (BLAKE2s, HMAC).

Usage: noise_peer.py initiator|responder LOCAL_PRIVATE_HEX REMOTE_PUBLIC_HEX PROLOGUE_HEX [PAYLOAD_HEX]

Speaks lines "<kind> <hex>" on standard input and output:
- the handshake messages travel as "msg"; the initiator's payload is "python initiator", the
  responder's is "python responder saw: " followed by the initiator's payload; PAYLOAD_HEX, when
  given, is this side's payload instead;
- once done it writes "hash" with the handshake hash and "payload" with the payload it received;
- then for every "data" line it decrypts the transport message and answers with a "data" line
  holding "echo: " followed by the plaintext, until standard input ends.
Exits 77 after a "skip" line when python3-cryptography is missing; writes "error" and exits 1 on
any failure.
"""

import hashlib
import hmac
import sys

try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
except ImportError as exc:
    print(f"skip python3-cryptography is missing ({exc})", flush=True)
    sys.exit(77)

PROTOCOL = b"Noise_KK_25519_ChaChaPoly_BLAKE2s"


def public_bytes(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(private, public):
    return private.exchange(X25519PublicKey.from_public_bytes(public))


def blake2s(data):
    return hashlib.blake2s(data).digest()


def hkdf2(chaining_key, ikm):
    temp = hmac.new(chaining_key, ikm, hashlib.blake2s).digest()
    first = hmac.new(temp, b"\x01", hashlib.blake2s).digest()
    second = hmac.new(temp, first + b"\x02", hashlib.blake2s).digest()
    return first, second


class Cipher:
    def __init__(self, key=None):
        self.key = key
        self.n = 0

    def _nonce(self):
        return b"\x00" * 4 + self.n.to_bytes(8, "little")

    def encrypt(self, ad, plaintext):
        if self.key is None:
            return plaintext
        out = ChaCha20Poly1305(self.key).encrypt(self._nonce(), plaintext, ad)
        self.n += 1
        return out

    def decrypt(self, ad, ciphertext):
        if self.key is None:
            return ciphertext
        out = ChaCha20Poly1305(self.key).decrypt(self._nonce(), ciphertext, ad)
        self.n += 1
        return out


class Symmetric:
    def __init__(self):
        self.h = PROTOCOL.ljust(32, b"\x00") if len(PROTOCOL) <= 32 else blake2s(PROTOCOL)
        self.ck = self.h
        self.cipher = Cipher()

    def mix_hash(self, data):
        self.h = blake2s(self.h + data)

    def mix_key(self, ikm):
        self.ck, key = hkdf2(self.ck, ikm)
        self.cipher = Cipher(key)

    def encrypt_and_hash(self, plaintext):
        out = self.cipher.encrypt(self.h, plaintext)
        self.mix_hash(out)
        return out

    def decrypt_and_hash(self, ciphertext):
        out = self.cipher.decrypt(self.h, ciphertext)
        self.mix_hash(ciphertext)
        return out

    def split(self):
        first, second = hkdf2(self.ck, b"")
        return Cipher(first), Cipher(second)


def send(kind, data):
    print(f"{kind} {data.hex()}", flush=True)


def receive(kind):
    line = sys.stdin.readline()
    if not line:
        return None
    got, _, value = line.strip().partition(" ")
    if got != kind:
        raise ValueError(f"expected {kind}, got {got}")
    return bytes.fromhex(value)


def run(role, local_private, remote_public, prologue, own_payload=None):
    s = X25519PrivateKey.from_private_bytes(local_private)
    e = X25519PrivateKey.generate()
    rs = remote_public
    state = Symmetric()
    state.mix_hash(prologue)
    # KK: both static keys are known beforehand, the initiator's first.
    if role == "initiator":
        state.mix_hash(public_bytes(s))
        state.mix_hash(rs)
    else:
        state.mix_hash(rs)
        state.mix_hash(public_bytes(s))

    if role == "initiator":
        # -> e, es, ss
        message = public_bytes(e)
        state.mix_hash(public_bytes(e))
        state.mix_key(dh(e, rs))
        state.mix_key(dh(s, rs))
        message += state.encrypt_and_hash(b"python initiator" if own_payload is None else own_payload)
        send("msg", message)
        # <- e, ee, se
        reply = receive("msg")
        re = reply[:32]
        state.mix_hash(re)
        state.mix_key(dh(e, re))
        state.mix_key(dh(s, re))
        payload = state.decrypt_and_hash(reply[32:])
        sending, receiving = state.split()
    else:
        # -> e, es, ss
        message = receive("msg")
        re = message[:32]
        state.mix_hash(re)
        state.mix_key(dh(s, re))
        state.mix_key(dh(s, rs))
        payload = state.decrypt_and_hash(message[32:])
        # <- e, ee, se
        reply = public_bytes(e)
        state.mix_hash(public_bytes(e))
        state.mix_key(dh(e, re))
        state.mix_key(dh(e, rs))
        reply += state.encrypt_and_hash(b"python responder saw: " + payload if own_payload is None else own_payload)
        send("msg", reply)
        receiving, sending = state.split()

    send("hash", state.h)
    send("payload", payload)
    while True:
        data = receive("data")
        if data is None:
            return
        plaintext = receiving.decrypt(b"", data)
        send("data", sending.encrypt(b"", b"echo: " + plaintext))


def main():
    role, local_private, remote_public, prologue = sys.argv[1:5]
    own_payload = bytes.fromhex(sys.argv[5]) if len(sys.argv) > 5 else None
    try:
        run(role, bytes.fromhex(local_private), bytes.fromhex(remote_public), bytes.fromhex(prologue), own_payload)
    except Exception as exc:  # any failure is reported to the test
        print(f"error {type(exc).__name__}: {exc}".replace("\n", " "), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
