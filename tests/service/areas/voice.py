"""The voice service: one UDP socket on loopback (its port is `voicePort` in the ready line and in
`GET /__test/voice/info`). It authenticates, puts members in rooms, answers pings and relays audio
between the members of a room; tests script its answers and read back every datagram.

Controls:
  POST /__test/voice/script   {"auth": [answers, ...], "join": [answers, ...], "pong": bool}
      each Auth (or Join) takes the next entry, a list of answers sent in order ([] is silence);
      with no entry left an Auth is accepted and a Join confirmed with a room state. An answer is
      "accept", {"status": N} (an AuthReply of two bytes) or {"hex": "..."} (any datagram).
  GET  /__test/voice/datagrams?since=N&waitMs=M&type=T
      {"next", "datagrams": [{"seq", "port", "type", "size", "hex", "time"}]}, waiting up to M ms
      for one (of type T) at or after N.
  POST /__test/voice/send     {"toUser" | "toPort", "hex", "fromOther"?}: a datagram to a client,
      from the service's socket or from another one; "hex" a list: those datagrams, one after the
      other at once.
  POST /__test/voice/stop, /__test/voice/start: the socket goes away and comes back on its port.
"""

import asyncio
import socket
import struct
import time
from typing import Dict, List, Optional, Tuple

from aiohttp import web

from base.context import Context, context_of
from base.routes import control

_HOST = "127.0.0.1"
_MAX_WAIT_MS = 30000
_KEY = "standin.voice"

Addr = Tuple[str, int]


class Member:
    def __init__(self, user_id: str, name: str, session: bytes) -> None:
        self.user_id = user_id
        self.name = name
        self.session = session
        self.room: Optional[str] = None
        self.max_users = 16


def _fixed(text: bytes, width: int) -> bytes:
    return text[:width].ljust(width, b"\0")


class VoiceServer(asyncio.DatagramProtocol):
    def __init__(self) -> None:
        self.port = 0
        self.transport: Optional[asyncio.DatagramTransport] = None
        self.changed = asyncio.Condition()
        self.clear()

    def clear(self) -> None:
        self.datagrams: List[dict] = []
        self.auth_script: List[list] = []
        self.join_script: List[list] = []
        self.pong = True
        self.members: Dict[Addr, Member] = {}
        self.sessions = 0
        if self.port and self.transport is None:  # a test stopped it: back on its port
            asyncio.get_running_loop().create_task(self.start())

    async def start(self) -> None:
        if self.transport is not None:
            return
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((_HOST, self.port))
        self.transport, _ = await loop.create_datagram_endpoint(lambda: self, sock=sock)
        self.port = sock.getsockname()[1]

    def stop(self) -> None:
        if self.transport is not None:
            self.transport.close()
            self.transport = None

    # The protocol's callbacks.
    def datagram_received(self, data: bytes, addr) -> None:
        addr = (addr[0], addr[1])
        self.datagrams.append({"seq": len(self.datagrams), "port": addr[1], "type": data[0] if data else None,
                               "size": len(data), "hex": data.hex(), "time": int(time.time() * 1000)})
        asyncio.get_running_loop().create_task(self._notify())
        if not data:
            return
        kind = data[0]
        if kind == 1:
            self._auth(data, addr)
        elif kind == 3:
            self._join(data, addr)
        elif kind == 4:
            self._leave(addr)
        elif kind == 5:
            self._relay(data, addr)
        elif kind == 11 and self.pong and len(data) >= 9:
            self.send(bytes([12]) + data[1:9], addr)

    def error_received(self, exc) -> None:  # ICMP reports from clients that went away
        pass

    async def _notify(self) -> None:
        async with self.changed:
            self.changed.notify_all()

    def send(self, data: bytes, addr: Addr) -> None:
        if self.transport is not None:
            self.transport.sendto(data, addr)

    def _answer(self, answers: list, addr: Addr, accept) -> None:
        for answer in answers:
            if answer == "accept":
                accept()
            elif isinstance(answer, dict) and "status" in answer:
                self.send(bytes([2, int(answer["status"]) & 0xFF]), addr)
            elif isinstance(answer, dict) and "hex" in answer:
                self.send(bytes.fromhex(answer["hex"]), addr)

    def _auth(self, data: bytes, addr: Addr) -> None:
        if len(data) < 99:
            return
        rest = data[97:].split(b"\0")
        user_id = rest[0].decode("utf-8", "replace")
        name = rest[1].decode("utf-8", "replace") if len(rest) > 1 else ""

        def accept() -> None:
            self.sessions += 1
            session = _fixed(f"session-{self.sessions}".encode(), 32)
            self.members[addr] = Member(user_id, name, session)
            self.send(bytes([2, 0]) + session, addr)

        answers = self.auth_script.pop(0) if self.auth_script else ["accept"]
        self._answer(answers, addr, accept)

    def _room_state(self, room: str, max_users: int) -> bytes:
        count = sum(1 for m in self.members.values() if m.room == room)
        return bytes([10]) + _fixed(room.encode(), 64) + b"\0" + struct.pack(">HH", count, max_users) + b"\0"

    def _tell_room(self, room: str) -> None:
        for addr, m in self.members.items():
            if m.room == room:
                self.send(self._room_state(room, m.max_users), addr)

    def _join(self, data: bytes, addr: Addr) -> None:
        member = self.members.get(addr)
        if member is None or len(data) < 102:
            return
        room = data[1:65].rstrip(b"\0").decode("utf-8", "replace")
        max_users = struct.unpack(">H", data[66:68])[0]

        def accept() -> None:
            old = member.room
            member.room = room
            member.max_users = max_users
            if old is not None and old != room:
                self._tell_room(old)
            self._tell_room(room)

        answers = self.join_script.pop(0) if self.join_script else ["accept"]
        self._answer(answers, addr, accept)

    def _leave(self, addr: Addr) -> None:
        member = self.members.get(addr)
        if member is None or member.room is None:
            return
        room, member.room = member.room, None
        self._tell_room(room)

    def _relay(self, data: bytes, addr: Addr) -> None:
        member = self.members.get(addr)
        if member is None or member.room is None or len(data) < 3:
            return
        uid = member.user_id.encode()[:255]
        out = bytes([5]) + data[1:3] + bytes([len(uid)]) + uid + data[3:]
        for other_addr, other in self.members.items():
            if other_addr != addr and other.room == member.room:
                self.send(out, other_addr)

    def address_of(self, user_id: str) -> Optional[Addr]:
        for addr, m in self.members.items():
            if m.user_id == user_id:
                return addr
        return None


def _server(request: web.Request) -> VoiceServer:
    return request.app[_KEY]


@control
async def voice_info(request: web.Request) -> web.Response:
    return web.json_response({"port": _server(request).port})


@control
async def voice_script(request: web.Request) -> web.Response:
    server = _server(request)
    body = await request.json()
    if "auth" in body:
        server.auth_script = list(body["auth"])
    if "join" in body:
        server.join_script = list(body["join"])
    if "pong" in body:
        server.pong = bool(body["pong"])
    return web.json_response({"ok": True})


@control
async def voice_datagrams(request: web.Request) -> web.Response:
    server = _server(request)
    since = max(0, int(request.query.get("since", "0")))
    wait_ms = min(_MAX_WAIT_MS, max(0, int(request.query.get("waitMs", "0"))))
    kind = request.query.get("type")
    wanted = int(kind) if kind is not None else None

    def found() -> List[dict]:
        return [d for d in server.datagrams[since:] if wanted is None or d["type"] == wanted]

    if not found() and wait_ms:
        try:
            async with server.changed:
                await asyncio.wait_for(server.changed.wait_for(lambda: bool(found())), wait_ms / 1000)
        except asyncio.TimeoutError:
            pass
    return web.json_response({"next": len(server.datagrams), "datagrams": found()})


@control
async def voice_send(request: web.Request) -> web.Response:
    server = _server(request)
    body = await request.json()
    if "toUser" in body:
        addr = server.address_of(body["toUser"])
    else:
        addr = (_HOST, int(body["toPort"]))
    if addr is None:
        raise web.HTTPNotFound(text="no such member")
    hexes = body["hex"] if isinstance(body["hex"], list) else [body["hex"]]
    for data in (bytes.fromhex(h) for h in hexes):
        if body.get("fromOther"):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                other.sendto(data, addr)
        else:
            server.send(data, addr)
    return web.json_response({"ok": True})


@control
async def voice_stop(request: web.Request) -> web.Response:
    _server(request).stop()
    return web.json_response({"ok": True})


@control
async def voice_start(request: web.Request) -> web.Response:
    await _server(request).start()
    return web.json_response({"ok": True})


def register(app: web.Application, ctx: Context) -> None:
    server = VoiceServer()
    app[_KEY] = server

    async def on_startup(_app: web.Application) -> None:
        await server.start()
        ctx.ready_info["voicePort"] = server.port

    async def on_cleanup(_app: web.Application) -> None:
        server.stop()

    app.on_startup.append(on_startup)
    app.on_cleanup.append(on_cleanup)
    ctx.on_reset(server.clear)
    app.router.add_get("/__test/voice/info", voice_info)
    app.router.add_post("/__test/voice/script", voice_script)
    app.router.add_get("/__test/voice/datagrams", voice_datagrams)
    app.router.add_post("/__test/voice/send", voice_send)
    app.router.add_post("/__test/voice/stop", voice_stop)
    app.router.add_post("/__test/voice/start", voice_start)
