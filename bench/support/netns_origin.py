"""An HTTPS origin for the net.fetch benchmark, run inside the benchmark's network namespace:
    netns_origin.py --dir DIR --domain NAME --address A --bytes N
writes DIR/ca.pem (the CA its certificate is signed with), serves `GET /big` (N random bytes) on
A:443 and prints "ready" once it listens."""

import argparse
import http.server
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "service"))

from base import tls  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--domain", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--bytes", type=int, required=True)
    args = parser.parse_args()
    body = os.urandom(args.bytes)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path != "/big":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    context = tls.server_context(args.domain, args.dir)
    server = http.server.ThreadingHTTPServer((args.address, 443), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
