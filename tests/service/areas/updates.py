"""Self-update: `GET /updates/latest.json` serves the release document the test set (204 when none),
`GET /updates/packages/{name}` serves a package in chunks, with its Content-Length unless told not to.

Test control: `POST /__test/updates` with `{"release": {...} | null, "packages": {name: base64},
"noLength"?: bool, "chunk"?: bytes per write, "delayMs"?: pause before each chunk, "cutAfter"?: bytes
sent before the connection is dropped}` replaces the state.
"""

import base64
import json

from aiohttp import web

from base.context import Context, context_of
from base.routes import control
from base.streams import stream_body


class UpdatesState:
    def __init__(self):
        self.release = None
        self.packages = {}
        self.no_length = False
        self.chunk = 65536
        self.delay_ms = 0
        self.cut_after = None


def _state(request: web.Request) -> UpdatesState:
    return context_of(request).state("updates", UpdatesState)


async def latest(request: web.Request) -> web.Response:
    state = _state(request)
    if state.release is None:
        return web.Response(status=204)
    return web.json_response(state.release)


async def package(request: web.Request) -> web.StreamResponse:
    state = _state(request)
    body = state.packages.get(request.match_info["name"])
    if body is None:
        return web.json_response({"error": "not_found"}, status=404)
    response = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
    if state.no_length:
        response.enable_chunked_encoding()
    else:
        response.content_length = len(body)
    await response.prepare(request)
    chunk = max(1, state.chunk)
    pieces = (body[at:at + chunk] for at in range(0, len(body), chunk))
    return await stream_body(request, response, pieces, cut=state.cut_after, pause=state.delay_ms / 1000)


@control
async def set_updates(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    state = _state(request)
    state.release = spec.get("release")
    state.packages = {k: base64.b64decode(v) for k, v in spec.get("packages", {}).items()}
    state.no_length = bool(spec.get("noLength", False))
    state.chunk = int(spec.get("chunk", 65536))
    state.delay_ms = int(spec.get("delayMs", 0))
    state.cut_after = spec.get("cutAfter")
    return web.json_response({"ok": True})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get("/updates/latest.json", latest)
    app.router.add_get("/updates/packages/{name}", package)
    app.router.add_post("/__test/updates", set_updates)
