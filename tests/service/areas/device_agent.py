"""The assistant's jobs on a device: saved connections, job credentials and job results.

`GET /api/connections/{id}?redact=true`: the caller's saved connection without its secrets
(`password`, `privateKey` and `passphrase` left out of `connectionData`), 404 `connection_not_found`.
`POST /api/device-agent/jobs/{jobId}/credentials`: only for a registered device (device id and key):
`{"connectionData": {...}}` with the secrets, once per job; a second request, or one for a job the
test did not open, answers 409 `job_credentials_unavailable`; without device credentials 401
`device_required`.
`POST /api/device-agent/jobs/{jobId}/result`: `{"status", "result"?, "error"?}`, kept in arrival order.
`POST /api/device-agent/hub-ticket`: `{"ticket"}`, a new short-lived ticket for a registered device; 401
`device_required` without device credentials. Other answers come from fault rules.
Test controls: `POST /__test/device-agent/connections` `{"<id>": connectionData}` sets the saved
connections; `POST /__test/device-agent/jobs` `{"<jobId>": {"connectionId", "credentials"?}}` opens
jobs (`credentials` replaces what the job's credentials hold, to move a target after approval);
`GET /__test/device-agent/results` reads the results `[{"jobId", "body"}]`.
"""

import secrets
from typing import Any, Dict, List

from aiohttp import web

from base.context import Context, context_of

SECRETS = ("password", "privateKey", "passphrase")


class AgentState:
    def __init__(self) -> None:
        self.connections: Dict[str, Dict[str, Any]] = {}
        self.jobs: Dict[str, Dict[str, Any]] = {}
        self.handed: set = set()
        self.results: List[Dict[str, Any]] = []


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
    return web.json_response({"id": int(request.match_info["id"]), "connectionData": redacted})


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
    return web.json_response({"connectionData": data})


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
    return web.json_response({"ticket": "hub-" + secrets.token_hex(16)})


async def set_connections(request: web.Request) -> web.Response:
    _state(request).connections = {str(k): v for k, v in (await request.json()).items()}
    return web.json_response({"ok": True})


async def set_jobs(request: web.Request) -> web.Response:
    _state(request).jobs.update(await request.json())
    return web.json_response({"ok": True})


async def get_results(request: web.Request) -> web.Response:
    return web.json_response(_state(request).results)


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get("/api/connections/{id:-?[0-9]+}", get_connection)
    app.router.add_post("/api/device-agent/jobs/{job}/credentials", post_credentials)
    app.router.add_post("/api/device-agent/jobs/{job}/result", post_result)
    app.router.add_post("/api/device-agent/hub-ticket", post_hub_ticket)
    app.router.add_post("/__test/device-agent/connections", set_connections)
    app.router.add_post("/__test/device-agent/jobs", set_jobs)
    app.router.add_get("/__test/device-agent/results", get_results)
