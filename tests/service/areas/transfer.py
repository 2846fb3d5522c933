"""Storage files for downloads: `GET /storage/files/{name}` with Range, If-Range, ETag and
Last-Modified, a redirecting alias, and test controls that put or replace a file and cut the next
answers short. Callers need a bearer token or device key (401 otherwise)."""

import hashlib
import os
import random

from aiohttp import web

from base import routes
from base.context import Context, context_of


class StoredFile:
    def __init__(self, path: str, size: int, version: int) -> None:
        self.path = path
        self.size = size
        self.version = version
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read(1 << 20)).hexdigest()
        self.etag = f'"{digest[:16]}-{size}-{version}"'
        self.last_modified = f"Mon, 0{version % 9 + 1} Jan 2024 00:00:00 GMT"


class TransferState:
    def __init__(self) -> None:
        self.files = {}   # name -> StoredFile
        self.cuts = {}    # name -> [bytes to send, answers left]
        self.versions = 0


def _files_dir(ctx: Context) -> str:
    path = os.path.join(ctx.state_dir, "transfer-files")
    os.makedirs(path, exist_ok=True)
    return path


@routes.control
async def put_file(request: web.Request) -> web.Response:
    """{"name", "size", "seed"?} or {"name", "text"}: stores (or replaces) a file, a new version."""
    ctx = context_of(request)
    state = ctx.state("transfer", TransferState)
    body = await request.json()
    name = body["name"]
    if "/" in name or name.startswith("."):
        return web.json_response({"error": "bad_name"}, status=400)
    path = os.path.join(_files_dir(ctx), name)
    with open(path, "wb") as f:
        if "text" in body:
            f.write(body["text"].encode())
        else:
            rng = random.Random(body.get("seed", 1))
            left = int(body["size"])
            while left > 0:
                n = min(left, 1 << 20)
                f.write(rng.randbytes(n))
                left -= n
    state.versions += 1
    stored = StoredFile(path, os.path.getsize(path), state.versions)
    state.files[name] = stored
    return web.json_response({"path": f"/storage/files/{name}", "size": stored.size, "etag": stored.etag})


@routes.control
async def cut_file(request: web.Request) -> web.Response:
    """{"name", "after", "times"}: the next answers for the file stop after `after` body bytes."""
    state = context_of(request).state("transfer", TransferState)
    body = await request.json()
    state.cuts[body["name"]] = [int(body["after"]), int(body.get("times", 1))]
    return web.json_response({"ok": True})


def _range_start(request: web.Request, stored: StoredFile):
    """The start of a usable "bytes=N-" range, or None to send the whole file."""
    value = request.headers.get("Range", "")
    if not value.startswith("bytes=") or not value.endswith("-"):
        return None
    try:
        start = int(value[6:-1])
    except ValueError:
        return None
    if_range = request.headers.get("If-Range")
    if if_range is not None and if_range not in (stored.etag, stored.last_modified):
        return None
    return start


async def get_file(request: web.Request) -> web.StreamResponse:
    ctx = context_of(request)
    ctx.require_caller(request)
    state = ctx.state("transfer", TransferState)
    stored = state.files.get(request.match_info["name"])
    if stored is None:
        return web.json_response({"error": "not_found", "message": "Dosya bulunamadı"}, status=404)
    start = _range_start(request, stored)
    headers = {"ETag": stored.etag, "Last-Modified": stored.last_modified, "Accept-Ranges": "bytes"}
    if start is not None and start >= stored.size:
        headers["Content-Range"] = f"bytes */{stored.size}"
        return web.json_response({"error": "range_not_satisfiable"}, status=416, headers=headers)
    status = 200
    first = 0
    if start is not None:
        status = 206
        first = start
        headers["Content-Range"] = f"bytes {start}-{stored.size - 1}/{stored.size}"
    response = web.StreamResponse(status=status, headers=headers)
    response.content_length = stored.size - first
    await response.prepare(request)

    cut = state.cuts.get(stored.path.rsplit("/", 1)[-1])
    limit = None
    if cut and cut[1] > 0:
        limit = cut[0]
        cut[1] -= 1
    sent = 0
    with open(stored.path, "rb") as f:
        f.seek(first)
        while True:
            chunk = f.read(256 * 1024)
            if not chunk:
                break
            if limit is not None and sent + len(chunk) > limit:
                chunk = chunk[: max(0, limit - sent)]
                if chunk:
                    await response.write(chunk)
                request.transport.close()
                return response
            await response.write(chunk)
            sent += len(chunk)
    await response.write_eof()
    return response


async def redirect_file(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    raise web.HTTPFound(f"/storage/files/{request.match_info['name']}")


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/__test/transfer/files", put_file)
    app.router.add_post("/__test/transfer/cut", cut_file)
    app.router.add_get("/storage/files/{name}", get_file)
    app.router.add_get("/storage/redirect/{name}", redirect_file)
