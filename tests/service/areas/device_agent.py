"""The assistant's jobs on a device: saved connections, job credentials and job results.

`GET /api/connections/{id}?redact=true`: the caller's saved connection without its secrets
(`password`, `privateKey` and `passphrase` left out of `connectionData`) and with the user's `name` for
it when the test gave one, 404 `connection_not_found`.
`POST /api/device-agent/jobs/{jobId}/credentials`: only for a registered device (device id and key):
`{"connectionData": {...}}` with the secrets, once per job; a second request, or one for a job the
test did not open, answers 409 `job_credentials_unavailable`; without device credentials 401
`device_required`.
`POST /api/device-agent/jobs/{jobId}/result`: `{"status", "result"?, "error"?}`, kept in arrival order.
`POST /api/device-agent/hub-ticket`: `{"ticket"}`, a new ticket for a registered device, good for one hub
connection (base/hub) of that device within 60 s; 401
`device_required` without device credentials. Other answers come from fault rules.
`GET /api/device-agent/devices`: the devices' assistant settings as the test set them.
`PUT /api/device-agent/devices/{deviceId}`: stores the body as that device's setting and answers it back
with `deviceId` added.
`GET /api/connections/type/{kind}?redact=true`: the saved connections of a kind as the test set them.
Test controls: `POST /__test/device-agent/connections` `{"<id>": connectionData}` sets the saved
connections; `POST /__test/device-agent/names` `{"<id>": name}` names them;
`POST /__test/device-agent/jobs` `{"<jobId>": {"connectionId", "credentials"?, "top"?}}` opens
jobs (`credentials` replaces what the job's credentials hold, to move a target after approval; `top`
adds members beside `connectionData`);
`GET /__test/device-agent/results` reads the results `[{"jobId", "body"}]`;
`POST /__test/device-agent/devices` sets the device list;
`POST /api/storage/upload[?folderId=]` (multipart, part "file"): keeps the file and answers
`{"file": {"id", "name"}}`, or the answer the test set; `GET /api/storage/download/{fileId}`: a stored
file's bytes, 404 `file_not_found`. Controls: `POST /__test/device-agent/storage`
`{"files": {"<id>": base64}, "uploadAnswer"?: {"status", "body"}}`, `GET /__test/device-agent/uploads`
`[{"query", "fileName", "contentType", "base64"}]`; `POST /__test/device-agent/lists`
`{"<kind>": [...]}` sets the connection lists; `GET /__test/device-agent/puts` reads the PUT bodies.
"""

import base64
from typing import Any, Dict, List

from aiohttp import web

from base import hub, routes
from base.context import Context, context_of

SECRETS = ("password", "privateKey", "passphrase")


class AgentState:
    def __init__(self) -> None:
        self.connections: Dict[str, Dict[str, Any]] = {}
        self.names: Dict[str, Any] = {}
        self.jobs: Dict[str, Dict[str, Any]] = {}
        self.handed: set = set()
        self.results: List[Dict[str, Any]] = []
        self.devices: List[Any] = []
        self.lists: Dict[str, Any] = {}
        self.puts: List[Dict[str, Any]] = []
        self.files: Dict[str, bytes] = {}
        self.uploads: List[Dict[str, Any]] = []
        self.upload_answer: Any = None


def _state(request: web.Request) -> AgentState:
    return context_of(request).state("device_agent", AgentState)


def _error(status: int, code: str) -> web.Response:
    return web.json_response({"error": code}, status=status)


async def get_connection(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    data = _state(request).connections.get(request.match_info["id"])
    if data is None:
        return _error(404, "connection_not_found")
    redacted = {k: v for k, v in data.items() if k not in SECRETS}
    answer: Dict[str, Any] = {"id": int(request.match_info["id"])}
    if request.match_info["id"] in _state(request).names:
        answer["name"] = _state(request).names[request.match_info["id"]]
    answer["connectionData"] = redacted
    return web.json_response(answer)


async def post_credentials(request: web.Request) -> web.Response:
    caller = context_of(request).caller(request)
    if caller is None or caller.device is None or not request.headers.get("X-Sync-Key"):
        return _error(401, "device_required")
    state = _state(request)
    job_id = request.match_info["job"]
    job = state.jobs.get(job_id)
    if job is None or job_id in state.handed:
        return _error(409, "job_credentials_unavailable")
    state.handed.add(job_id)
    data = job.get("credentials")
    if data is None:
        data = state.connections.get(str(job.get("connectionId")))
    if data is None:
        return _error(404, "connection_not_found")
    answer: Dict[str, Any] = {"connectionData": data}
    answer.update(job.get("top") or {})
    return web.json_response(answer)


async def post_result(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    try:
        body = await request.json()
    except ValueError:
        return _error(400, "bad_request")
    _state(request).results.append({"jobId": request.match_info["job"], "body": body})
    return web.json_response({"ok": True})


async def post_hub_ticket(request: web.Request) -> web.Response:
    caller = context_of(request).caller(request)
    if caller is None or caller.device is None:
        return _error(401, "device_required")
    try:
        device = int(caller.device)
    except ValueError:
        return _error(401, "device_required")
    return web.json_response({"ticket": hub.issue_ticket(context_of(request), device)})


async def get_devices(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    return web.json_response(_state(request).devices)


async def put_device(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    raw = await request.text()
    state = _state(request)
    state.puts.append({"deviceId": int(request.match_info["id"]), "raw": raw})
    try:
        body = await request.json()
    except ValueError:
        return _error(400, "bad_request")
    answer = dict(body) if isinstance(body, dict) else {"body": body}
    answer["deviceId"] = int(request.match_info["id"])
    return web.json_response(answer)


async def get_list(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    return web.json_response(_state(request).lists.get(request.match_info["kind"], []))


async def set_devices(request: web.Request) -> web.Response:
    _state(request).devices = await request.json()
    return web.json_response({"ok": True})


async def set_lists(request: web.Request) -> web.Response:
    _state(request).lists = await request.json()
    return web.json_response({"ok": True})


async def get_puts(request: web.Request) -> web.Response:
    return web.json_response(_state(request).puts)


async def set_connections(request: web.Request) -> web.Response:
    _state(request).connections = {str(k): v for k, v in (await request.json()).items()}
    return web.json_response({"ok": True})


async def set_names(request: web.Request) -> web.Response:
    _state(request).names.update({str(k): v for k, v in (await request.json()).items()})
    return web.json_response({"ok": True})


async def set_jobs(request: web.Request) -> web.Response:
    _state(request).jobs.update(await request.json())
    return web.json_response({"ok": True})


async def get_results(request: web.Request) -> web.Response:
    return web.json_response(_state(request).results)


@routes.streaming_body
async def storage_upload(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    state = _state(request)
    reader = await request.multipart()
    entry = None
    while True:
        part = await reader.next()
        if part is None:
            break
        data = await part.read()
        if part.name == "file":
            entry = {"query": request.query_string, "fileName": part.filename,
                     "contentType": part.headers.get("Content-Type"), "base64": base64.b64encode(data).decode()}
    if entry is None:
        return _error(400, "file_missing")
    state.uploads.append(entry)
    file_id = str(len(state.uploads))
    state.files[file_id] = base64.b64decode(entry["base64"])
    if state.upload_answer is not None:
        return web.Response(status=state.upload_answer.get("status", 200),
                            text=state.upload_answer.get("body", ""), content_type="application/json")
    return web.json_response({"file": {"id": int(file_id), "name": entry["fileName"]}})


async def storage_download(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    data = _state(request).files.get(request.match_info["file"])
    if data is None:
        return _error(404, "file_not_found")
    return web.Response(body=data, content_type="application/octet-stream")


async def set_storage(request: web.Request) -> web.Response:
    body = await request.json()
    state = _state(request)
    for file_id, data in body.get("files", {}).items():
        state.files[str(file_id)] = base64.b64decode(data)
    if "uploadAnswer" in body:
        state.upload_answer = body["uploadAnswer"]
    return web.json_response({"ok": True})


async def get_uploads(request: web.Request) -> web.Response:
    return web.json_response(_state(request).uploads)


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/api/storage/upload", storage_upload)
    app.router.add_get("/api/storage/download/{file}", storage_download)
    app.router.add_post("/__test/device-agent/storage", set_storage)
    app.router.add_get("/__test/device-agent/uploads", get_uploads)
    app.router.add_get("/api/connections/{id:-?[0-9]+}", get_connection)
    app.router.add_post("/api/device-agent/jobs/{job}/credentials", post_credentials)
    app.router.add_post("/api/device-agent/jobs/{job}/result", post_result)
    app.router.add_post("/api/device-agent/hub-ticket", post_hub_ticket)
    app.router.add_get("/api/device-agent/devices", get_devices)
    app.router.add_put("/api/device-agent/devices/{id:-?[0-9]+}", put_device)
    app.router.add_get("/api/connections/type/{kind}", get_list)
    app.router.add_post("/__test/device-agent/devices", set_devices)
    app.router.add_post("/__test/device-agent/lists", set_lists)
    app.router.add_get("/__test/device-agent/puts", get_puts)
    app.router.add_post("/__test/device-agent/connections", set_connections)
    app.router.add_post("/__test/device-agent/names", set_names)
    app.router.add_post("/__test/device-agent/jobs", set_jobs)
    app.router.add_get("/__test/device-agent/results", get_results)
