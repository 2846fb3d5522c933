#!/usr/bin/env python3
"""A hostile Redis server on loopback that speaks first: over TLS 1.2, GREETING goes out in the same
write as the last flight of the handshake, so the client holds it before it can send anything.

Usage: speaks_first.py CERT KEY GREETING. Prints "port N" once listening, then for each connection,
once the client has gone, "received N": the bytes of data it sent. Answers nothing else.
"""
import socket
import ssl
import sys


def serve(conn, ctx, greeting):
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            if out.pending:
                conn.sendall(out.read())
            data = conn.recv(65536)
            if not data:
                return 0
            inc.write(data)
    tls.write(greeting)
    conn.sendall(out.read())
    received = 0
    while True:
        data = conn.recv(65536)
        if not data:
            return received
        inc.write(data)
        try:
            while True:
                chunk = tls.read(65536)
                if not chunk:
                    return received
                received += len(chunk)
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLError:
            return received


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port", listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                received = serve(conn, ctx, sys.argv[3].encode())
            except (OSError, ssl.SSLError):
                received = 0
        print("received", received, flush=True)


main()
