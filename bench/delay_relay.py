#!/usr/bin/env python3
"""A TCP relay on loopback that holds every piece of data for a fixed time in each direction, for
benchmarks on a link with delay where the kernel has no netem queueing discipline.

Usage: delay_relay.py TARGET_PORT DELAY_MS
Prints the port it listens on (127.0.0.1), then relays until killed.
"""

import asyncio
import sys
import time


async def pump(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, delay: float) -> None:
    queue: "asyncio.Queue[tuple[float, bytes]]" = asyncio.Queue()

    async def send() -> None:
        while True:
            due, piece = await queue.get()
            if not piece:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(piece)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            piece = await reader.read(256 * 1024)
            await queue.put((time.monotonic() + delay, piece))
            if not piece:
                break
    except (ConnectionError, OSError):
        await queue.put((0.0, b""))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main() -> None:
    target = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000.0

    async def on_client(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pump(reader, up_writer, delay), pump(up_reader, writer, delay),
                             return_exceptions=True)
        up_writer.close()
        writer.close()

    server = await asyncio.start_server(on_client, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
