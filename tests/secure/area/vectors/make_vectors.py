#!/usr/bin/python3
"""Writes secure_vectors.json: fixed inputs and the values derived from them, computed here with the
Python `cryptography` package and the `argon2` command-line tool, independently of the C++ code."""
import base64, hashlib, json, subprocess
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization

def b64(b): return base64.b64encode(b).decode()
def b64url(b): return base64.urlsafe_b64encode(b).decode().rstrip("=")
def hkdf(key, label): return HKDF(hashes.SHA256(), 32, None, label.encode()).derive(key)
def seal(key, nonce, pt, aad=b""): return nonce + AESGCM(key).encrypt(nonce, pt, aad or None)
def code(d):
    v = int.from_bytes(d[:8], "big") % 10**12
    s = f"{v:012d}"
    return " ".join(s[i:i + 3] for i in range(0, 12, 3))
def raw(priv): return priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
def pub(priv): return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

master = bytes(range(32))
recovery = bytes(range(100, 132))
device_secret = bytes(range(200, 232))
ephemeral = bytes(range(40, 72))
oid = bytes(range(16))
vid = bytes(range(16, 32))
prefix = bytes(range(8))
file_key = bytes([7] * 32)
v = {}
v["master"] = master.hex()
v["mk_id"] = hkdf(master, "velorn-secure-mk-id").hex()
v["names_key"] = hkdf(master, "dmozfc-vwgsfi-hkdmw").hex()
v["recovery"] = recovery.hex()
v["recovery_wrap"] = b64(seal(hkdf(recovery, "czergx-yvvfzy-ltlucrbq"), bytes([1] * 12), master))

d = X25519PrivateKey.from_private_bytes(device_secret)
e = X25519PrivateKey.from_private_bytes(ephemeral)
v["device_secret"] = device_secret.hex()
v["device_public"] = b64(pub(d))
shared = e.exchange(d.public_key())
v["device_wrap"] = b64(pub(e) + seal(hkdf(shared, "dwqutr-fvafyj-bimvqg"), bytes([2] * 12), master))
v["fingerprint"] = code(hashlib.sha256(b"velorn-secure-fp" + pub(d)).digest())
v["verify_code"] = code(hashlib.sha256(b"velorn-secure-verify" + pub(d) + bytes.fromhex(v["mk_id"])).digest())

# encMeta as the writer makes it, and a stored file with 4096-byte chunks under a record of its own.
meta = json.dumps({"v": 2, "oid": b64url(oid), "vid": b64url(vid), "alg": "AES-256-GCM", "chunk": 1048576,
                   "nonce": b64(prefix), "aad": "vls2", "ct": "text/plain", "size": 10000}, separators=(",", ":"))
v["oid"] = b64url(oid); v["vid"] = b64url(vid); v["nonce_prefix"] = prefix.hex()
v["enc_meta_text"] = meta
meta4k = json.dumps({"v": 2, "oid": b64url(oid), "vid": b64url(vid), "alg": "AES-256-GCM", "chunk": 4096,
                     "nonce": b64(prefix), "aad": "vls2", "ct": "text/plain", "size": 10000}, separators=(",", ":"))
digest = hashlib.sha256(meta4k.encode()).digest()
v["enc_meta_4k"] = b64(meta4k.encode())
v["wrapped_file_key"] = b64(seal(master, bytes([3] * 12), file_key, b"vls2|fk|" + oid + vid + digest))
plain = bytes((i * 7 + 3) % 251 for i in range(10000))
chunks = [plain[i:i + 4096] for i in range(0, len(plain), 4096)]
stored = b""
for i, c in enumerate(chunks):
    last = 1 if i == len(chunks) - 1 else 0
    nonce = prefix + i.to_bytes(4, "big")
    stored += AESGCM(file_key).encrypt(nonce, c, b"vls2|c|" + digest + bytes([last]))
v["plain_sha256"] = hashlib.sha256(plain).hexdigest()
v["stored_file"] = stored.hex()

name = "Yıllık rapor.pdf".encode()
v["name"] = name.decode()
v["name_sealed"] = b64url(seal(hkdf(master, "dmozfc-vwgsfi-hkdmw"), bytes([4] * 12), name, b"vls2|n|" + bytes([1]) + oid))

password = "Doğru-at-pil-zımba-9"
salt = b"velorn-salt-0001"
for lanes in (1, 2):
    out = subprocess.run(["argon2", salt.decode(), "-id", "-m", "16", "-t", "3", "-p", str(lanes), "-l", "32", "-r"],
                         input=password.encode(), capture_output=True, check=True).stdout.decode().strip()
    v[f"argon2id_p{lanes}"] = out
v["password"] = password
v["kdf"] = {"alg": "argon2id", "v": 1, "salt": b64(salt), "params": {"m": 65536, "t": 3, "p": 2}}
v["password_wrap"] = b64(seal(bytes.fromhex(v["argon2id_p2"]), bytes([5] * 12), master))

with open("secure_vectors.json", "w") as f:
    json.dump(v, f, indent=1, ensure_ascii=False)
    f.write("\n")
