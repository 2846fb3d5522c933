"""`/__test/ws-echo`: a WebSocket that sends every message back, through the service's TLS."""

from aiohttp import WSMsgType, web

from base import websockets
from base.context import Context


async def ws_echo(request: web.Request) -> web.StreamResponse:
    ws = await websockets.accept(request)
    async for msg in ws:
        if msg.type == WSMsgType.TEXT:
            await ws.send_str(msg.data)
        elif msg.type == WSMsgType.BINARY:
            await ws.send_bytes(msg.data)
    return ws


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get("/__test/ws-echo", ws_echo)
