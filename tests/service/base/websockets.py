"""WebSockets of every area, accepted in one place so a stopping service closes them all."""

import weakref

from aiohttp import WSCloseCode, web

_OPEN_KEY = "standin.websockets"


async def accept(request: web.Request, **options) -> web.WebSocketResponse:
    """Completes the upgrade; `options` go to aiohttp's WebSocketResponse (protocols, heartbeat)."""
    ws = web.WebSocketResponse(**options)
    await ws.prepare(request)
    request.app[_OPEN_KEY].add(ws)
    return ws


async def _close_all(app: web.Application) -> None:
    for ws in list(app[_OPEN_KEY]):
        await ws.close(code=WSCloseCode.GOING_AWAY, message=b"service stopping")


def install(app: web.Application) -> None:
    app[_OPEN_KEY] = weakref.WeakSet()
    app.on_shutdown.append(_close_all)
