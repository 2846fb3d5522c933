"""An HTTPS origin for the net.fetch tests, run inside the test's network namespace:
    netns_origin.py --dir DIR --address A --domain NAME
writes DIR/ca.pem, serves on A:443 with a certificate for NAME, prints "ready" once it listens.
Paths: /ok (200 "hi"), /to-ok (302 to /ok), /loop (302 to itself), /to-other and /to-private (302 to
https://other.test/ok and https://private.test/ok), /big (10 MiB + 1 byte), /echo (the request's
headers as JSON)."""

import argparse
import http.server
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))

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


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--domain", required=True)
    args = parser.parse_args()
    context = tls.server_context(args.domain, args.dir)
    server = http.server.ThreadingHTTPServer((args.address, 443), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
