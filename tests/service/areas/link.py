"""The link session API under `/api/link/sessions` and the session relay WebSocket
`/api/link/relay`.

Sessions live in memory. Creating one hands out side "a"'s relay ticket, accepting it side "b"'s.
The relay pairs the two sides of a session by their tickets (`Authorization: Kvm <ticket>`), tells
both {"t": "peer"} once both are there, forwards binary messages from one side to the other, tells
the remaining side {"t": "peer_left"} when one leaves, and {"t": "end", "reason"} to both when the
session is ended.

Devices: a caller that sends `X-Sync-Device` is that device (else its user id stands for it). Tests
register devices with `POST /__test/link/devices` (a device or a list: {"deviceId", "userId"?,
"publicKey" (Base64), "servedKey"? (the key shown to other devices instead), "servedFingerprint"? (the
fingerprint shown with it), "name"?, "platform"?,
"online"?, "link"?}); a session read by one of its two devices names the other as its peer, with the
peer's key and its short fingerprint (for a device the test did not register, the key it published with
`PUT /api/kvm/devices/self`). Creating a session for a registered device that is offline
answers 409 "offline"; a pending session between the same two devices answers 409 "exists" with its id.

`GET /api/link/availability` answers the record set with `POST /__test/link/availability` (default:
automatic connects off, no TURN); `POST /__test/link/ice` {"iceServers", "turn"} sets the ICE servers
that creating and accepting hand out (anything else: back to the default STUN entry);
`POST /__test/link/read-state` {"state"} makes every later read of one session report that state
(null: the session's own);
`GET /api/link/sessions` lists the caller device's sessions that have not ended, as {"items"}.

Hub events (base/hub) go to the devices as the service would push them: creating a session sends
"LinkSessionRequest" to the peer device, accepting it "LinkSessionAccepted" to the creating device,
ending or rejecting it "LinkSessionEnded" to the other side, a channel request "LinkChannelRequest" to
the other side (the capability nudge "LinkCapsNudge" is sent by areas/link_caps.py). A side is known by
the device credentials it calls with. Creating, accepting and ending sessions send the hub events with
the registered devices' names and key fingerprints. A device's signal for a session (sent on its hub
connection) goes to the session's other device; one for a session it is no member of fails with
"not_member", one for an ended session with "ended".

Test controls: `GET /__test/link/sessions` lists the sessions with their two devices,
`GET /__test/link/buckets` counts the logged link and KVM API requests per rate-limit
bucket (the client's rules), `POST /__test/link/relay-send` sends a text message to one connected
side or closes it with a reason.
"""

import asyncio
import base64
import hashlib
import secrets
import time
import uuid
from typing import Dict, Optional, Tuple

from aiohttp import WSMsgType, web

from areas.sync import SyncArea
from base import hub, routes, websockets
from base.auth import Caller
from base.context import Context, context_of

from . import grants

SESSIONS = "/api/link/sessions"
RELAY = "/api/link/relay"
TTL = 600
_REASON_OK = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")


def _iso(ts: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ts))


class Session:
    def __init__(self, session_id: str, creator: int, peer_device_id: int,
                 creator_device: Optional[int] = None) -> None:
        self.id = session_id
        self.creator = creator
        self.creator_device = creator_device  # the creating device, when it called as one
        self.peer_device_id = peer_device_id
        self.state = "pending"
        self.created = time.time()
        self.accepted: Optional[float] = None
        self.expires = self.created + TTL
        self.tickets = {"a": secrets.token_urlsafe(24), "b": secrets.token_urlsafe(24)}
        self.sockets: Dict[str, web.WebSocketResponse] = {}
        self.close_requests: Dict[str, "asyncio.Future[str]"] = {}
        self.end_reason: Optional[str] = None


class Device:
    def __init__(self, spec: dict) -> None:
        self.device_id = int(spec["deviceId"])
        self.user_id = spec.get("userId")
        self.public_key = spec.get("publicKey", "")
        self.served_key = spec.get("servedKey", self.public_key)
        self.served_fingerprint = spec.get("servedFingerprint")
        self.name = spec.get("name", f"device-{self.device_id}")
        self.platform = spec.get("platform", "linux")
        self.online = spec.get("online", True)
        self.link = spec.get("link", {"platform": self.platform})


def _fp16(key_b64: str) -> str:
    try:
        raw = base64.b64decode(key_b64, validate=True)
    except ValueError:
        return ""
    return hashlib.sha256(raw).digest()[:8].hex()


class LinkState:
    def __init__(self) -> None:
        self.sessions: Dict[str, Session] = {}
        self.devices: Dict[int, Device] = {}
        self.availability: dict = {"enabled": False, "turn": False, "turnReason": "not_granted"}
        self.ice: Optional[dict] = None  # {"iceServers", "turn"} handed out instead of the default
        self.read_state: Optional[str] = None  # the state reads of one session report instead

    def by_ticket(self, ticket: str) -> Optional[Tuple[Session, str]]:
        for session in self.sessions.values():
            for side, value in session.tickets.items():
                if secrets.compare_digest(value, ticket):
                    return session, side
        return None


def _state(request: web.Request) -> LinkState:
    return context_of(request).state("link", LinkState)


def _caller_device(request: web.Request) -> int:
    caller = context_of(request).require_caller(request)
    if caller.device is not None:
        try:
            return int(caller.device)
        except ValueError:
            pass
    return caller.user_id


def _side(session: Session, device: int) -> str:
    return "a" if device == session.creator else "b"


def _device(caller: Caller) -> Optional[int]:
    try:
        return int(caller.device) if caller.device is not None else None
    except ValueError:
        return None


def _other_sides(session: Session, caller: Caller) -> list:
    """The session's devices other than the caller's (both when the caller named no device)."""
    me = _device(caller)
    sides = [d for d in (session.creator_device, session.peer_device_id) if d is not None]
    return [d for d in sides if d != me]


def _device_record(ctx: Context, device_id: Optional[int]) -> dict:
    device = ctx.state("sync", SyncArea).devices.get(device_id) if device_id is not None else None
    return {"name": device.name if device else "Peer", "platform": device.platform if device else "linux"}


def _error(status: int, code: str, **extra) -> web.Response:
    return web.json_response({"error": code, **extra}, status=status)


def _relay_url(ctx: Context) -> str:
    return "wss://" + ctx.base_url.split("://", 1)[1] + RELAY


def _connection_fields(ctx: Context, session: Session, side: str) -> dict:
    ice = ctx.state("link", LinkState).ice
    return {
        "iceServers": ice["iceServers"] if ice else [{"urls": [f"stun:{ctx.domain}:3478"]}],
        "ttlSeconds": TTL,
        "turn": bool(ice and ice.get("turn")),
        "turnReason": None if ice and ice.get("turn") else "not_granted",
        "ticket": session.tickets[side],
        "relayUrl": _relay_url(ctx),
        "expiresIn": max(0, int(session.expires - time.time())),
    }


async def _body(request: web.Request) -> dict:
    if not request.body_exists:
        return {}
    try:
        body = await request.json()
    except ValueError:
        raise web.HTTPBadRequest(text='{"error": "bad_json"}', content_type="application/json")
    if not isinstance(body, dict):
        raise web.HTTPBadRequest(text='{"error": "bad_json"}', content_type="application/json")
    return body


def _session(request: web.Request) -> Session:
    session = _state(request).sessions.get(request.match_info["id"])
    if session is None or session.state == "ended":
        raise web.HTTPNotFound(text='{"error": "not_found"}', content_type="application/json")
    return session


async def create(request: web.Request) -> web.Response:
    ctx = context_of(request)
    caller = ctx.require_caller(request)
    me = _caller_device(request)
    body = await _body(request)
    peer = body.get("peerDeviceId")
    if not isinstance(peer, int) or isinstance(peer, bool):
        return _error(400, "bad_request")
    state = _state(request)
    known = state.devices.get(peer)
    if known is not None and not known.online:
        return _error(409, "offline")
    for existing in state.sessions.values():
        if existing.state == "pending" and {existing.creator, existing.peer_device_id} == {me, peer}:
            return _error(409, "exists", sessionId=existing.id)
    session = Session(str(uuid.uuid4()), me, peer, _device(caller))
    state.sessions[session.id] = session
    mine = state.devices.get(me)
    record = _device_record(ctx, me)
    published = grants.published_key(ctx, me)
    hub.publish(ctx, peer, "LinkSessionRequest", {
        "sessionId": session.id,
        "fromDeviceId": me,
        "fromName": mine.name if mine else record["name"],
        "fromPlatform": mine.platform if mine else record["platform"],
        "fromCreatedAt": None,
        "fromKeyFingerprint": _fp16(mine.served_key) if mine else (_fp16(published) if published
                                                                    else "000 000 000 000"),
        "expiresAt": _iso(session.expires),
    })
    return web.json_response({"sessionId": session.id, **_connection_fields(ctx, session, "a")})


def _session_info(ctx: Context, s: Session, me: int) -> dict:
    state = ctx.state("link", LinkState)
    side = _side(s, me)
    peer_id = s.peer_device_id if side == "a" else s.creator
    peer = state.devices.get(peer_id)
    # A device the test did not register shows the key it published, if any.
    published = "" if peer else grants.published_key(ctx, peer_id)
    record = _device_record(ctx, peer_id)
    key = peer.served_key if peer else (published or "cGVlci1rZXk=")
    return {
        "sessionId": s.id,
        "state": s.state,
        "role": side,
        "peerDeviceId": peer_id,
        "deviceA": s.creator,
        "deviceB": s.peer_device_id,
        "peerName": peer.name if peer else record["name"],
        "peerPlatform": peer.platform if peer else record["platform"],
        "peerPublicKey": key,
        "peerKeyFingerprint": ((peer.served_fingerprint or _fp16(key)) if peer
                               else (_fp16(published) if published else "000 000 000 000")),
        "peerCreatedAt": None,
        "createdAt": _iso(s.created),
        "acceptedAt": _iso(s.accepted) if s.accepted else None,
        "expiresAt": _iso(s.expires),
        "channels": [],
    }


async def get_session(request: web.Request) -> web.Response:
    me = _caller_device(request)
    s = _session(request)
    info = _session_info(context_of(request), s, me)
    if _state(request).read_state is not None:
        info["state"] = _state(request).read_state
    return web.json_response(info)


async def list_my_sessions(request: web.Request) -> web.Response:
    me = _caller_device(request)
    state = _state(request)
    items = [_session_info(context_of(request), s, me) for s in state.sessions.values()
             if s.state != "ended" and me in (s.creator, s.peer_device_id)]
    return web.json_response({"items": items})


async def availability(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    return web.json_response(_state(request).availability)


async def _end(session: Session, reason: str, ctx: Context = None, caller: Caller = None) -> None:
    if ctx is not None:
        for device in _other_sides(session, caller):
            hub.publish(ctx, device, "LinkSessionEnded", {"sessionId": session.id, "reason": reason})
    session.state = "ended"
    session.end_reason = reason
    for ws in list(session.sockets.values()):
        try:
            await ws.send_json({"t": "end", "reason": reason})
            await ws.close()
        except ConnectionResetError:
            pass
    session.sockets.clear()


def _reason(body: dict) -> Optional[str]:
    reason = body.get("reason")
    if not isinstance(reason, str) or not 1 <= len(reason) <= 32 or not set(reason) <= _REASON_OK:
        return None
    return reason


async def end(request: web.Request) -> web.Response:
    ctx = context_of(request)
    caller = ctx.require_caller(request)
    session = _session(request)
    reason = _reason(await _body(request))
    if reason is None:
        return _error(400, "bad_reason")
    await _end(session, reason, ctx, caller)
    return web.Response(status=204)


async def reject(request: web.Request) -> web.Response:
    ctx = context_of(request)
    caller = ctx.require_caller(request)
    session = _session(request)
    reason = _reason(await _body(request))
    if reason is None:
        return _error(400, "bad_reason")
    await _end(session, reason, ctx, caller)
    return web.Response(status=204)


async def accept(request: web.Request) -> web.Response:
    ctx = context_of(request)
    me = _caller_device(request)
    session = _session(request)
    if session.state != "pending":
        return _error(409, "not_pending", sessionId=session.id)
    if me == session.creator and context_of(request).require_caller(request).device is not None:
        return _error(403, "not_member")
    session.state = "active"
    session.accepted = time.time()
    if session.creator_device is not None:
        hub.publish(ctx, session.creator_device, "LinkSessionAccepted", {"sessionId": session.id})
    return web.json_response(_connection_fields(ctx, session, "b"))


async def ticket(request: web.Request) -> web.Response:
    ctx = context_of(request)
    me = _caller_device(request)
    session = _session(request)
    return web.json_response({"ticket": session.tickets[_side(session, me)], "relayUrl": _relay_url(ctx),
                              "expiresIn": TTL})


async def stats(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    _session(request)
    body = await _body(request)
    for key in ("bytesUp", "bytesDown", "secs"):
        if not isinstance(body.get(key), int):
            return _error(400, "bad_request")
    return web.Response(status=204)


async def channels(request: web.Request) -> web.Response:
    ctx = context_of(request)
    caller = ctx.require_caller(request)
    session = _session(request)
    body = await _body(request)
    if body.get("kind") not in ("input", "clipboard", "screen", "audio", "mic", "files", "drive", "shell", "tunnel"):
        return _error(400, "bad_kind")
    request_ = {"sessionId": session.id, "fromDeviceId": _device(caller), "kind": body["kind"]}
    if isinstance(body.get("port"), int):
        request_["port"] = body["port"]
    for device in _other_sides(session, caller):
        hub.publish(ctx, device, "LinkChannelRequest", request_)
    return web.Response(status=204)


@routes.control
async def list_sessions(request: web.Request) -> web.Response:
    """Every session: {"sessionId", "state", "deviceA", "deviceB", "endReason"}."""
    return web.json_response([
        {"sessionId": s.id, "state": s.state, "deviceA": s.creator_device, "deviceB": s.peer_device_id,
         "endReason": s.end_reason}
        for s in _state(request).sessions.values()])


async def renew(request: web.Request) -> web.Response:
    context_of(request).require_caller(request)
    session = _session(request)
    session.expires = time.time() + TTL
    return web.json_response({"expiresAt": _iso(session.expires)})


async def relay(request: web.Request) -> web.StreamResponse:
    auth = request.headers.get("Authorization", "")
    if not auth.startswith("Kvm "):
        return _error(401, "unauthorized")
    found = _state(request).by_ticket(auth[4:])
    if found is None or found[0].state == "ended":
        return _error(401, "unauthorized")
    session, side = found
    if side in session.sockets:
        return _error(409, "side_connected")
    ws = await websockets.accept(request, autoping=True)
    session.sockets[side] = ws
    close_request = asyncio.get_running_loop().create_future()
    session.close_requests[side] = close_request
    other = "b" if side == "a" else "a"
    if other in session.sockets:
        for peer_ws in list(session.sockets.values()):
            await peer_ws.send_json({"t": "peer"})

    async def forward() -> None:
        async for msg in ws:
            if msg.type == WSMsgType.BINARY:
                target = session.sockets.get(other)
                if target is not None and not target.closed:
                    await target.send_bytes(msg.data)

    reader = asyncio.ensure_future(forward())
    try:
        # A close asked for by a test is sent from this task, so the reason is the one that goes out.
        await asyncio.wait({reader, close_request}, return_when=asyncio.FIRST_COMPLETED)
        if close_request.done():
            await ws.close(message=close_request.result().encode())
        await reader
    finally:
        reader.cancel()
        if session.sockets.get(side) is ws:
            del session.sockets[side]
            target = session.sockets.get(other)
            if target is not None and not target.closed and session.state != "ended":
                try:
                    await target.send_json({"t": "peer_left"})
                except ConnectionResetError:
                    pass
    return ws


def _bucket(method: str, path: str) -> Optional[str]:
    path = path.split("?", 1)[0].rstrip("/")
    if len(path) > 8 and path.startswith("/api/kvm/"):
        if method == "GET":
            return "kvm-read"
        if method == "POST" and path == "/api/kvm/sessions":
            return "kvm-create"
        if method == "POST" and path.endswith("/ticket"):
            return "kvm-ticket"
        return "kvm-write"
    if not path.startswith("/api/link") and not path.startswith("/api/kvm"):
        return None
    if path == RELAY:
        return None
    if method == "GET":
        return "link-read"
    if method == "POST" and path == SESSIONS:
        return "link-create"
    if method == "POST" and path.endswith("/ticket"):
        return "tickets"
    return "link-write"


@routes.control
async def buckets(request: web.Request) -> web.Response:
    counts: Dict[str, int] = {}
    for entry in context_of(request).log.entries():
        bucket = _bucket(entry["method"], entry["path"])
        if bucket is not None:
            counts[bucket] = counts.get(bucket, 0) + 1
    return web.json_response(counts)


@routes.control
async def relay_send(request: web.Request) -> web.Response:
    """{"sessionId", "side", "text"} sends a text message to that side; {"sessionId", "side",
    "close": reason} closes its WebSocket with that reason. 404 while the side is not connected."""
    body = await request.json()
    session = _state(request).sessions.get(body.get("sessionId"))
    ws = session.sockets.get(body.get("side")) if session else None
    if ws is None:
        return _error(404, "not_connected")
    if "close" in body:
        request_ = session.close_requests.get(body.get("side"))
        if request_ is not None and not request_.done():
            request_.set_result(body["close"])
    else:
        await ws.send_str(body["text"])
    return web.Response(status=204)


@routes.control
async def add_devices(request: web.Request) -> web.Response:
    body = await request.json()
    state = _state(request)
    for spec in body if isinstance(body, list) else [body]:
        device = Device(spec)
        state.devices[device.device_id] = device
    return web.Response(status=204)


@routes.control
async def set_availability(request: web.Request) -> web.Response:
    _state(request).availability = await request.json()
    return web.Response(status=204)


async def set_ice(request: web.Request) -> web.Response:
    body = await request.json()
    _state(request).ice = body if isinstance(body, dict) and isinstance(body.get("iceServers"), list) else None
    return web.Response(status=204)


@routes.control
async def set_read_state(request: web.Request) -> web.Response:
    state = (await request.json()).get("state")
    _state(request).read_state = state if isinstance(state, str) else None
    return web.Response(status=204)


def _signal_peer(ctx: Context):
    """Where the hub sends a device's signal for a session: the session's other device."""
    def route(device: int, session_id: str):
        session = ctx.state("link", LinkState).sessions.get(session_id)
        if session is None:
            return None, "not_member"
        creator = session.creator_device if session.creator_device is not None else session.creator
        if device not in (creator, session.peer_device_id):
            return None, "not_member"
        if session.state == "ended":
            return None, "ended"
        return (session.peer_device_id if device == creator else creator), None
    return route


def register(app: web.Application, ctx: Context) -> None:
    hub.on_signal(ctx, _signal_peer(ctx))
    app.router.add_get(SESSIONS, list_my_sessions)
    app.router.add_get("/api/link/availability", availability)
    app.router.add_post("/__test/link/devices", add_devices)
    app.router.add_post("/__test/link/availability", set_availability)
    app.router.add_post("/__test/link/ice", set_ice)
    app.router.add_post("/__test/link/read-state", set_read_state)
    app.router.add_post(SESSIONS, create)
    app.router.add_get(SESSIONS + "/{id}", get_session)
    app.router.add_delete(SESSIONS + "/{id}", end)
    app.router.add_post(SESSIONS + "/{id}/reject", reject)
    app.router.add_post(SESSIONS + "/{id}/accept", accept)
    app.router.add_post(SESSIONS + "/{id}/ticket", ticket)
    app.router.add_post(SESSIONS + "/{id}/stats", stats)
    app.router.add_post(SESSIONS + "/{id}/channels", channels)
    app.router.add_post(SESSIONS + "/{id}/renew", renew)
    app.router.add_get(RELAY, relay)
    app.router.add_get("/__test/link/sessions", list_sessions)
    app.router.add_get("/__test/link/buckets", buckets)
    app.router.add_post("/__test/link/relay-send", relay_send)
