"""The Secure Area's side of the service: stored files (`GET /storage/download/{id}`, the replacing
upload `POST /storage/upload?replaceFileId=`), the move-out endpoint `POST /secure-area/move-out`, and a
small key-envelope store under `/secure-area/keys` for the API proxy. Callers need a bearer token or
device key (401 otherwise). Test controls put a stored file and read back what was uploaded."""

import base64

from aiohttp import web

from base import routes
from base.context import Context, context_of


class SecureAreaState:
    def __init__(self) -> None:
        self.files = {}     # id -> bytes
        self.uploads = []   # {"path", "query", "headers", "contentType", "body" (base64)}
        self.keys = {}      # user id -> JSON value


def _state(request: web.Request) -> SecureAreaState:
    return context_of(request).state("secure", SecureAreaState)


@routes.control
async def put_file(request: web.Request) -> web.Response:
    """{"id", "base64"}: stores (or replaces) a file."""
    body = await request.json()
    _state(request).files[body["id"]] = base64.b64decode(body["base64"])
    return web.json_response({"ok": True})


@routes.control
async def list_uploads(request: web.Request) -> web.Response:
    return web.json_response(_state(request).uploads)


async def download(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    data = _state(request).files.get(request.match_info["id"])
    if data is None:
        return web.json_response({"message": "dosya yok"}, status=404)
    return web.Response(body=data, content_type="application/octet-stream")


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


async def upload(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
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
    app.router.add_get("/__test/secure/uploads", list_uploads)
    app.router.add_get("/storage/download/{id}", download)
    app.router.add_post("/storage/upload", upload)
    app.router.add_post("/secure-area/move-out", move_out)
    app.router.add_get("/secure-area/keys", get_keys)
    app.router.add_put("/secure-area/keys", put_keys)
