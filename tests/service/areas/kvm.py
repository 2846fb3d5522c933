"""The KVM sessions of the user's devices and their keyboard layouts.

The calling device is the `X-Sync-Device` of an authorised caller.
`POST /api/kvm/sessions` {"targetDeviceId"}: a pending session from the caller to the target; answers
`{"sessionId", "relayUrl", "ticket", "state"}` and sends the target the hub event "KvmSessionRequest"
{"sessionId", "fromDeviceId", "controllerKeyFingerprint"?} (the hexadecimal SHA-256 of the caller's key,
when it has one). A pending or live session between the two
answers 409 `conflict` with its "sessionId".
`GET /api/kvm/sessions?live=1`: `{"items": [...]}` the live and pending sessions of the caller; without
`live=1` every session of the caller. `GET /api/kvm/sessions/{id}`: the session record
{"sessionId", "fromDeviceId", "toDeviceId", "controllerDeviceId", "targetDeviceId", "state",
"controllerPublicKey"?, "controllerKeyFingerprint"?, "reason"?} (the controller's key as the test's
device list gives it, else as it published it); 404 `no_session` for an id the caller is not part of.
`POST .../{id}/accept` (the target): state "live", answers `{"sessionId", "relayUrl", "ticket"}`, and the
controller gets "KvmSessionAccepted". `POST .../{id}/reject` {"reason"} (the target): state "rejected",
the controller gets "KvmSessionRejected" {"sessionId", "reason"}. `POST .../{id}/ticket`: a fresh
`{"ticket"}` for a live session, else 409 `not_live`. `DELETE .../{id}` {"reason"}: state "ended", the
other side gets "KvmSessionEnded" {"sessionId", "reason"}. A session already ended answers 409
`session_gone` to accept, reject and ticket.
Layouts: `GET /api/kvm/devices/self/layout`, `GET /api/kvm/devices/{deviceId}/layout` and
`GET /api/kvm/layout` (the account's) answer `{"version", "layout"}` (version 0, layout null before any
PUT); `PUT /api/kvm/devices/self/layout` {"version", "layout"} names the version the write builds on:
when it is the stored one the layout is stored as that version + 1 (the answer, `{"version", "layout"}`),
else 409 `version_conflict`. `POST /__test/kvm/layouts` {"deviceId", "version", "layout"} sets a device's
layout as it stands on the service.
KVM relay `GET /api/kvm/relay` (WebSocket, `Authorization: Kvm <ticket>`): each side of a session has
its own one-time ticket (creating hands out the controller's, accepting the target's, `.../ticket` a
fresh one of the caller's side; a ticket opens the relay once). A side alone gets {"t":"wait"}; when
both are there both get {"t":"peer"}; binary messages go to the other side as they are (each from the
read that brought it, while no message of that side waits before it); the side that stays gets
{"t":"peer_left"} when the other leaves; ending the session sends {"t":"end","reason"} to both and
closes them. A text from a client closes it with the reason "text_not_allowed", a message
over 65,536 bytes with "frame_too_large". `POST /__test/kvm/relay` {"sessionId", "side": "from" or
"to", and one of: "text" (sent to that side), "binary" (a binary message of that many zero bytes sent to that side), "close" (a reason, or null for a close frame without a
code), "drop" (the TCP connection ends without a close frame), "tamper" (one byte of the next binary
message to that side is flipped), "dropNext" (the next binary message to that side is not delivered)}
answers 404 while that side is not connected.
Test controls: `GET /__test/kvm/sessions` lists every session; `POST /__test/kvm/sessions` adds one
{"sessionId", "fromDeviceId", "toDeviceId", "state", "record"?, "announce"?} (a session left by an
earlier run, or a peer's request; "record" lays members over the session record, as a hostile service
would, a null member leaving it out) and announces a pending one to its target like a creation does (unless "announce" is false).
Faults (429 with or without Retry-After, bodies, slow answers, dropped connections) come from the fault
switches; every request is in the request log.
"""

import asyncio
import base64
import binascii
import hashlib
import os
import secrets
import time
import uuid
from typing import Any, Dict, List, Optional

from aiohttp import WSMsgType, web

from base import hub, websockets
from base.context import Context, context_of

from . import grants

SESSIONS = "/api/kvm/sessions"
RELAY_PATH = "/api/kvm/relay"
# Where the relay stamps each binary message it takes and forwards (bench/kvm_hops.py reads it).
HOP_TRACE = os.environ.get("VELORN_HOP_TRACE")


_HOP_FD: List[int] = []


def _hop(name: str, at_ns: int = 0) -> None:
    # Stamped first, then written with one append on a descriptor kept open.
    line = f"svc {name} {at_ns or time.monotonic_ns()}\n".encode()
    if not _HOP_FD:
        _HOP_FD.append(os.open(HOP_TRACE, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600))
    os.write(_HOP_FD[0], line)


class KvmSession:
    def __init__(self, sid: str, from_id: int, to_id: int, state: str = "pending") -> None:
        self.id = sid
        self.from_id = from_id
        self.to_id = to_id
        self.state = state
        self.reason: Optional[str] = None
        self.tickets: Dict[str, str] = {"from": secrets.token_hex(16), "to": secrets.token_hex(16)}
        self.sockets: Dict[str, web.WebSocketResponse] = {}
        self.actions: Dict[str, "asyncio.Queue[Dict[str, Any]]"] = {}
        self.tamper: Dict[str, bool] = {}
        self.drop_next: Dict[str, bool] = {}

        self.overrides: Dict[str, Any] = {}  # members a test lays over the record (a hostile service)

    def record(self, ctx: Context) -> Dict[str, Any]:
        out: Dict[str, Any] = {"sessionId": self.id, "fromDeviceId": self.from_id, "toDeviceId": self.to_id,
                               "controllerDeviceId": self.from_id, "targetDeviceId": self.to_id,
                               "state": self.state}
        key = _device_key(ctx, self.from_id)
        if key:
            out["controllerPublicKey"] = key
            fp = _key_sha256(key)
            if fp:
                out["controllerKeyFingerprint"] = fp
        if self.reason is not None:
            out["reason"] = self.reason
        for name, value in self.overrides.items():
            if value is None:
                out.pop(name, None)
            else:
                out[name] = value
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


def _device_key(ctx: Context, device_id: int) -> str:
    """The public key of a device: the one the test's device list gives it, else the one it published."""
    listed = ctx.state("grants", grants.GrantsState).devices
    item = next((d for d in listed if d.get("deviceId") == device_id), None)
    if item is not None and isinstance(item.get("publicKey"), str):
        return item["publicKey"]
    return grants.published_key(ctx, device_id)


def _key_sha256(key: str) -> str:
    """The SHA-256 of a key's bytes in hexadecimal, "" when the text is not Base64."""
    try:
        return hashlib.sha256(base64.b64decode(key.strip(), validate=True)).hexdigest()
    except (ValueError, binascii.Error):
        return ""


def _announce(ctx: Context, s: KvmSession) -> None:
    payload: Dict[str, Any] = {"sessionId": s.id, "fromDeviceId": s.from_id}
    fp = _key_sha256(_device_key(ctx, s.from_id))
    if fp:
        payload["controllerKeyFingerprint"] = fp
    hub.publish(ctx, s.to_id, "KvmSessionRequest", payload)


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
    return web.json_response({"sessionId": s.id, "relayUrl": _relay_url(ctx), "ticket": s.tickets["from"],
                              "state": s.state})


def _mine(request: web.Request, me: int) -> KvmSession:
    s = _state(request).sessions.get(request.match_info["id"])
    if s is None or me not in (s.from_id, s.to_id):
        raise web.HTTPNotFound(text='{"error":"no_session"}', content_type="application/json")
    return s


async def list_sessions(request: web.Request) -> web.Response:
    me = _me(request)
    live = request.query.get("live") == "1"
    items = [s.record(context_of(request)) for s in _state(request).sessions.values()
             if me in (s.from_id, s.to_id) and (not live or s.state in ("pending", "live"))]
    return web.json_response({"items": items})


async def get_session(request: web.Request) -> web.Response:
    return web.json_response(_mine(request, _me(request)).record(context_of(request)))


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
    return web.json_response({"sessionId": s.id, "relayUrl": _relay_url(ctx), "ticket": s.tickets["to"]})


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
    me = _me(request)
    s = _mine(request, me)
    if s.state != "live":
        return _error(409, "not_live")
    side = "from" if me == s.from_id else "to"
    s.tickets[side] = secrets.token_hex(16)
    return web.json_response({"ticket": s.tickets[side]})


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
        for queue in list(s.actions.values()):
            queue.put_nowait({"end": s.reason})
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
    if version != _layout_of(state, me)["version"]:
        return _error(409, "version_conflict")
    state.layouts[me] = {"version": version + 1, "layout": body["layout"]}
    hub.publish(ctx, me, "KvmLayoutChanged", {"deviceId": me, "version": version + 1})
    return web.json_response(state.layouts[me])


async def test_set_layout(request: web.Request) -> web.Response:
    body = await _body(request)
    device_id, version = body.get("deviceId"), body.get("version")
    if not _is_int(device_id) or not _is_int(version) or "layout" not in body:
        return _error(400, "bad_request")
    _state(request).layouts[device_id] = {"version": version, "layout": body["layout"]}
    return web.json_response({})


async def test_list(request: web.Request) -> web.Response:
    return web.json_response([s.record(context_of(request)) for s in _state(request).sessions.values()])


async def test_add(request: web.Request) -> web.Response:
    ctx = context_of(request)
    body = await _body(request)
    sid, from_id, to_id = body.get("sessionId"), body.get("fromDeviceId"), body.get("toDeviceId")
    if not isinstance(sid, str) or not _is_int(from_id) or not _is_int(to_id):
        return _error(400, "bad_request")
    overrides = body.get("record", {})
    if not isinstance(overrides, dict):
        return _error(400, "bad_request")
    s = KvmSession(sid, from_id, to_id, str(body.get("state", "pending")))
    s.overrides = overrides
    _state(request).sessions[sid] = s
    if s.state == "pending" and body.get("announce", True):
        _announce(ctx, s)
    return web.json_response(s.record(ctx))


RELAY_MAX_MESSAGE = 65536


def _by_ticket(state: KvmState, ticket: str) -> Optional[tuple]:
    for s in state.sessions.values():
        for side, t in s.tickets.items():
            if ticket and secrets.compare_digest(t, ticket):
                return s, side
    return None


def _send_at_once(ws: web.WebSocketResponse, data) -> int:
    """Sends `data` as one binary message now, through aiohttp's own framing, when that completes
    without waiting (no drain due, no compression): the monotonic nanoseconds at which the write began,
    or 0, with nothing sent, otherwise."""
    writer = getattr(ws, "_writer", None)
    transport = getattr(writer, "transport", None)
    if (transport is None or transport.is_closing() or getattr(writer, "_closing", True)
            or getattr(writer, "compress", True)
            or getattr(writer, "_output_size", 1 << 62) + len(data) + 16 > getattr(writer, "_limit", 0)):
        return 0
    step = writer._send_frame(data, WSMsgType.BINARY)
    began = time.monotonic_ns()
    try:
        step.send(None)
    except StopIteration:
        return began
    except ConnectionResetError:
        return 0
    step.close()  # not reached: no drain was due
    raise RuntimeError("relay: a send waited")


def _forward_at_once(ws: web.WebSocketResponse, take) -> None:
    """Binary messages parsed from `ws`'s socket go to `take(data)` first while nothing waits in its
    queue and its reader waits for the next one; those it does not take are queued as before."""
    queue = getattr(ws, "_reader", None)
    if queue is None or not hasattr(queue, "_waiter") or not hasattr(queue, "_buffer"):
        return
    queued = queue.feed_data

    def feed_data(msg, size=0) -> None:
        if (msg.type == WSMsgType.BINARY and queue._waiter is not None and not queue._buffer
                and take(msg.data)):
            return
        queued(msg, size)

    queue.feed_data = feed_data


async def relay(request: web.Request) -> web.StreamResponse:
    auth = request.headers.get("Authorization", "")
    found = _by_ticket(_state(request), auth[4:]) if auth.startswith("Kvm ") else None
    if found is None or found[0].state not in ("pending", "live"):
        return _error(401, "unauthorized")
    s, side = found
    if side in s.sockets:
        return _error(409, "side_connected")
    s.tickets[side] = secrets.token_hex(16)  # one connection per ticket
    ws = await websockets.accept(request, autoping=True, max_msg_size=0)
    other = "to" if side == "from" else "from"
    actions: "asyncio.Queue[Dict[str, Any]]" = asyncio.Queue()
    s.sockets[side] = ws
    s.actions[side] = actions
    s.tamper[side] = s.drop_next[side] = False
    if other in s.sockets:
        for peer in list(s.sockets.values()):
            await peer.send_json({"t": "peer"})
    else:
        await ws.send_json({"t": "wait"})

    def forward_now(data) -> bool:
        """A binary message handed on at once, from the socket's read, when nothing is queued before it
        and the forwarding below waits for its next message: the same checks and the same frame, without
        the queue's wake-up and a task switch on the way. False when the forwarding below is to take it."""
        target = s.sockets.get(other)
        if (target is None or target.closed or len(data) > RELAY_MAX_MESSAGE or s.drop_next.get(other)
                or (s.tamper.get(other) and data)):
            return False
        taken = time.monotonic_ns()
        began = _send_at_once(target, data)
        if not began:
            return False
        if HOP_TRACE:
            _hop("svc_in", taken)
            _hop("svc_out", began)
        return True

    _forward_at_once(ws, forward_now)

    async def forward() -> None:
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                actions.put_nowait({"close": "text_not_allowed"})
                return
            if msg.type != WSMsgType.BINARY:
                continue
            if HOP_TRACE:
                _hop("svc_in")
            if len(msg.data) > RELAY_MAX_MESSAGE:
                actions.put_nowait({"close": "frame_too_large"})
                return
            target = s.sockets.get(other)
            if target is None or target.closed:
                continue
            data = msg.data
            if s.drop_next.get(other):
                s.drop_next[other] = False
                continue
            if s.tamper.get(other) and data:
                s.tamper[other] = False
                flipped = bytearray(data)
                flipped[len(flipped) // 2] ^= 0x01
                data = bytes(flipped)
            if HOP_TRACE:
                _hop("svc_out")
            await target.send_bytes(data)

    reader = asyncio.ensure_future(forward())
    try:
        while not reader.done():
            getter = asyncio.ensure_future(actions.get())
            await asyncio.wait({reader, getter}, return_when=asyncio.FIRST_COMPLETED)
            if not getter.done():
                getter.cancel()
                break
            action = getter.result()
            if "text" in action:
                await ws.send_str(action["text"])
            elif "binary" in action:
                await ws.send_bytes(bytes(int(action["binary"])))
            elif "end" in action:
                await ws.send_json({"t": "end", "reason": action["end"]})
                await ws.close()
            elif "close" in action:
                if action["close"] is None:
                    # A close frame without a payload: no code, no reason.
                    request.transport.write(b"\x88\x00")
                    request.transport.close()
                else:
                    await ws.close(message=str(action["close"]).encode())
            elif "drop" in action:
                request.transport.close()
        # Messages still queued before a close request are not needed; the reader ends with the socket.
        while not actions.empty():
            action = actions.get_nowait()
            if "close" in action and action["close"] is not None and not ws.closed:
                await ws.close(message=str(action["close"]).encode())
        await reader
    finally:
        reader.cancel()
        if s.sockets.get(side) is ws:
            del s.sockets[side]
            s.actions.pop(side, None)
            target = s.sockets.get(other)
            if target is not None and not target.closed and s.state in ("pending", "live"):
                try:
                    await target.send_json({"t": "peer_left"})
                except ConnectionResetError:
                    pass
    return ws


async def test_relay(request: web.Request) -> web.Response:
    body = await _body(request)
    s = _state(request).sessions.get(body.get("sessionId"))
    side = body.get("side")
    if s is None or side not in s.sockets:
        return _error(404, "not_connected")
    if body.get("tamper"):
        s.tamper[side] = True
    elif body.get("dropNext"):
        s.drop_next[side] = True
    else:
        action = {k: body[k] for k in ("text", "binary", "close", "drop") if k in body}
        s.actions[side].put_nowait(action)
    return web.Response(status=204)


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get(RELAY_PATH, relay)
    app.router.add_post("/__test/kvm/relay", test_relay)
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
    app.router.add_post("/__test/kvm/layouts", test_set_layout)
    app.router.add_get("/__test/kvm/sessions", test_list)
    app.router.add_post("/__test/kvm/sessions", test_add)
