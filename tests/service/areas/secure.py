"""The Secure Area's side of the service: stored files (`GET /storage/download/{id}`, the replacing
upload `POST /storage/upload?replaceFileId=`), the move-out endpoint `POST /secure-area/move-out`, and a
small key-envelope store under `/secure-area/keys` for the API proxy. Callers need a bearer token or
device key (401 otherwise). Test controls put a stored file and read back what was uploaded.

Files of secure sessions (every stored file has a version, 1 when put without one):
PUT  /storage/files/{id}/content?ifVersion=V   the body (the sealed stream) replaces the content when V
     is the stored version; answers {"versionNo": V + 1}. 404 {"error": "not_found"} for an unknown
     file; 409 {"error": "version_conflict"} for another V; 400 {"error": "bad_request"} for a V that is
     no integer. The `X-Vl-*` headers are kept with the file.
POST /storage/upload?folderId=F                 multipart/form-data, one part "file": a new file (id
     "sf<N>", version 1) in folder F with the part's bytes and the `X-Vl-*` headers; answers
     {"file": {"fileId", "folderId", "versionNo": 1}, "fileId"}. A body that is not multipart: 400.
Test controls:
POST /__test/secure/files/{id}?version=V        the request body becomes the file's content (version V,
     else 1), for large files.
GET  /__test/secure/file?id=I                   {"version", "folderId", "headers", "fileName", "size",
     "base64"} of a stored file; 404 when missing.
"""

import base64

from aiohttp import web

from base import routes
from base.context import Context, context_of


class SecureAreaState:
    def __init__(self) -> None:
        self.files = {}     # id -> bytes
        self.meta = {}      # id -> {"version", "folderId", "headers", "fileName"}
        self.uploads = []   # {"path", "query", "headers", "contentType", "body" (base64)}
        self.keys = {}      # user id -> JSON value
        self.next_id = 0

    def put(self, file_id: str, data: bytes, version: int = 1, folder=None, headers=None, name=None) -> None:
        self.files[file_id] = data
        self.meta[file_id] = {"version": version, "folderId": folder, "headers": headers or {}, "fileName": name}


def _vl_headers(request: web.Request) -> dict:
    return {k.lower(): v for k, v in request.headers.items() if k.lower().startswith("x-vl-")}


def _state(request: web.Request) -> SecureAreaState:
    return context_of(request).state("secure", SecureAreaState)


@routes.control
async def put_file(request: web.Request) -> web.Response:
    """{"id", "base64" | "size", "version"?}: stores (or replaces) a file; `size` makes that many zero bytes."""
    body = await request.json()
    data = bytes(body["size"]) if "size" in body else base64.b64decode(body["base64"])
    _state(request).put(body["id"], data, int(body.get("version", 1)), body.get("folderId"))
    return web.json_response({"ok": True})


@routes.control
async def put_file_raw(request: web.Request) -> web.Response:
    _state(request).put(request.match_info["id"], await request.read(), int(request.query.get("version", "1")))
    return web.json_response({"ok": True})


@routes.control
async def get_file(request: web.Request) -> web.Response:
    state = _state(request)
    file_id = request.query.get("id", "")
    if file_id not in state.files:
        return web.json_response({"error": "not_found"}, status=404)
    data = state.files[file_id]
    out = dict(state.meta.get(file_id, {}))
    out["size"] = len(data)
    out["base64"] = base64.b64encode(data).decode()
    return web.json_response(out)


@routes.streaming_body
async def put_content(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    state = _state(request)
    file_id = request.match_info["id"]
    data = await request.read()
    if file_id not in state.files:
        return web.json_response({"error": "not_found"}, status=404)
    try:
        if_version = int(request.query.get("ifVersion", ""))
    except ValueError:
        return web.json_response({"error": "bad_request"}, status=400)
    meta = state.meta.setdefault(file_id, {"version": 1, "folderId": None, "headers": {}, "fileName": None})
    if if_version != meta["version"]:
        return web.json_response({"error": "version_conflict"}, status=409)
    state.files[file_id] = data
    meta["version"] += 1
    meta["headers"] = _vl_headers(request)
    return web.json_response({"versionNo": meta["version"]})


async def _folder_upload(request: web.Request, folder: str) -> web.Response:
    state = _state(request)
    try:
        reader = await request.multipart()
    except (AssertionError, ValueError):
        return web.json_response({"error": "bad_request"}, status=400)
    data = None
    name = None
    part_type = None
    while True:
        part = await reader.next()
        if part is None:
            break
        if part.name == "file" and data is None:
            name = part.filename
            part_type = part.headers.get("Content-Type")
            data = await part.read()
        else:
            await part.release()
    if data is None:
        return web.json_response({"error": "bad_request"}, status=400)
    state.next_id += 1
    file_id = "sf%d" % state.next_id
    headers = _vl_headers(request)
    state.put(file_id, data, 1, int(folder), headers, name)
    state.uploads.append({"path": request.path, "query": request.query_string, "headers": headers,
                          "contentType": request.headers.get("Content-Type", ""), "fileName": name,
                          "partContentType": part_type, "fileId": file_id,
                          "body": base64.b64encode(data).decode()})
    return web.json_response({"file": {"fileId": file_id, "folderId": int(folder), "versionNo": 1},
                              "fileId": file_id})


@routes.control
async def list_uploads(request: web.Request) -> web.Response:
    return web.json_response(_state(request).uploads)


async def download(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    data = _state(request).files.get(request.match_info["id"])
    if data is None:
        return web.json_response({"message": "dosya yok"}, status=404)
    # In pieces: one large write over TLS costs the loop far more than its size, and a client that
    # gives up stops the rest.
    response = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
    response.content_length = len(data)
    await response.prepare(request)
    view = memoryview(data)
    for at in range(0, len(data), 1 << 20):
        await response.write(view[at:at + (1 << 20)])
    await response.write_eof()
    return response


async def _record_upload(request: web.Request) -> dict:
    body = await request.read()
    entry = {
        "path": request.path,
        "query": request.query_string,
        "headers": {k.lower(): v for k, v in request.headers.items() if k.lower().startswith("x-vl-")},
        "contentType": request.headers.get("Content-Type", ""),
        "body": base64.b64encode(body).decode(),
    }
    _state(request).uploads.append(entry)
    return entry


@routes.streaming_body
async def upload(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    folder = request.query.get("folderId")
    if folder is not None:
        if not folder.lstrip("-").isdigit():
            return web.json_response({"error": "bad_request"}, status=400)
        return await _folder_upload(request, folder)
    replace = request.query.get("replaceFileId")
    if replace is not None and replace not in _state(request).files:
        return web.json_response({"error": "not_found"}, status=409)
    await _record_upload(request)
    return web.json_response({"ok": True, "fileId": replace})


async def move_out(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    entry = await _record_upload(request)
    return web.json_response({"moved": True, "size": len(base64.b64decode(entry["body"]))})


async def get_keys(request: web.Request) -> web.Response:
    caller = context_of(request).require_caller(request)
    value = _state(request).keys.get(caller.user_id)
    if value is None:
        return web.json_response({"error": "no_keys"}, status=404)
    return web.json_response(value)


async def put_keys(request: web.Request) -> web.Response:
    caller = context_of(request).require_caller(request)
    _state(request).keys[caller.user_id] = await request.json()
    return web.json_response({"ok": True})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/__test/secure/files", put_file)
    app.router.add_post("/__test/secure/files/{id}", put_file_raw)
    app.router.add_get("/__test/secure/file", get_file)
    app.router.add_put("/storage/files/{id}/content", put_content)
    app.router.add_get("/__test/secure/uploads", list_uploads)
    app.router.add_get("/storage/download/{id}", download)
    app.router.add_post("/storage/upload", upload)
    app.router.add_post("/secure-area/move-out", move_out)
    app.router.add_get("/secure-area/keys", get_keys)
    app.router.add_put("/secure-area/keys", put_keys)
