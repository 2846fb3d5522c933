"""A program's UI server for the tests, run by a copy of the Python interpreter placed in the program's
install folder. Switches choose how it publishes its endpoint and how it answers the probe."""

import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--port-file")
p.add_argument("--handshake", default="env")  # env: token from VELORN_UI_TOKEN; file: own token in the port file
p.add_argument("--answer", default="proof")  # proof, token, wrong, replay, silent
p.add_argument("--port", type=int, default=0)
p.add_argument("--unix")
p.add_argument("--exit-now", action="store_true")
p.add_argument("--token")
p.add_argument("--log")  # each request's path, one a line
p.add_argument("--probe-page")  # a file served as /probe.html
p.add_argument("--remote-device", default="0")  # the device /remote-call.html calls the program on
args = p.parse_args()
if args.exit_now:
    sys.exit(4)
token = args.token or os.environ.get("VELORN_UI_TOKEN") or base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")


def proof(challenge):
    mac = hmac.new(token.encode(), challenge.encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).decode().rstrip("=")


# A page that says it loaded, reports its size (then and at each change), tries to leave the view, then
# reports where it is.
START_PAGE = b"""<!doctype html><p>start</p><script>
const size = () => fetch('/size?' + innerWidth + 'x' + innerHeight);
fetch('/loaded').then(() => {
  size();
  addEventListener('resize', size);
  window.open('vlprog://acme.web/popup');
  setTimeout(() => { location.href = 'http://127.0.0.1:8080/away'; }, 300);
  setTimeout(() => fetch('/still-here?at=' + encodeURIComponent(location.href)), 1500);
});
</script>"""


# Requests held by /hold until /release: how many are held now and at most.
held = {"now": 0, "peak": 0}
held_lock = threading.Lock()
released = threading.Event()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        if args.log:
            with open(args.log, "a") as f:
                f.write(self.path + "\n")
        if self.path == "/bench.html":  # 50 assets of 20 KiB, then "/done" once the page has loaded
            imgs = "".join('<img src="/asset/%d">' % i for i in range(50))
            page = ('<!doctype html><body>%s<script>addEventListener("load", () => fetch("/done?" + Date.now()));'
                    '</script></body>' % imgs).encode()
            self.reply(200, page, "text/html")
            return
        if self.path == "/hold":
            with held_lock:
                held["now"] += 1
                held["peak"] = max(held["peak"], held["now"])
            released.wait(60)
            with held_lock:
                held["now"] -= 1
            self.reply(200, json.dumps({"peak": held["peak"]}).encode())
            return
        if self.path == "/held":
            with held_lock:
                self.reply(200, json.dumps(held).encode())
            return
        if self.path == "/release":
            released.set()
            self.reply(200, b"{}")
            return
        if self.path.startswith("/asset/"):
            self.reply(200, b"a" * 20480, "image/png")
            return
        if self.path == "/download.html":  # four parallel downloads read and dropped, then "/done-dl"
            page = b"""<!doctype html><script>
const one = async () => { const r = (await fetch('/big?n=104857600')).body.getReader();
  for (;;) { const { done } = await r.read(); if (done) return; } };
Promise.all([one(), one(), one(), one()]).then(() => fetch('/done-dl'));
</script>"""
            self.reply(200, page, "text/html")
            return
        if self.path == "/throughput.html":  # one 100 MiB download read and dropped, then "/done-tp?ms=…"
            page = b"""<!doctype html><script>
const t = performance.now();
fetch('/big?n=104857600').then(async (res) => { const r = res.body.getReader();
  for (;;) { const { done } = await r.read(); if (done) break; }
  fetch('/done-tp?ms=' + (performance.now() - t)); });
</script>"""
            self.reply(200, page, "text/html")
            return
        if self.path == "/save.html":  # saves a file of its own making, then "/saved"
            page = b"""<!doctype html><body><script>
const a = document.createElement('a');
a.download = 'notes.desktop';
a.href = URL.createObjectURL(new Blob(['[Desktop Entry]\\nType=Application\\nExec=true\\n']));
document.body.append(a);
a.click();
fetch('/saved');
</script>"""
            self.reply(200, page, "text/html")
            return
        if self.path == "/remote-call.html":  # calls its twin on another device, reports the answer
            page = ("""<!doctype html><script>
fetch('/.well-known/velorn-remote/call', {method: 'POST', headers: {'content-type': 'application/json'},
  body: JSON.stringify({deviceId: %s, method: 'list', params: {from: 'page'}})}).then(r => r.text())
  .then(t => fetch('/call-result?' + encodeURIComponent(t)));
</script>""" % int(args.remote_device)).encode()
            self.reply(200, page, "text/html")
            return
        if self.path == "/login.html":  # asks the application's sign-in and remote APIs, reports the answers
            page = b"""<!doctype html><script>
fetch('/.well-known/velorn-login?user_code=bcdf2345').then(r => r.text())
  .then(t => fetch('/login-result?' + encodeURIComponent(t)))
  .then(() => fetch('/.well-known/velorn-remote/devices')).then(r => r.text())
  .then(t => fetch('/remote-result?' + encodeURIComponent(t)));
</script>"""
            self.reply(200, page, "text/html")
            return
        if self.path == "/probe.html" and args.probe_page:
            with open(args.probe_page, "rb") as f:
                self.reply(200, f.read(), "text/html")
            return
        if self.path == "/auth.html":  # asks for a resource that wants a password, reports how it ended
            page = b"""<!doctype html><body><script>
fetch("/locked").then((r) => fetch("/auth-done?fetch=" + r.status), () => fetch("/auth-done?fetch=failed"));
const f = document.createElement("iframe");
f.onload = () => fetch("/auth-done?frame=loaded");
f.src = "/locked?frame";
document.body.appendChild(f);
</script>"""
            self.reply(200, page, "text/html")
            return
        if self.path.startswith("/locked"):
            self.send_response(401)
            self.send_header("www-authenticate", 'Basic realm="Velorn sign-in"')
            self.send_header("content-type", "text/plain")
            self.send_header("content-length", "6")
            self.end_headers()
            self.wfile.write(b"locked")
            return
        if self.path == "/start.html":
            self.send_response(200)
            self.send_header("content-type", "text/html")
            self.send_header("content-length", str(len(START_PAGE)))
            self.end_headers()
            self.wfile.write(START_PAGE)
            return
        if self.path == "/.well-known/velorn-ui":
            if args.answer == "silent":
                return  # closes without an answer
            challenge = self.headers.get("x-velorn-ui-challenge", "")
            body = {
                "proof": {"proof": proof(challenge)},
                "token": {"token": token},
                "wrong": {"token": token[:-1] + ("A" if token[-1] != "A" else "B")},
                "replay": {"proof": proof("an-old-challenge")},
            }[args.answer]
            self.reply(200, json.dumps(body).encode())
            return
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("location", "http://127.0.0.1:%d/login" % self.server.server_address[1])
            self.send_header("set-cookie", "sid=1; Domain=127.0.0.1; Path=/")
            self.send_header("strict-transport-security", "max-age=1")
            self.send_header("content-length", "0")
            self.end_headers()
            return
        if self.path.startswith("/big?") or self.path.startswith("/unsized?"):
            n = int(self.path.split("=", 1)[1])
            self.send_response(200)
            self.send_header("content-type", "application/octet-stream")
            if self.path.startswith("/big?"):
                self.send_header("content-length", str(n))
            else:
                self.close_connection = True  # the body ends where the connection does
            self.end_headers()
            piece = b"z" * 65536
            try:
                while n > 0:
                    self.wfile.write(piece[: min(n, len(piece))])
                    n -= len(piece)
            except OSError:
                pass  # the reader stopped
            return
        if self.path == "/cut":  # promises more than it sends
            self.send_response(200)
            self.send_header("content-type", "text/plain")
            self.send_header("content-length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            return
        echo = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
        echo["image"] = os.environ.get("APPIMAGE")  # the image this server runs from
        self.reply(200, json.dumps(echo).encode())

    def do_POST(self):
        received = 0
        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                line = self.rfile.readline()
                if not line.strip():
                    self.close_connection = True  # cut short
                    return
                size = int(line.split(b";")[0], 16)
                left = size
                while left > 0:
                    piece = self.rfile.read(min(left, 1 << 20))
                    if not piece:
                        self.close_connection = True
                        return
                    received += len(piece)
                    left -= len(piece)
                self.rfile.readline()
                if size == 0:
                    break
        else:
            received = len(self.rfile.read(int(self.headers.get("content-length", "0"))))
        self.reply(200, json.dumps({"path": self.path, "received": received}).encode())

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("cache-control", "no-store")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class UnixServer(ThreadingHTTPServer):
    address_family = socket.AF_UNIX

    def server_bind(self):
        self.socket.bind(self.server_address)
        self.server_name = "localhost"
        self.server_port = 0

    def get_request(self):
        conn, _ = self.socket.accept()
        return conn, ("local", 0)


if args.unix:
    server = UnixServer(args.unix, Handler)
else:
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.port_file:
        run = os.path.join(os.environ["XDG_RUNTIME_DIR"], "velorn", "run")
        content = {"port": server.server_address[1]}
        if args.handshake == "file":
            content["token"] = token
        tmp = os.path.join(run, ".tmp-port")
        with open(tmp, "w") as f:
            json.dump(content, f)
        os.rename(tmp, os.path.join(run, args.port_file))
print(server.server_address[1] if not args.unix else args.unix, flush=True)
server.serve_forever()
