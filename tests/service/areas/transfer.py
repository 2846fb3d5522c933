"""Storage for transfers. Downloads: `GET /storage/files/{name}` with Range, If-Range, ETag and
Last-Modified, a redirecting alias, and test controls that put or replace a file and cut the next
answers short (or hold them open after a number of bytes). Chunked uploads: init, chunks checked against X-Chunk-SHA256, the missing-chunk query,
completion (400 "missing_chunks" while any is absent) and DELETE. Multipart uploads: `/storage/forms`. Callers need a bearer token or device key (401 otherwise)."""

import asyncio
import gzip
import hashlib
import os
import random

from aiohttp import web

from base import routes
from base.context import Context, context_of


class StoredFile:
    def __init__(self, path: str, size: int, version: int, chunked: bool = False, gzip_asked: bool = False,
                 tagged: bool = True, if_range: bool = True) -> None:
        self.path = path
        self.size = size
        self.version = version
        self.chunked = chunked  # served without a Content-Length
        self.gzip_asked = gzip_asked  # whole answers gzip-encoded when the request accepts gzip
        self.gzip_always = False  # whole answers gzip-encoded whatever the request accepts
        self.tagged = tagged  # answers carry an ETag
        self.if_range = if_range  # a range whose If-Range names another version is answered whole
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
    """{"name", "size", "seed"?, "chunked"?, "gzip"?, "etag"?, "ifRange"?} or {"name", "text"}: stores (or
    replaces) a file, a new version; a `chunked` one is sent without a Content-Length; a `gzip` one is sent
    gzip-encoded (Content-Encoding) to a request without a range whose Accept-Encoding names gzip ("gzip":
    "always": to any request without a range); with
    `etag` false its answers carry no ETag; with `ifRange` false a range is served whatever its If-Range
    names (a server that ignores it)."""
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
    stored = StoredFile(path, os.path.getsize(path), state.versions, bool(body.get("chunked", False)),
                        bool(body.get("gzip", False)), bool(body.get("etag", True)), bool(body.get("ifRange", True)))
    stored.gzip_always = body.get("gzip") == "always"
    state.files[name] = stored
    return web.json_response({"path": f"/storage/files/{name}", "size": stored.size, "etag": stored.etag,
                              "lastModified": stored.last_modified})


@routes.control
async def cut_file(request: web.Request) -> web.Response:
    """{"name", "after", "times", "hold"?, "trickleMs"?}: the next answers for the file stop after `after`
    body bytes; with `hold` the connection then stays open, sending nothing, until a release of the
    fault delays (POST /__test/faults/release) or the client goes; with `trickleMs` the rest follows one
    byte every that many milliseconds."""
    state = context_of(request).state("transfer", TransferState)
    body = await request.json()
    state.cuts[body["name"]] = [int(body["after"]), int(body.get("times", 1)), bool(body.get("hold", False)),
                                int(body.get("trickleMs", 0))]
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
    if stored.if_range and if_range is not None and if_range not in (stored.etag, stored.last_modified):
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
    headers = {"Last-Modified": stored.last_modified, "Accept-Ranges": "bytes"}
    if stored.tagged:
        headers["ETag"] = stored.etag
    if start is not None and start >= stored.size:
        headers["Content-Range"] = f"bytes */{stored.size}"
        return web.json_response({"error": "range_not_satisfiable"}, status=416, headers=headers)
    accepted = "gzip" in request.headers.get("Accept-Encoding", "").lower()
    if start is None and (stored.gzip_always or (stored.gzip_asked and accepted)):
        with open(stored.path, "rb") as f:
            encoded = gzip.compress(f.read())
        headers["Content-Encoding"] = "gzip"
        return web.Response(status=200, body=encoded, headers=headers)
    status = 200
    first = 0
    if start is not None:
        status = 206
        first = start
        headers["Content-Range"] = f"bytes {start}-{stored.size - 1}/{stored.size}"
    response = web.StreamResponse(status=status, headers=headers)
    if stored.chunked:
        response.enable_chunked_encoding()
    else:
        response.content_length = stored.size - first
    await response.prepare(request)

    cut = state.cuts.get(stored.path.rsplit("/", 1)[-1])
    limit = None
    hold = False
    trickle = 0
    if cut and cut[1] > 0:
        limit = cut[0]
        hold = cut[2]
        trickle = cut[3]
        cut[1] -= 1
    sent = 0
    with open(stored.path, "rb") as f:
        f.seek(first)
        while True:
            chunk = f.read(256 * 1024)
            if not chunk:
                break
            if limit is not None and sent + len(chunk) > limit:
                rest = chunk[max(0, limit - sent):]
                chunk = chunk[: max(0, limit - sent)]
                if chunk:
                    await response.write(chunk)
                if trickle:
                    try:
                        while rest or (rest := f.read(256 * 1024)):
                            await response.write(rest[:1])
                            rest = rest[1:]
                            await asyncio.sleep(trickle / 1000)
                        await response.write_eof()
                    except (ConnectionError, RuntimeError):
                        pass  # the client went
                    return response
                if hold:
                    await ctx.faults.delay(600)
                if request.transport is not None:
                    request.transport.close()
                return response
            await response.write(chunk)
            sent += len(chunk)
    await response.write_eof()
    return response


async def redirect_file(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    raise web.HTTPFound(f"/storage/files/{request.match_info['name']}")


@routes.streaming_body
async def post_form(request: web.Request) -> web.Response:
    """A multipart/form-data upload: the text fields in order and the file part's name, type, size and
    SHA-256 (the file is hashed as it streams in, never kept). `?status=N` answers with that status."""
    context_of(request).require_caller(request)
    reader = await request.multipart()
    fields = []
    file_part = None
    while True:
        part = await reader.next()
        if part is None:
            break
        if part.filename is None:
            fields.append([part.name, (await part.read()).decode()])
            continue
        digest = hashlib.sha256()
        size = 0
        while True:
            piece = await part.read_chunk(1 << 20)
            if not piece:
                break
            digest.update(piece)
            size += len(piece)
        file_part = {"field": part.name, "fileName": part.filename,
                     "contentType": part.headers.get("Content-Type"), "size": size, "sha256": digest.hexdigest()}
    body = {"method": request.method, "fields": fields, "file": file_part,
            "idempotencyKey": request.headers.get("X-Idempotency-Key")}
    return web.json_response(body, status=int(request.query.get("status", "200")))


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/storage/forms", post_form)
    app.router.add_put("/storage/forms", post_form)
    app.router.add_post("/__test/transfer/files", put_file)
    app.router.add_post("/__test/transfer/cut", cut_file)
    app.router.add_get("/storage/files/{name}", get_file)
    app.router.add_get("/storage/redirect/{name}", redirect_file)
    register_uploads(app)


# Chunked uploads: POST /storage/uploads, PUT /storage/uploads/{id}/chunks/{index},
# GET /storage/uploads/{id} (missing chunks), POST /storage/uploads/{id}/complete,
# DELETE /storage/uploads/{id}. The chunk size is set with POST /__test/transfer/upload-config.

class Upload:
    def __init__(self, upload_id: str, file_name: str, size: int, chunk_size: int, folder: str) -> None:
        self.upload_id = upload_id
        self.file_name = file_name
        self.size = size
        self.chunk_size = chunk_size
        self.total = max(1, -(-size // chunk_size))
        self.folder = folder
        self.received = set()
        self.completed = None  # the completion answer once assembled

    def missing(self):
        return [i for i in range(self.total) if i not in self.received]


class UploadState:
    def __init__(self) -> None:
        self.uploads = {}
        self.counter = 0
        self.chunk_size = 1 << 20
        self.deleted = []


def _uploads(ctx: Context) -> UploadState:
    return ctx.state("transfer-uploads", UploadState)


@routes.control
async def upload_config(request: web.Request) -> web.Response:
    state = _uploads(context_of(request))
    body = await request.json()
    state.chunk_size = int(body.get("chunkSize", state.chunk_size))
    return web.json_response({"ok": True})


@routes.control
async def upload_info(request: web.Request) -> web.Response:
    """The stored uploads: received chunks, completion, and the ids dropped by DELETE."""
    state = _uploads(context_of(request))
    return web.json_response({
        "uploads": {k: {"received": sorted(u.received), "total": u.total, "completed": u.completed is not None}
                    for k, u in state.uploads.items()},
        "deleted": state.deleted,
    })


async def init_upload(request: web.Request) -> web.Response:
    ctx = context_of(request)
    ctx.require_caller(request)
    state = _uploads(ctx)
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("fileSize"), int):
        return web.json_response({"error": "bad_request"}, status=400)
    state.counter += 1
    upload_id = f"up-{state.counter}"
    folder = os.path.join(ctx.state_dir, "transfer-uploads", upload_id)
    os.makedirs(folder, exist_ok=True)
    upload = Upload(upload_id, body.get("fileName", ""), body["fileSize"], state.chunk_size, folder)
    state.uploads[upload_id] = upload
    return web.json_response({"uploadId": upload_id, "chunkSize": upload.chunk_size, "totalChunks": upload.total})


def _find(request: web.Request):
    ctx = context_of(request)
    ctx.require_caller(request)
    return _uploads(ctx).uploads.get(request.match_info["upload"])


async def put_chunk(request: web.Request) -> web.Response:
    upload = _find(request)
    if upload is None:
        return web.json_response({"error": "not_found"}, status=404)
    if upload.completed is not None:
        return web.json_response({"error": "already_completed"}, status=409)
    index = int(request.match_info["index"])
    if index >= upload.total:
        return web.json_response({"error": "bad_index"}, status=400)
    data = await request.read()
    if hashlib.sha256(data).hexdigest() != request.headers.get("X-Chunk-SHA256", ""):
        return web.json_response({"error": "bad_hash", "message": "hash mismatch"}, status=422)
    expected = min(upload.chunk_size, upload.size - index * upload.chunk_size)
    if len(data) != max(0, expected):
        return web.json_response({"error": "bad_length"}, status=400)
    with open(os.path.join(upload.folder, str(index)), "wb") as f:
        f.write(data)
    upload.received.add(index)
    return web.json_response({"ok": True})


async def get_upload(request: web.Request) -> web.Response:
    upload = _find(request)
    if upload is None:
        return web.json_response({"error": "not_found"}, status=404)
    return web.json_response({"uploadId": upload.upload_id, "missing": upload.missing(), "totalChunks": upload.total})


async def complete_upload(request: web.Request) -> web.Response:
    upload = _find(request)
    if upload is None:
        return web.json_response({"error": "not_found"}, status=404)
    if upload.completed is None:
        missing = upload.missing()
        if missing:
            return web.json_response({"error": "missing_chunks", "missing": missing}, status=400)
        digest = hashlib.sha256()
        with open(os.path.join(upload.folder, "assembled"), "wb") as out:
            for i in range(upload.total):
                with open(os.path.join(upload.folder, str(i)), "rb") as f:
                    data = f.read()
                digest.update(data)
                out.write(data)
        upload.completed = {"fileId": upload.upload_id, "size": upload.size, "sha256": digest.hexdigest()}
    return web.json_response(upload.completed)


async def delete_upload(request: web.Request) -> web.Response:
    ctx = context_of(request)
    ctx.require_caller(request)
    state = _uploads(ctx)
    upload_id = request.match_info["upload"]
    state.deleted.append(upload_id)
    state.uploads.pop(upload_id, None)
    return web.json_response({"ok": True})


def register_uploads(app: web.Application) -> None:
    app.router.add_post("/__test/transfer/upload-config", upload_config)
    app.router.add_get("/__test/transfer/uploads", upload_info)
    app.router.add_post("/storage/uploads", init_upload)
    app.router.add_put("/storage/uploads/{upload}/chunks/{index:[0-9]+}", put_chunk)
    app.router.add_get("/storage/uploads/{upload}", get_upload)
    app.router.add_post("/storage/uploads/{upload}/complete", complete_upload)
    app.router.add_delete("/storage/uploads/{upload}", delete_upload)
