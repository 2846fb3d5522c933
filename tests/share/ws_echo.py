"""A WebSocket echo site and a client of it, for the viewing side's tests.

serve PORT: echoes every message; the text "close-4001" makes it close with code 4001.
hold PORT: accepts each WebSocket and never reads from it again (a site that takes nothing).
check URL COOKIE: through a view's gateway: a text message comes back whole; a 40,000-byte binary
message crosses the channel as frames of at most 16 KiB, each one a message of its own at the site,
so it comes back as three; then the site's close reaches the client (the sharing side reports every
close of a site as 1000). Prints "ok" or what
went wrong.
"""
import asyncio
import base64
import hashlib
import socket
import sys

import websockets


async def echo(ws, path=None):
    async for message in ws:
        if message == "close-4001":
            await ws.close(code=4001)
            return
        await ws.send(message)


async def serve(port):
    async with websockets.serve(echo, "127.0.0.1", port, max_size=None):
        print("ready", flush=True)
        await asyncio.Future()


async def hold(port):
    async def opened(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        key = b""
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        writer.transport.pause_reading()
        await asyncio.Future()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)  # little taken by the kernel either
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # beside the test's own holder of the port
    listener.bind(("127.0.0.1", port))
    server = await asyncio.start_server(opened, sock=listener)
    async with server:
        print("ready", flush=True)
        await asyncio.Future()


async def check(url, cookie):
    async with websockets.connect(url, extra_headers={"Cookie": cookie}, max_size=None) as ws:
        await ws.send("merhaba")
        if await ws.recv() != "merhaba":
            return "text echo differs"
        blob = bytes(range(256)) * 156 + bytes(64)
        await ws.send(blob)
        pieces = [await ws.recv() for _ in range(3)]
        if [len(p) for p in pieces] != [16384, 16384, 7232] or b"".join(pieces) != blob:
            return "binary echo differs: " + str([len(p) for p in pieces])
        await ws.send("close-4001")
        try:
            await ws.recv()
        except websockets.ConnectionClosed as closed:
            return "ok" if closed.code == 1000 else f"close code {closed.code}"
        return "no close"


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serve(int(sys.argv[2])))
    elif sys.argv[1] == "hold":
        asyncio.run(hold(int(sys.argv[2])))
    else:
        print(asyncio.run(asyncio.wait_for(check(sys.argv[2], sys.argv[3]), 30)), flush=True)
