#!/usr/bin/python3
"""Makes vault_vectors.json with tools independent of the application: the argon2 reference CLI
(Debian package argon2) and Python's cryptography AES-GCM. Run once; the output is committed."""
import base64, json, subprocess

def argon2id(passphrase: bytes, salt: bytes, m_kib: int, t: int, p: int) -> bytes:
    m_log = m_kib.bit_length() - 1
    assert 1 << m_log == m_kib
    out = subprocess.run(["argon2", salt, "-id", "-t", str(t), "-m", str(m_log), "-p", str(p), "-l", "32", "-r"],
                         input=passphrase, capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def seal(key: bytes, nonce: bytes, plain: bytes, aad: str) -> str:
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plain, aad.encode())).decode()

ALPHA = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
def recovery_text(key: bytes) -> str:
    bits = "".join(f"{b:08b}" for b in key) + "0000"
    syms = "".join(ALPHA[int(bits[i:i + 5], 2)] for i in range(0, 260, 5))
    return "-".join(syms[i:i + 4] for i in range(0, 52, 4))

name = "notes-1"
passphrase = "çok gizli parola"
salt = b"velorn-salt-0001"
vault_key = bytes(range(100, 132))
recovery_key = bytes(range(200, 232))
kek = argon2id(passphrase.encode(), salt, 65536, 3, 1)
plaintext = "İlk not: şifreli içerik ✓"

vectors = {
    "argon2id": [
        {"passphrase": passphrase, "salt": base64.b64encode(salt).decode(), "m": 65536, "t": 3, "p": 1,
         "key": kek.hex()},
        {"passphrase": "password", "salt": base64.b64encode(b"somesalt-16bytes").decode(), "m": 8192, "t": 2,
         "p": 4, "key": argon2id(b"password", b"somesalt-16bytes", 8192, 2, 4).hex()},
    ],
    "recovery": [
        {"bytes": (b"\x00" * 32).hex(), "text": recovery_text(b"\x00" * 32)},
        {"bytes": (b"\xff" * 32).hex(), "text": recovery_text(b"\xff" * 32)},
        {"bytes": recovery_key.hex(), "text": recovery_text(recovery_key)},
    ],
    "vault": {
        "name": name,
        "passphrase": passphrase,
        "recoveryKey": recovery_text(recovery_key),
        "plaintext": plaintext,
        "kdf": {
            "v": 1, "alg": "argon2id", "salt": base64.b64encode(salt).decode(), "m": 65536, "t": 3, "p": 1,
            "wrapped": seal(kek, bytes(12), vault_key, f"velorn-vault:v1:{name}:wrap"),
            "recoveryWrapped": seal(recovery_key, bytes([1] * 12), vault_key, f"velorn-vault:v1:{name}:recovery"),
        },
        "ciphertext": seal(vault_key, bytes([2] * 12), plaintext.encode(), f"velorn-vault:v1:{name}:data"),
    },
}
with open("vault_vectors.json", "w", encoding="utf-8") as f:
    json.dump(vectors, f, ensure_ascii=False, indent=2)
    f.write("\n")
