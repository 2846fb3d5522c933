"""A device's hub connection: `GET /api/hub` upgrades to a WebSocket that carries JSON text messages.

The device speaks first, within 10 s:
    {"type": "hello", "deviceId", "kind": "ticket" | "legacy", "credential", "after"?, "epoch"?}
a ticket from `POST /api/device-agent/hub-ticket` (good once, for 60 s, for the device it was issued to)
or, while devices still move to tickets, the device key itself. A bad, used or expired credential closes
the connection with 4401 "unauthorized"; a first message that is no hello, 4400 "bad_hello". Then:
    service -> {"type": "welcome", "deviceId", "after", "epoch"}: every message numbered above `after` follows
    service -> {"type": "event", "seq", "event", "payload"}   in seq order, one mailbox per device
    device  -> {"type": "ack", "seq", "ok", "value"? | "error"?, "duplicate"?}   what handling it gave
    device  -> {"type": "signal", "sessionId", "payload"}      to the session's other device
    device  -> {"type": "ping"}  /  service -> {"type": "pong"}
`after` is the higher of what the device says it has (when it names this run's `epoch`) and what it
acknowledged, so a device that comes back (or loads its page again) gets what was queued while it was
away, once. A newer connection of the
same device replaces the older one (closed with 4409 "replaced"). Anything else a device sends is
ignored.
"""

import asyncio
import json
from typing import Any, Optional

from aiohttp import WSCloseCode, WSMsgType, web

from base import websockets
from base.context import Context

from .state import HubState

HELLO_WAIT = 10.0
MAX_SIGNAL = 64 * 1024
UNAUTHORIZED, BAD_HELLO, REPLACED = 4401, 4400, 4409


def _int(value: Any) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


class Connection:
    def __init__(self, ws: web.WebSocketResponse, device: int) -> None:
        self.ws = ws
        self.device = device

    async def close(self, code: int, message: str) -> None:
        await self.ws.close(code=code, message=message.encode())

    def drop(self) -> None:
        """Gone without a word, as when the network goes."""
        transport = self.ws._req.transport if self.ws._req is not None else None  # noqa: SLF001
        if transport is not None:
            transport.abort()


def _authorised(ctx: Context, hub: HubState, hello: dict) -> Optional[int]:
    device, kind, credential = _int(hello.get("deviceId")), hello.get("kind"), hello.get("credential")
    if device is None or not isinstance(credential, str) or not credential:
        return None
    if kind == "ticket":
        return device if hub.redeem_ticket(device, credential) else None
    if kind == "legacy":
        caller = ctx.users.identify(None, str(device), credential)
        return device if caller is not None and caller.device == str(device) else None
    return None


async def serve(request: web.Request, ctx: Context, hub: HubState) -> web.StreamResponse:
    if hub.outage:
        return web.json_response({"error": "unavailable"}, status=503)
    ws = await websockets.accept(request, heartbeat=20, max_msg_size=1024 * 1024)
    try:
        first = await ws.receive(timeout=HELLO_WAIT)
    except asyncio.TimeoutError:
        await ws.close(code=BAD_HELLO, message=b"bad_hello")
        return ws
    hello = None
    if first.type == WSMsgType.TEXT:
        try:
            hello = json.loads(first.data)
        except ValueError:
            hello = None
    if not isinstance(hello, dict) or hello.get("type") != "hello":
        await ws.close(code=BAD_HELLO, message=b"bad_hello")
        return ws
    device = _authorised(ctx, hub, hello)
    hub.connects.append({"deviceId": _int(hello.get("deviceId")), "kind": hello.get("kind"),
                         "accepted": device is not None})
    if device is None or hub.outage:
        await ws.close(code=UNAUTHORIZED if device is None else WSCloseCode.TRY_AGAIN_LATER,
                       message=b"unauthorized" if device is None else b"unavailable")
        return ws

    older = hub.connections.get(device)
    me = Connection(ws, device)
    hub.connections[device] = me
    hub.connections_moved()
    if older is not None:
        await older.close(REPLACED, "replaced")
    box = hub.mailbox(device)
    said = (_int(hello.get("after")) or 0) if hello.get("epoch") == hub.epoch else 0
    after = max(box.acked, said)
    sender = None
    try:
        await ws.send_json({"type": "welcome", "deviceId": device, "after": after, "epoch": hub.epoch})
        sender = asyncio.ensure_future(_send(ws, hub, device, after))
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                body = json.loads(msg.data)
            except ValueError:
                continue
            if isinstance(body, dict):
                await _received(ws, hub, device, body, len(msg.data))
    finally:
        if sender is not None:
            sender.cancel()
        if hub.connections.get(device) is me:
            del hub.connections[device]
            hub.connections_moved()
    return ws


async def _send(ws: web.WebSocketResponse, hub: HubState, device: int, after: int) -> None:
    box = hub.mailbox(device)
    cursor = after
    try:
        while not ws.closed:
            while cursor < len(box.messages):
                m = box.messages[cursor]
                await ws.send_json({"type": "event", "seq": m.seq, "event": m.event, "payload": m.payload})
                cursor += 1
            await box.changed.wait()
            box = hub.mailbox(device)
    except (ConnectionResetError, RuntimeError):
        pass


async def _received(ws: web.WebSocketResponse, hub: HubState, device: int, body: dict, size: int) -> None:
    kind = body.get("type")
    if kind == "ack":
        seq = _int(body.get("seq"))
        if seq is not None:
            outcome = {k: body[k] for k in ("ok", "value", "error", "duplicate") if k in body}
            hub.acknowledged(device, seq, outcome)
    elif kind == "signal":
        if size > MAX_SIGNAL:
            hub.mailbox(device).add("LinkSignalFailed", {"sessionId": body.get("sessionId"), "error": "too_large"},
                                    "failed")
        else:
            hub.signal_from(device, body.get("sessionId"), body.get("payload"))
    elif kind == "ping":
        await ws.send_json({"type": "pong"})
