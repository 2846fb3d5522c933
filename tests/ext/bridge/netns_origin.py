"""An HTTPS origin for the net.fetch tests, run inside the test's network namespace:
    netns_origin.py --dir DIR --address A --domain NAME[,NAME...]
writes DIR/ca.pem, serves on A:443 with a certificate for every NAME, prints "ready" once it listens.
Paths: /ok (200 "hi"), /to-ok (302 to /ok), /loop (302 to itself), /to-other and /to-private (302 to
https://other.test/ok and https://private.test/ok), /big (10 MiB + 1 byte), /echo (the request's
headers as JSON)."""

import argparse
import http.server
import json
import os
import ssl
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "service"))

from base import tls  # noqa: E402

REDIRECTS = {"/to-ok": "/ok", "/loop": "/loop", "/to-other": "https://other.test/ok",
             "/to-private": "https://private.test/ok"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path in REDIRECTS:
            self.reply(302, b"", [("Location", REDIRECTS[self.path])])
        elif self.path == "/ok":
            self.reply(200, b"hi", [("Content-Type", "text/plain")])
        elif self.path == "/big":
            self.reply(200, b"x" * (10 * 1024 * 1024 + 1), [("Content-Type", "application/octet-stream")])
        elif self.path == "/echo":
            self.reply(200, json.dumps({k.lower(): v for k, v in self.headers.items()}).encode(),
                       [("Content-Type", "application/json")])
        else:
            self.reply(404, b"")

    def log_message(self, *a):
        pass


def server_context(names, folder) -> ssl.SSLContext:
    """A certificate for every name, signed by a CA written to FOLDER/ca.pem."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velorn net.fetch test CA")])
    ca = (tls._builder(ca_name, ca_name, ca_key.public_key())
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(tls._key_usage(cert_sign=True), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (tls._builder(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]), ca_name, key.public_key())
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(tls._key_usage(cert_sign=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as out:
        out.write(ca.public_bytes(serialization.Encoding.PEM))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    with tempfile.NamedTemporaryFile(dir=folder) as chain:
        chain.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        chain.write(cert.public_bytes(serialization.Encoding.PEM))
        chain.flush()
        context.load_cert_chain(chain.name)
    return context


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--domain", required=True)
    args = parser.parse_args()
    context = server_context(args.domain.split(","), args.dir)
    server = http.server.ThreadingHTTPServer((args.address, 443), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
