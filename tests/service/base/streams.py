"""A body written piece by piece, with the ways a server can break it off."""

import asyncio

from aiohttp import web


async def stream_body(request: web.Request, response: web.StreamResponse, pieces, cut=None, stall=None,
                      pause: float = 0) -> web.StreamResponse:
    """Writes the body's pieces (a prepared `response`), `pause` seconds before each; after `cut` bytes
    the connection is dropped, after `stall` bytes nothing more is sent while it stays open."""
    sent = 0
    for piece in pieces:
        if pause:
            await asyncio.sleep(pause)
        if stall is not None and sent + len(piece) >= stall:
            await response.write(piece[:stall - sent])
            await response.drain()
            await asyncio.sleep(600)  # ended early when the client goes away
            return response
        if cut is not None and sent + len(piece) >= cut:
            await response.write(piece[:cut - sent])
            await response.drain()
            request["standin.dropped"] = True
            if request.transport is not None:
                request.transport.close()
            return response
        await response.write(piece)
        sent += len(piece)
    await response.write_eof()
    return response
