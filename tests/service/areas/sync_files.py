"""Single files of a device's synced storage, as extensions' sync-file handles reach them.

GET  /api/storage/sync/{deviceId}/file?path=P            the content (Range "bytes=a-b" answers 206);
                                                          404 missing, 409 `is_directory` for a folder
PUT  /api/storage/sync/{deviceId}/file?path=P[&baseVersionId=V]
     body stored as it is, Content-Type kept; answers {"nodeId", "versionId"}.
     - a folder: 409 `is_directory`; a read-only device: 403 `read_only`
     - an existing file without baseVersionId: 409 `exists` (a PUT without a base never replaces a file)
     - an existing file whose version is not V: 409 `conflict`
     - a missing file with a baseVersionId: 409 `conflict` (it went away meanwhile)
POST /api/storage/sync/{deviceId}/move {"from", "to"}    404 missing, 409 `exists` when `to` is taken

Files are per user and device; a folder is any path that has files beneath it.
Test controls:
POST /__test/sync-files/file {"userId", "deviceId", "path", "contentBase64" | "size", "contentType"?,
     "cutAt"?, "stallAfter"?}  stores a file (a `size` makes that many pattern bytes). `cutAt`: the next
     GET declares the whole length, sends that many bytes and closes; `stallAfter`: sends that many bytes
     and then nothing until the client goes. Answers {"nodeId", "versionId"}.
GET  /__test/sync-files/file?userId&deviceId&path         {"nodeId", "versionId", "contentType", "size",
     "contentBase64" (up to 1 MiB), "sha256"}; 404 when missing
POST /__test/sync-files/read-only {"userId", "deviceId"}   PUTs on that device answer 403
"""

import asyncio
import base64
import hashlib
import json
from typing import Dict, Optional, Tuple

from aiohttp import web

from base import routes
from base.context import Context, context_of


class SyncFile:
    def __init__(self, node_id: int, version_id: int, content: bytes, content_type: str):
        self.node_id = node_id
        self.version_id = version_id
        self.content = content
        self.content_type = content_type
        self.cut_at: Optional[int] = None
        self.stall_after: Optional[int] = None


class SyncFilesState:
    def __init__(self):
        self.files: Dict[Tuple[int, int, str], SyncFile] = {}
        self.read_only = set()
        self.next_id = 1000

    def new_id(self) -> int:
        self.next_id += 1
        return self.next_id

    def is_folder(self, user: int, device: int, path: str) -> bool:
        prefix = path + "/"
        return any(u == user and d == device and p.startswith(prefix) for (u, d, p) in self.files)


def _err(status: int, code: str) -> web.Response:
    return web.json_response({"error": code, "message": code}, status=status)


def _where(request: web.Request):
    ctx = context_of(request)
    caller = ctx.require_caller(request)
    state = ctx.state("sync_files", SyncFilesState)
    return state, caller.user_id, int(request.match_info["device"]), request.query.get("path", "")


def _range(header: Optional[str], size: int) -> Optional[Tuple[int, int]]:
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[6:].partition("-")
    try:
        a = int(first)
        b = int(last) if last else size - 1
    except ValueError:
        return None
    return (a, min(b, size - 1))


async def get_file(request: web.Request) -> web.StreamResponse:
    state, user, device, path = _where(request)
    stored = state.files.get((user, device, path))
    if stored is None:
        if state.is_folder(user, device, path):
            return _err(409, "is_directory")
        return _err(404, "not_found")
    data = stored.content
    status = 200
    headers = {"Content-Type": stored.content_type}
    rng = _range(request.headers.get("Range"), len(data))
    if rng is not None and rng[0] < len(data):
        status = 206
        headers["Content-Range"] = f"bytes {rng[0]}-{rng[1]}/{len(data)}"
        data = data[rng[0]: rng[1] + 1]
    response = web.StreamResponse(status=status, headers=headers)
    response.content_length = len(data)
    await response.prepare(request)
    limit = stored.cut_at if stored.cut_at is not None else stored.stall_after
    if status == 200 and limit is not None:
        await response.write(data[:limit])
        if stored.cut_at is not None:
            request.transport.close()
            return response
        while request.transport is not None and not request.transport.is_closing():
            await asyncio.sleep(0.05)
        return response
    step = 1 << 20
    for i in range(0, len(data), step):
        await response.write(data[i: i + step])
    await response.write_eof()
    return response


@routes.streaming_body
async def put_file(request: web.Request) -> web.Response:
    state, user, device, path = _where(request)
    parts = []
    while True:
        piece = await request.content.read(1 << 20)
        if not piece:
            break
        parts.append(piece)
    content = b"".join(parts)
    if (user, device) in state.read_only:
        return _err(403, "read_only")
    if state.is_folder(user, device, path):
        return _err(409, "is_directory")
    base = request.query.get("baseVersionId")
    stored = state.files.get((user, device, path))
    if stored is not None and base is None:
        return _err(409, "exists")
    if base is not None and (stored is None or str(stored.version_id) != base):
        return _err(409, "conflict")
    content_type = request.headers.get("Content-Type", "application/octet-stream")
    if stored is None:
        stored = SyncFile(state.new_id(), state.new_id(), content, content_type)
        state.files[(user, device, path)] = stored
    else:
        stored.version_id = state.new_id()
        stored.content = content
        stored.content_type = content_type
    return web.json_response({"nodeId": stored.node_id, "versionId": stored.version_id})


async def move_file(request: web.Request) -> web.Response:
    ctx = context_of(request)
    caller = ctx.require_caller(request)
    state = ctx.state("sync_files", SyncFilesState)
    device = int(request.match_info["device"])
    body = json.loads(await request.read())
    src = (caller.user_id, device, body.get("from", ""))
    dst = (caller.user_id, device, body.get("to", ""))
    if src not in state.files:
        return _err(404, "not_found")
    if dst in state.files or state.is_folder(*dst):
        return _err(409, "exists")
    state.files[dst] = state.files.pop(src)
    return web.json_response({"success": True})


@routes.control
async def seed_file(request: web.Request) -> web.Response:
    ctx = context_of(request)
    state = ctx.state("sync_files", SyncFilesState)
    spec = json.loads(await request.read())
    if "contentBase64" in spec:
        content = base64.b64decode(spec["contentBase64"])
    else:
        size = int(spec["size"])
        content = (bytes(range(256)) * (size // 256 + 1))[:size]
    stored = SyncFile(state.new_id(), state.new_id(), content, spec.get("contentType", "application/octet-stream"))
    stored.cut_at = spec.get("cutAt")
    stored.stall_after = spec.get("stallAfter")
    state.files[(int(spec["userId"]), int(spec["deviceId"]), spec["path"])] = stored
    return web.json_response({"nodeId": stored.node_id, "versionId": stored.version_id})


@routes.control
async def show_file(request: web.Request) -> web.Response:
    ctx = context_of(request)
    state = ctx.state("sync_files", SyncFilesState)
    q = request.query
    stored = state.files.get((int(q["userId"]), int(q["deviceId"]), q["path"]))
    if stored is None:
        return _err(404, "not_found")
    out = {"nodeId": stored.node_id, "versionId": stored.version_id, "contentType": stored.content_type,
           "size": len(stored.content), "sha256": hashlib.sha256(stored.content).hexdigest()}
    if len(stored.content) <= 1 << 20:
        out["contentBase64"] = base64.b64encode(stored.content).decode()
    return web.json_response(out)


@routes.control
async def set_read_only(request: web.Request) -> web.Response:
    ctx = context_of(request)
    state = ctx.state("sync_files", SyncFilesState)
    spec = json.loads(await request.read())
    state.read_only.add((int(spec["userId"]), int(spec["deviceId"])))
    return web.json_response({})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get(r"/api/storage/sync/{device:-?\d+}/file", get_file)
    app.router.add_put(r"/api/storage/sync/{device:-?\d+}/file", put_file)
    app.router.add_post(r"/api/storage/sync/{device:-?\d+}/move", move_file)
    app.router.add_post("/__test/sync-files/file", seed_file)
    app.router.add_get("/__test/sync-files/file", show_file)
    app.router.add_post("/__test/sync-files/read-only", set_read_only)
