"""Program packages: `GET /api/programs/{id}/versions/{version}/download/{platform}` serves the package
the test set, honouring `Range: bytes=N-` with 206 and a Content-Range, unless a switch says otherwise.

Test control: `POST /__test/programs` with `{"packages": {"id/version/platform": base64},
"mode"?: "ignore-range" | "wrong-total" | "bad-start" | "no-content-range" | "416" | "410" | "long",
"cutAfter"?: bytes, "cutTimes"?: n, "stallAfter"?: bytes, "silentMs"?: ms, "redirect"?: url, "chunk"?: bytes}`
replaces the state.
Range modes apply to resuming requests (not the one-byte probe); "410" to every request; `cutAfter`
drops the connection after that many body bytes, `cutTimes` times (1 when not given); `silentMs`
pauses that long before the body; `stallAfter` sends that many body bytes of the next answer, then nothing
more while the connection stays open; `redirect` answers 302 to that address instead of the package (a request
whose query names `redirected` is served).

`"files": {"id/version/platform": path}` serves a package from a local file instead (for large ones):
`Range: bytes=N-` answered with 206, and `cutAfter` as above.

The program store: `GET /api/programs/{id}` answers the test's `"store": {id: {"status"?: n, "body": json}}`
(status 200 when not given), 404 for an id it does not hold; an entry's `"silentMs"` waits that long
before its answer.
"""

import asyncio
import base64
import json
import os

from aiohttp import web

from base.context import context_of
from base.routes import control
from base.streams import stream_body


class ProgramsState:
    def __init__(self):
        self.packages = {}
        self.mode = None
        self.cut_after = None
        self.cut_times = 0
        self.silent_ms = 0
        self.redirect = None
        self.chunk = 65536
        self.stall_after = None
        self.files = {}
        self.store = {}


def _state(request: web.Request) -> ProgramsState:
    return context_of(request).state("programs", ProgramsState)


def _range_start(header):
    if not header or not header.startswith("bytes=") or not header.endswith("-"):
        return None
    try:
        return int(header[6:-1])
    except ValueError:
        return None


async def _download_file(request: web.Request, state: ProgramsState, path: str) -> web.StreamResponse:
    size = os.path.getsize(path)
    header = request.headers.get("Range")
    if header == "bytes=0-0":
        start, end = 0, 1
    else:
        start, end = _range_start(header) or 0, size
    if start >= size and size > 0:
        return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
    headers = {"Content-Type": "application/octet-stream"}
    status = 200
    if header:
        status = 206
        headers["Content-Range"] = f"bytes {start}-{end - 1}/{size}"
    response = web.StreamResponse(status=status, headers=headers)
    response.content_length = end - start
    await response.prepare(request)
    cut = None
    if state.cut_after is not None and state.cut_times > 0 and header != "bytes=0-0":
        state.cut_times -= 1
        cut = state.cut_after
    with open(path, "rb") as f:
        f.seek(start)
        pieces = iter(lambda: f.read(min(1 << 20, end - f.tell())) if f.tell() < end else b"", b"")
        return await stream_body(request, response, pieces, cut)


async def download(request: web.Request) -> web.StreamResponse:
    state = _state(request)
    key = "/".join(request.match_info[k] for k in ("id", "version", "platform"))
    if key in state.files:
        return await _download_file(request, state, state.files[key])
    body = state.packages.get(key)
    if state.mode == "410":
        return web.json_response({"error": "blocked"}, status=410)
    if state.redirect and "redirected" not in request.query:
        raise web.HTTPFound(state.redirect)
    if body is None:
        return web.json_response({"error": "not_found"}, status=404)
    size = len(body)
    header = request.headers.get("Range")
    if header == "bytes=0-0":
        return web.Response(status=206, body=body[:1],
                            headers={"Content-Range": f"bytes 0-0/{size}"})
    start = _range_start(header)
    status, headers, part = 200, {}, body
    if start is not None and state.mode != "ignore-range":
        if state.mode == "416" or start >= size:
            return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
        total = size + 1 if state.mode == "wrong-total" else size
        shown = start + 1 if state.mode == "bad-start" else start
        status, part = 206, body[start:]
        if state.mode != "no-content-range":
            headers["Content-Range"] = f"bytes {shown}-{size - 1}/{total}"
    if state.mode == "long":
        part = part + b"\0" * 4096
    response = web.StreamResponse(status=status, headers={"Content-Type": "application/octet-stream", **headers})
    response.content_length = len(part)
    await response.prepare(request)
    if state.silent_ms:
        await asyncio.sleep(state.silent_ms / 1000)
    cut = None
    if state.cut_after is not None and state.cut_times > 0:
        state.cut_times -= 1
        cut = state.cut_after
    stall, state.stall_after = state.stall_after, None
    pieces = (part[at:at + state.chunk] for at in range(0, len(part), max(1, state.chunk)))
    return await stream_body(request, response, pieces, cut, stall)


async def store_entry(request: web.Request) -> web.Response:
    entry = _state(request).store.get(request.match_info["id"])
    if entry is None:
        return web.json_response({"error": "not_found"}, status=404)
    if entry.get("silentMs"):
        await asyncio.sleep(int(entry["silentMs"]) / 1000)
    return web.json_response(entry.get("body"), status=int(entry.get("status", 200)))


@control
async def set_programs(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    state = _state(request)
    state.packages = {k: base64.b64decode(v) for k, v in spec.get("packages", {}).items()}
    state.mode = spec.get("mode")
    state.cut_after = spec.get("cutAfter")
    state.cut_times = int(spec.get("cutTimes", 1)) if state.cut_after is not None else 0
    state.silent_ms = int(spec.get("silentMs", 0))
    state.redirect = spec.get("redirect")
    state.chunk = int(spec.get("chunk", 65536))
    state.store = spec.get("store") or {}
    state.stall_after = spec.get("stallAfter")
    state.files = spec.get("files") or {}
    return web.json_response({"ok": True})


def register(app: web.Application, ctx) -> None:
    app.router.add_get("/api/programs/{id}/versions/{version}/download/{platform}", download)
    app.router.add_get("/api/programs/{id}", store_entry)
    app.router.add_post("/__test/programs", set_programs)
