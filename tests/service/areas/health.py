"""`GET /api/health`: the service answers."""

from aiohttp import web

from base.context import Context


async def health(request: web.Request) -> web.Response:
    return web.json_response({"ok": True})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get("/api/health", health)
