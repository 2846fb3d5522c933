"""A site whose answer to /slow never ends: its head and one byte of its body come at once, the rest
never (the connection stays until the client drops it). Every other path is answered once its
request's body is read.

serve PORT: prints "ready" once it listens on 127.0.0.1:PORT.
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"a")
            self.wfile.flush()
            self.rfile.read(1)  # until the client drops the connection
            self.close_connection = True
            return
        self.read_body()
        body = b"merhaba"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        """Reads the request's body whole before the answer, so the connection stays in step."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                self.rfile.read(size)
                self.rfile.readline()
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            got = self.rfile.read(min(left, 1 << 20))
            if not got:
                return
            left -= len(got)

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.exit("usage: slow_site.py serve PORT")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
