"""The Secure Area's stored-file format written and read independently of the application, with
python3-cryptography's AESGCM: one JSON request a line on standard input, one JSON answer a line out.

{"op": "seal", "master": hex, "plain": b64, "ct"?, "chunk"?, "version"? (1 or 2), "rawMeta"?}
    -> {"encMeta", "wrappedKey", "oid", "cipher": b64}; version 1 has no oid/vid and empty AADs.
{"op": "open", "master": hex, "wrappedKey", "encMeta", "oid", "cipher": b64} -> {"plain": b64, "meta"}
    or {"error": text}
{"op": "name", "master": hex, "name", "oid"} -> {"name"}: an encrypted file name opened
"""

import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64(b):
    return base64.b64encode(b).decode()


def b64url(b):
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


def unb64url(t):
    return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))


def seal(req):
    master = bytes.fromhex(req["master"])
    plain = base64.b64decode(req["plain"])
    chunk = req.get("chunk", 1048576)
    version = req.get("version", 2)
    file_key = os.urandom(32)
    prefix = os.urandom(8)
    oid = os.urandom(16)
    vid = os.urandom(16)
    if version == 2:
        meta = {"v": 2, "oid": b64url(oid), "vid": b64url(vid), "alg": "AES-256-GCM", "chunk": chunk,
                "nonce": b64(prefix), "aad": "vls2", "ct": req.get("ct", "text/plain"), "size": len(plain)}
    else:
        meta = {"v": 1, "alg": "AES-256-GCM", "chunk": chunk, "nonce": b64(prefix),
                "ct": req.get("ct", "text/plain")}
    text = json.dumps(meta, separators=(",", ":")).encode()
    digest = hashlib.sha256(text).digest()
    content_aad = b"vls2|c|" + digest if version == 2 else b""
    key_aad = b"vls2|fk|" + oid + vid + digest if version == 2 else b""
    gcm = AESGCM(file_key)
    pieces = [plain[i:i + chunk] for i in range(0, len(plain), chunk)] or [b""]
    out = bytearray()
    for i, piece in enumerate(pieces):
        last = 1 if i == len(pieces) - 1 else 0
        out += gcm.encrypt(prefix + i.to_bytes(4, "big"), piece, content_aad + bytes([last]))
    nonce = os.urandom(12)
    wrapped = nonce + AESGCM(master).encrypt(nonce, file_key, key_aad or None)
    return {"encMeta": text.decode() if req.get("rawMeta") else b64(text), "wrappedKey": b64(wrapped),
            "oid": b64url(oid), "cipher": b64(bytes(out))}


def open_file(req):
    master = bytes.fromhex(req["master"])
    text = base64.b64decode(req["encMeta"])
    meta = json.loads(text)
    digest = hashlib.sha256(text).digest()
    if meta["oid"] != req["oid"]:
        return {"error": "oid differs from the header"}
    oid = unb64url(meta["oid"])
    vid = unb64url(meta["vid"])
    wrapped = base64.b64decode(req["wrappedKey"])
    file_key = AESGCM(master).decrypt(wrapped[:12], wrapped[12:], b"vls2|fk|" + oid + vid + digest)
    cipher = base64.b64decode(req["cipher"])
    block = meta["chunk"] + 16
    pieces = [cipher[i:i + block] for i in range(0, len(cipher), block)]
    gcm = AESGCM(file_key)
    plain = bytearray()
    for i, piece in enumerate(pieces):
        last = 1 if i == len(pieces) - 1 else 0
        plain += gcm.decrypt(base64.b64decode(meta["nonce"]) + i.to_bytes(4, "big"), piece,
                             b"vls2|c|" + digest + bytes([last]))
    if len(plain) != meta["size"]:
        return {"error": "size differs"}
    return {"plain": b64(bytes(plain)), "meta": meta}


def open_name(req):
    master = bytes.fromhex(req["master"])
    key = HKDF(hashes.SHA256(), 32, None, b"dmozfc-vwgsfi-hkdmw").derive(master)
    sealed = unb64url(req["name"])
    oid = unb64url(req["oid"])
    plain = AESGCM(key).decrypt(sealed[:12], sealed[12:], b"vls2|n|" + bytes([1]) + oid)
    return {"name": plain.decode()}


def main():
    for line in sys.stdin:
        req = json.loads(line)
        try:
            out = {"seal": seal, "open": open_file, "name": open_name}[req["op"]](req)
        except (InvalidTag, KeyError, ValueError) as e:
            out = {"error": type(e).__name__ + ": " + str(e)}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
