"""The KVM sessions of the user's devices and their keyboard layouts.

The calling device is the `X-Sync-Device` of an authorised caller.
`POST /api/kvm/sessions` {"targetDeviceId"}: a pending session from the caller to the target; answers
`{"sessionId", "relayUrl", "ticket", "state"}` and sends the target the hub event "KvmSessionRequest"
{"sessionId", "fromDeviceId", "controllerKeyFingerprint"}. A pending or live session between the two
answers 409 `conflict` with its "sessionId".
`GET /api/kvm/sessions?live=1`: `{"items": [...]}` the live and pending sessions of the caller; without
`live=1` every session of the caller. `GET /api/kvm/sessions/{id}`: the session record
{"sessionId", "fromDeviceId", "toDeviceId", "state", "reason"?}; 404 `no_session` for an id the caller
is not part of.
`POST .../{id}/accept` (the target): state "live", answers `{"sessionId", "relayUrl", "ticket"}`, and the
controller gets "KvmSessionAccepted". `POST .../{id}/reject` {"reason"} (the target): state "rejected",
the controller gets "KvmSessionRejected" {"sessionId", "reason"}. `POST .../{id}/ticket`: a fresh
`{"ticket"}` for a live session, else 409 `not_live`. `DELETE .../{id}` {"reason"}: state "ended", the
other side gets "KvmSessionEnded" {"sessionId", "reason"}. A session already ended answers 409
`session_gone` to accept, reject and ticket.
Layouts: `GET /api/kvm/devices/self/layout`, `GET /api/kvm/devices/{deviceId}/layout` and
`GET /api/kvm/layout` (the account's) answer `{"version", "layout"}` (version 0, layout null before any
PUT); `PUT /api/kvm/devices/self/layout` {"version", "layout"} stores it when the version is above the
stored one, else 409 `version_conflict`.
Test controls: `GET /__test/kvm/sessions` lists every session; `POST /__test/kvm/sessions` adds one
{"sessionId", "fromDeviceId", "toDeviceId", "state"} (a session left by an earlier run, or a peer's
request) and announces a pending one to its target like a creation does.
Faults (429 with or without Retry-After, bodies, slow answers, dropped connections) come from the fault
switches; every request is in the request log.
"""

import secrets
import uuid
from typing import Any, Dict, List, Optional

from aiohttp import web

from base import hub
from base.context import Context, context_of

SESSIONS = "/api/kvm/sessions"
RELAY_PATH = "/api/kvm/relay"


class KvmSession:
    def __init__(self, sid: str, from_id: int, to_id: int, state: str = "pending") -> None:
        self.id = sid
        self.from_id = from_id
        self.to_id = to_id
        self.state = state
        self.reason: Optional[str] = None
        self.ticket = secrets.token_hex(16)

    def record(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {"sessionId": self.id, "fromDeviceId": self.from_id, "toDeviceId": self.to_id,
                               "state": self.state}
        if self.reason is not None:
            out["reason"] = self.reason
        return out


class KvmState:
    def __init__(self) -> None:
        self.sessions: Dict[str, KvmSession] = {}
        self.layouts: Dict[int, Dict[str, Any]] = {}  # device id -> {"version", "layout"}


def _state(request: web.Request) -> KvmState:
    return context_of(request).state("kvm", KvmState)


def _error(status: int, code: str, **extra: Any) -> web.Response:
    return web.json_response({"error": code, **extra}, status=status)


def _me(request: web.Request) -> int:
    context_of(request).require_caller(request)
    try:
        return int(request.headers.get("X-Sync-Device", ""))
    except ValueError:
        raise web.HTTPBadRequest(text='{"error":"bad_device"}', content_type="application/json")


async def _body(request: web.Request) -> Dict[str, Any]:
    if not request.body_exists:
        return {}
    try:
        body = await request.json()
    except ValueError:
        raise web.HTTPBadRequest(text='{"error":"bad_request"}', content_type="application/json")
    if not isinstance(body, dict):
        raise web.HTTPBadRequest(text='{"error":"bad_request"}', content_type="application/json")
    return body


def _relay_url(ctx: Context) -> str:
    return ctx.base_url.replace("https://", "wss://", 1) + RELAY_PATH


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _announce(ctx: Context, s: KvmSession) -> None:
    hub.publish(ctx, s.to_id, "KvmSessionRequest", {
        "sessionId": s.id, "fromDeviceId": s.from_id, "controllerKeyFingerprint": ""})


async def create(request: web.Request) -> web.Response:
    ctx = context_of(request)
    me = _me(request)
    body = await _body(request)
    target = body.get("targetDeviceId")
    if not _is_int(target):
        return _error(400, "bad_request")
    state = _state(request)
    for s in state.sessions.values():
        if s.state in ("pending", "live") and {s.from_id, s.to_id} == {me, target}:
            return _error(409, "conflict", sessionId=s.id)
    s = KvmSession(str(uuid.uuid4()), me, target)
    state.sessions[s.id] = s
    _announce(ctx, s)
    return web.json_response({"sessionId": s.id, "relayUrl": _relay_url(ctx), "ticket": s.ticket,
                              "state": s.state})


def _mine(request: web.Request, me: int) -> KvmSession:
    s = _state(request).sessions.get(request.match_info["id"])
    if s is None or me not in (s.from_id, s.to_id):
        raise web.HTTPNotFound(text='{"error":"no_session"}', content_type="application/json")
    return s


async def list_sessions(request: web.Request) -> web.Response:
    me = _me(request)
    live = request.query.get("live") == "1"
    items = [s.record() for s in _state(request).sessions.values()
             if me in (s.from_id, s.to_id) and (not live or s.state in ("pending", "live"))]
    return web.json_response({"items": items})


async def get_session(request: web.Request) -> web.Response:
    return web.json_response(_mine(request, _me(request)).record())


async def accept(request: web.Request) -> web.Response:
    ctx = context_of(request)
    me = _me(request)
    s = _mine(request, me)
    if s.to_id != me:
        return _error(403, "not_target")
    if s.state != "pending":
        return _error(409, "session_gone")
    s.state = "live"
    hub.publish(ctx, s.from_id, "KvmSessionAccepted", {"sessionId": s.id})
    return web.json_response({"sessionId": s.id, "relayUrl": _relay_url(ctx), "ticket": s.ticket})


async def reject(request: web.Request) -> web.Response:
    ctx = context_of(request)
    me = _me(request)
    s = _mine(request, me)
    body = await _body(request)
    if s.to_id != me:
        return _error(403, "not_target")
    if s.state != "pending":
        return _error(409, "session_gone")
    s.state = "rejected"
    s.reason = str(body.get("reason", "denied"))
    hub.publish(ctx, s.from_id, "KvmSessionRejected", {"sessionId": s.id, "reason": s.reason})
    return web.json_response({})


async def ticket(request: web.Request) -> web.Response:
    s = _mine(request, _me(request))
    if s.state != "live":
        return _error(409, "not_live")
    s.ticket = secrets.token_hex(16)
    return web.json_response({"ticket": s.ticket})


async def end(request: web.Request) -> web.Response:
    ctx = context_of(request)
    me = _me(request)
    s = _mine(request, me)
    body = await _body(request)
    if s.state in ("pending", "live"):
        s.state = "ended"
        s.reason = str(body.get("reason", "ended"))
        other = s.to_id if me == s.from_id else s.from_id
        hub.publish(ctx, other, "KvmSessionEnded", {"sessionId": s.id, "reason": s.reason})
    return web.json_response({})


def _layout_of(state: KvmState, device_id: int) -> Dict[str, Any]:
    return state.layouts.get(device_id, {"version": 0, "layout": None})


async def get_self_layout(request: web.Request) -> web.Response:
    return web.json_response(_layout_of(_state(request), _me(request)))


async def get_device_layout(request: web.Request) -> web.Response:
    _me(request)
    try:
        device_id = int(request.match_info["device"])
    except ValueError:
        return _error(400, "bad_request")
    return web.json_response(_layout_of(_state(request), device_id))


async def get_account_layout(request: web.Request) -> web.Response:
    _me(request)
    layouts = _state(request).layouts
    newest = max(layouts.values(), key=lambda v: v["version"], default={"version": 0, "layout": None})
    return web.json_response(newest)


async def put_self_layout(request: web.Request) -> web.Response:
    ctx = context_of(request)
    me = _me(request)
    body = await _body(request)
    version = body.get("version")
    state = _state(request)
    if not _is_int(version) or "layout" not in body:
        return _error(400, "bad_request")
    if version <= _layout_of(state, me)["version"]:
        return _error(409, "version_conflict")
    state.layouts[me] = {"version": version, "layout": body["layout"]}
    hub.publish(ctx, me, "KvmLayoutChanged", {"deviceId": me, "version": version})
    return web.json_response(state.layouts[me])


async def test_list(request: web.Request) -> web.Response:
    return web.json_response([s.record() for s in _state(request).sessions.values()])


async def test_add(request: web.Request) -> web.Response:
    ctx = context_of(request)
    body = await _body(request)
    sid, from_id, to_id = body.get("sessionId"), body.get("fromDeviceId"), body.get("toDeviceId")
    if not isinstance(sid, str) or not _is_int(from_id) or not _is_int(to_id):
        return _error(400, "bad_request")
    s = KvmSession(sid, from_id, to_id, str(body.get("state", "pending")))
    _state(request).sessions[sid] = s
    if s.state == "pending":
        _announce(ctx, s)
    return web.json_response(s.record())


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post(SESSIONS, create)
    app.router.add_get(SESSIONS, list_sessions)
    app.router.add_get(SESSIONS + "/{id}", get_session)
    app.router.add_post(SESSIONS + "/{id}/accept", accept)
    app.router.add_post(SESSIONS + "/{id}/reject", reject)
    app.router.add_post(SESSIONS + "/{id}/ticket", ticket)
    app.router.add_delete(SESSIONS + "/{id}", end)
    app.router.add_get("/api/kvm/devices/self/layout", get_self_layout)
    app.router.add_put("/api/kvm/devices/self/layout", put_self_layout)
    app.router.add_get("/api/kvm/devices/{device}/layout", get_device_layout)
    app.router.add_get("/api/kvm/layout", get_account_layout)
    app.router.add_get("/__test/kvm/sessions", test_list)
    app.router.add_post("/__test/kvm/sessions", test_add)
