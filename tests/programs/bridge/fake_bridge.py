"""A program's bridge for the tests ("jsonl-v1"), run by a copy of the Python interpreter placed in the
program's install folder. It serves a Unix socket (--unix) or HTTP on 127.0.0.1 (--port-file, the port
written there, with the token for --handshake file). --reply chooses how requests are answered:
echo ({"id", "result": {"method", "params", "from"}}), crlf, nolf (no line end, then close), close
(close without a byte), wrongid, textid, huge N (a result of N bytes), slow S (S seconds first),
twolines, status N (HTTP only), progerror C (the program's error C, db:locked without one), reset (the
request taken in, then the connection reset without an answer). --hello refuse answers the hello with an error. --join G first
tries to move the fake into the process group G (a part's, to pass for it). Every line received
is appended to --log."""

import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--unix")
p.add_argument("--port-file")
p.add_argument("--handshake", default="env")
p.add_argument("--probe", default="proof")  # proof, token, wrong
p.add_argument("--reply", default="echo")
p.add_argument("--arg", default="")
p.add_argument("--hello", default="ok")
p.add_argument("--log")
p.add_argument("--join", type=int)
args = p.parse_args()
if args.join:
    try:
        os.setpgid(0, args.join)
    except OSError:
        pass
token = os.environ.get("VELORN_UI_TOKEN") if args.handshake == "env" else \
    base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
lock = threading.Lock()


def log(line):
    if args.log:
        with lock, open(args.log, "a") as f:
            f.write(line + "\n")


def answer(line):
    """The reply bytes for one received line, or None for none (an event)."""
    log(line)
    msg = json.loads(line)
    if "id" not in msg and "event" not in msg:  # the hello, whatever its template named "cmd"
        return (b'{"error":"refused"}' if args.hello == "refuse" else b'{"ok":true}') + b"\n"
    if "event" in msg:
        return None
    rid = msg["id"]
    if args.reply == "slow":
        time.sleep(float(args.arg))
    if args.reply == "wrongid":
        rid = rid + 1
    if args.reply == "textid":
        rid = str(rid)
    if args.reply == "huge":
        body = json.dumps({"id": rid, "result": "x" * int(args.arg)}, separators=(",", ":")).encode()
        return body + b"\n"
    if args.reply == "progerror":
        code = args.arg or "db:locked"
        return json.dumps({"id": rid, "error": {"code": code, "message": "m" * 600}}).encode() + b"\n"
    out = json.dumps({"id": rid, "result": {"method": msg.get("method"), "params": msg.get("params"),
                                            "from": msg.get("from")}}).encode()
    if args.reply == "crlf":
        return out + b"\r\n"
    if args.reply == "twolines":
        return out + b"\n" + out + b"\n"
    return out + b"\n"


class Conn(socketserver.StreamRequestHandler):
    def handle(self):
        if args.reply == "reset":
            # Closing with bytes still unread resets the connection.
            log(self.request.recv(8).decode(errors="replace"))
            self.request.close()
            return
        while True:
            line = self.rfile.readline()
            if not line:
                return
            if args.reply == "close" and b'"method"' in line:
                log(line.decode().rstrip("\n"))
                return
            out = answer(line.decode().rstrip("\n"))
            if out is None:
                continue
            if args.reply == "nolf" and b'"method"' in line:
                self.wfile.write(out.rstrip(b"\n"))
                return
            self.wfile.write(out)


class Http(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, body):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path != "/.well-known/velorn-ui":
            return self.send(404, b"{}")
        challenge = self.headers.get("x-velorn-ui-challenge", "")
        mac = hmac.new(token.encode(), challenge.encode(), hashlib.sha256).digest()
        proof = base64.urlsafe_b64encode(mac).decode().rstrip("=")
        body = {"proof": proof} if args.probe == "proof" else {"token": token if args.probe == "token" else "x" * 43}
        self.send(200, json.dumps(body).encode())

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length)
        if self.headers.get("authorization") != "Bearer " + token:
            return self.send(401, b"{}")
        if args.reply == "reset" and b'"method"' in body:
            log(body.decode().rstrip("\n"))
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if args.reply == "status" and b'"method"' in body:
            return self.send(int(args.arg), b"{}")
        out = answer(body.decode().rstrip("\n"))
        self.send(200, out or b"{}\n")


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if args.unix:
    try:
        os.unlink(args.unix)
    except FileNotFoundError:
        pass
    server = UnixServer(args.unix, Conn)
    print("ready", flush=True)
    server.serve_forever()
else:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Http)
    port = server.server_address[1]
    content = {"port": port}
    if args.handshake == "file":
        content["token"] = token
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(content, f)
    os.chmod(tmp, 0o600)
    os.rename(tmp, args.port_file)
    print("ready", flush=True)
    server.serve_forever()
