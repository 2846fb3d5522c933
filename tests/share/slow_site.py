"""A site whose answer to /slow never ends: its head and one byte of its body come at once, the rest
never (the connection stays until the client drops it). Every other path is answered at once.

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
        body = b"merhaba"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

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
