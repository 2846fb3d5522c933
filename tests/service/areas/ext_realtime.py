"""The extensions' realtime hub: `GET /api/ext/v1/x/realtime/hub?access_token=T` (routed by `ext.py`,
which knows the tokens) upgrades to a WebSocket speaking JSON hub records ended by 0x1E.

The hub answers the handshake `{"protocol":"json","version":1}` with `{}`, every ping `{"type":6}`
with a ping, and every invocation (`"type":1` with an `invocationId`) with a completion: scripted
answers first, else `{"result": null}` (for "Join" `{"result": {"room": {"roomId": R}}}`).

Controls (`/__test/ext/hub/...`):
- `POST script` `{"refuse"?: [status, ...] (the next upgrades, in order), "handshake"?: text (the next
  handshake answer as sent, records and separators included; "" for none), "silent"?: bool (answer
  nothing at all, pings and completions included), "answers"?: {target: [answer, ...]}}` where an
  answer is `{"result": value}`, `{"error": text}` or `{"none": true}` (no completion).
- `GET received?since=N&waitMs=M` the records received (`{"conn", "record"}`, oldest first) from N
  on, waiting up to M ms for one: `{"next", "records": [...]}`. The handshake is recorded too.
- `GET connections` every upgrade: `{"conn", "extId", "userId", "open"}`; refused ones `{"status"}`.
- `POST send` `{"text", "times"?}` sends a text message as given (`times` times) to the newest open connection
  (`"bytes": n` sends that many bytes of a record that never ends); `POST close` `{"drop"?: bool}`
  sends a close frame, or drops the connection without one; `POST stall` stops reading from the newest
  connection (what the client writes then piles up in the socket until its buffers are full).
"""

import asyncio
import json

from aiohttp import WSMsgType, web

from base import websockets
from base.context import Context, context_of
from base.routes import control

SEP = "\x1e"
MAX_WAIT_MS = 20000


class HubState:
    def __init__(self):
        self.refuse = []
        self.handshake = None
        self.silent = False
        self.answers = {}
        self.records = []
        self.connections = []
        self.sockets = {}  # conn -> (WebSocketResponse, transport)
        self.changed = asyncio.Event()


def _hub(request: web.Request) -> HubState:
    return context_of(request).state("ext_hub", HubState)


def _notify(hub: HubState) -> None:
    hub.changed.set()
    hub.changed = asyncio.Event()


def _answer_for(hub: HubState, target: str, args):
    queued = hub.answers.get(target)
    if queued:
        return queued.pop(0)
    if target == "Join" and args:
        return {"result": {"room": {"roomId": args[0]}}}
    return {"result": None}


async def serve(request: web.Request, found) -> web.StreamResponse:
    """`found`: (user id, extension id) of the access token, or None."""
    hub = _hub(request)
    if found is None:
        hub.connections.append({"status": 401})
        return web.json_response({"error": "unauthorized"}, status=401)
    if hub.refuse:
        status = hub.refuse.pop(0)
        hub.connections.append({"status": status})
        return web.json_response({"error": "refused"}, status=status)
    ws = await websockets.accept(request, max_msg_size=4 * 1024 * 1024)
    conn = len(hub.connections)
    hub.connections.append({"conn": conn, "userId": found[0], "extId": found[1], "open": True})
    hub.sockets[conn] = (ws, request.transport)
    handshaken = False
    try:
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            for record in [r for r in msg.data.split(SEP) if r]:
                hub.records.append({"conn": conn, "record": record})
                _notify(hub)
                if hub.silent:
                    continue
                if not handshaken:
                    handshaken = True
                    text = hub.handshake if hub.handshake is not None else "{}" + SEP
                    hub.handshake = None
                    if text:
                        await ws.send_str(text)
                    continue
                try:
                    value = json.loads(record)
                except ValueError:
                    continue
                if not isinstance(value, dict):
                    continue
                if value.get("type") == 6:
                    await ws.send_str('{"type":6}' + SEP)
                elif value.get("type") == 1 and "invocationId" in value:
                    answer = _answer_for(hub, value.get("target", ""), value.get("arguments") or [])
                    if answer.get("none"):
                        continue
                    completion = {"type": 3, "invocationId": value["invocationId"]}
                    if "error" in answer:
                        completion["error"] = answer["error"]
                    else:
                        completion["result"] = answer.get("result")
                    await ws.send_str(json.dumps(completion) + SEP)
    finally:
        hub.connections[conn]["open"] = False
        hub.sockets.pop(conn, None)
        _notify(hub)
    return ws


@control
async def set_script(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    hub = _hub(request)
    if "refuse" in spec:
        hub.refuse = list(spec["refuse"])
    if "handshake" in spec:
        hub.handshake = spec["handshake"]
    if "silent" in spec:
        hub.silent = bool(spec["silent"])
    for target, answers in spec.get("answers", {}).items():
        hub.answers.setdefault(target, []).extend(answers)
    return web.json_response({"ok": True})


@control
async def received(request: web.Request) -> web.Response:
    hub = _hub(request)
    since = int(request.query.get("since", "0"))
    wait_ms = min(MAX_WAIT_MS, max(0, int(request.query.get("waitMs", "0"))))
    loop = asyncio.get_running_loop()
    deadline = loop.time() + wait_ms / 1000
    while len(hub.records) <= since and loop.time() < deadline:
        try:
            await asyncio.wait_for(hub.changed.wait(), deadline - loop.time())
        except asyncio.TimeoutError:
            break
    return web.json_response({"next": len(hub.records), "records": hub.records[since:]})


@control
async def connections(request: web.Request) -> web.Response:
    return web.json_response(_hub(request).connections)


def _newest(hub: HubState):
    if not hub.sockets:
        raise web.HTTPConflict(text=json.dumps({"error": "no_connection"}), content_type="application/json")
    return hub.sockets[max(hub.sockets)]  # (ws, transport)


@control
async def send(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    ws, _ = _newest(_hub(request))
    if "bytes" in spec:
        await ws.send_str('{"type":1,"target":"message","arguments":["' + "x" * int(spec["bytes"]))
    else:
        for _ in range(int(spec.get("times", 1))):
            await ws.send_str(spec["text"])
    return web.json_response({"ok": True})


@control
async def close(request: web.Request) -> web.Response:
    spec = json.loads(await request.read() or b"{}")
    ws, transport = _newest(_hub(request))
    if spec.get("drop"):
        if transport is not None:
            transport.abort()
    else:
        await ws.close()
    return web.json_response({"ok": True})


@control
async def stall(request: web.Request) -> web.Response:
    _, transport = _newest(_hub(request))
    if transport is not None:
        transport.pause_reading()
    return web.json_response({"ok": True})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/__test/ext/hub/script", set_script)
    app.router.add_get("/__test/ext/hub/received", received)
    app.router.add_get("/__test/ext/hub/connections", connections)
    app.router.add_post("/__test/ext/hub/send", send)
    app.router.add_post("/__test/ext/hub/close", close)
    app.router.add_post("/__test/ext/hub/stall", stall)
