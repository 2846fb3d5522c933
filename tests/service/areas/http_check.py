"""`/__test/http/...`: endpoints that exercise an HTTP client: sized and slow bodies, echoes of what
arrived, redirects and bare statuses."""

import asyncio
import hashlib

from aiohttp import web

from base import routes
from base.context import Context


_CYCLE = bytes(range(251))


def _pattern(start: int, size: int) -> bytes:
    first = start % 251
    return (_CYCLE * ((first + size) // 251 + 1))[first:first + size]


@routes.control
async def sized(request: web.Request) -> web.StreamResponse:
    """`GET /__test/http/bytes?n=N[&chunkMs=T]`: N bytes, byte i being i % 251, sent in 64 KiB
    pieces with T ms between them."""
    size = int(request.query.get("n", "0"))
    pause = int(request.query.get("chunkMs", "0")) / 1000
    response = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
    response.content_length = size
    await response.prepare(request)
    sent = 0
    while sent < size:
        piece = min(65536, size - sent)
        await response.write(_pattern(sent, piece))
        sent += piece
        if pause:
            await asyncio.sleep(pause)
    await response.write_eof()
    return response


@routes.control
@routes.streaming_body
async def echo(request: web.Request) -> web.Response:
    """Any method on `/__test/http/echo`: what arrived (method, size, SHA-256, first and last 16
    bytes in hex, headers, query)."""
    digest = hashlib.sha256()
    size = 0
    head = b""
    tail = b""
    async for chunk in request.content.iter_chunked(65536):
        digest.update(chunk)
        size += len(chunk)
        if len(head) < 16:
            head += chunk[:16 - len(head)]
        tail = (tail + chunk)[-16:]
    return web.json_response({
        "method": request.method,
        "size": size,
        "sha256": digest.hexdigest(),
        "head": head.hex(),
        "tail": tail.hex(),
        "headers": {k.lower(): v for k, v in request.headers.items()},
        "query": dict(request.query),
    })


@routes.control
async def redirect(request: web.Request) -> web.Response:
    """`/__test/http/redirect?to=URL[&status=N]`: a redirect (302 by default) to URL."""
    status = int(request.query.get("status", "302"))
    return web.Response(status=status, headers={"Location": request.query["to"]}, text="moved")


@routes.control
async def status(request: web.Request) -> web.Response:
    """`/__test/http/status/N`: status N with a short text body."""
    return web.Response(status=int(request.match_info["code"]), text="status body")


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get("/__test/http/bytes", sized)
    app.router.add_route("*", "/__test/http/echo", echo)
    app.router.add_route("*", "/__test/http/redirect", redirect)
    app.router.add_get("/__test/http/status/{code}", status)
