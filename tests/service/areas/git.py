"""Git repositories over smart HTTP: `/git/<repo>.git/...` runs Debian's `git http-backend` (CGI) on
bare repositories under `<state-dir>/git-repos`, for callers with a registered session token.

Test controls:
  GET  /__test/git/root          {"root": folder holding the bare repositories}
  POST /__test/git/behaviour     (null is taken as {})
                                 {"readDelayMs"?: pause before each request-body piece is read,
                                  "readBytes"?: at most this many body bytes per read, the connection
                                                not read at all during the pause (0: what came),
                                  "stallMs"?: pause before any answer,
                                  "trickleMs"?: the backend's answer goes out one byte per pause,
                                  "packTrickleMs"?: a fetch's answer goes out as it comes but for
                                                    its pack data (side band 1), one byte per pause,
                                  "endlessAdvertisement"?: a reference listing that never ends,
                                  "endlessSideband"?: a fetch answered by progress messages for ever,
                                                      their counters moving,
                                  "sidebandRepeats"?: with "endlessSideband", the same progress line
                                                      again and again, empty keep-alives between,
                                  "endlessPack"?: a fetch answered by a pack that never ends,
                                  "endlessReport"?: a push answered by the lines of its report for ever,
                                  "report"?: [lines]: a push's pack read and dropped, answered by
                                             these report lines (then a flush) on side band 1,
                                  "redirect"?: {"<repo>": "<absolute URL prefix>"} answers 302,
                                  "answer"?: {"status", "body", "headers"} instead of the backend}
                                 a reset drops it
"""

import asyncio
import os
import random
import shutil
import struct
import zlib
from typing import Any, Dict, Optional

from aiohttp import web

from base import routes
from base.context import Context, context_of


class GitBehaviour:
    def __init__(self) -> None:
        self.read_delay_ms = 0
        self.read_bytes = 0
        self.stall_ms = 0
        self.trickle_ms = 0
        self.pack_trickle_ms = 0
        self.endless_advertisement = False
        self.endless_sideband = False
        self.sideband_repeats = False
        self.endless_pack = False
        self.endless_report = False
        self.report: Optional[list] = None
        self.redirect: Dict[str, str] = {}
        self.answer: Optional[Dict[str, Any]] = None
        self.largest_piece = 0


def _root(ctx: Context) -> str:
    root = os.path.join(ctx.state_dir, "git-repos")
    os.makedirs(root, exist_ok=True)
    return root


def _behaviour(ctx: Context) -> GitBehaviour:
    return ctx.state("git", GitBehaviour)


@routes.control
async def git_root(request: web.Request) -> web.Response:
    return web.json_response({"root": _root(context_of(request))})


@routes.control
async def git_behaviour(request: web.Request) -> web.Response:
    ctx = context_of(request)
    body = await request.json()
    if body is None:  # JSON null: no behaviour, as {}
        body = {}
    if not isinstance(body, dict):
        return web.json_response({"error": "behaviour must be an object"}, status=400)
    b = _behaviour(ctx)
    b.read_delay_ms = int(body.get("readDelayMs", 0))
    b.read_bytes = int(body.get("readBytes", 0))
    b.stall_ms = int(body.get("stallMs", 0))
    b.trickle_ms = int(body.get("trickleMs", 0))
    b.pack_trickle_ms = int(body.get("packTrickleMs", 0))
    b.endless_advertisement = bool(body.get("endlessAdvertisement", False))
    b.endless_sideband = bool(body.get("endlessSideband", False))
    b.sideband_repeats = bool(body.get("sidebandRepeats", False))
    b.endless_pack = bool(body.get("endlessPack", False))
    b.endless_report = bool(body.get("endlessReport", False))
    b.report = body.get("report")
    b.redirect = dict(body.get("redirect", {}))
    b.answer = body.get("answer")
    return web.json_response({"largestPiece": b.largest_piece})


def _transports(request: web.Request) -> list:
    """The connection's transports: under TLS, the one below it first."""
    transport = request.transport
    below = getattr(getattr(transport, "_ssl_protocol", None), "_transport", None)
    return [t for t in (below, transport) if t is not None]


def _socket_reading(request: web.Request, on: bool) -> None:
    """Pauses or resumes reading the connection's socket (under TLS the TLS layer would read ahead)."""
    for t in _transports(request):
        if not t.is_closing():
            (t.resume_reading if on else t.pause_reading)()


def _gone(request: web.Request) -> bool:
    transports = _transports(request)
    return not transports or any(t.is_closing() for t in transports)


def _pkt(payload: bytes) -> bytes:
    return b"%04x" % (len(payload) + 4) + payload


async def _endless_advertisement(request: web.Request, service: str) -> web.StreamResponse:
    """A well-formed listing of one service whose references never end."""
    response = web.StreamResponse(status=200, headers={"Content-Type": f"application/x-{service}-advertisement",
                                                       "Cache-Control": "no-cache"})
    await response.prepare(request)
    await response.write(_pkt(f"# service={service}\n".encode()) + b"0000")
    oid = b"1" * 40
    await response.write(_pkt(oid + b" HEAD\0side-band-64k ofs-delta\n"))
    n = 0
    try:
        while not _gone(request):
            batch = b"".join(_pkt(oid + b" refs/heads/b%09d\n" % (n + i)) for i in range(1000))
            n += 1000
            await response.write(batch)
            await asyncio.sleep(0)
    except ConnectionError:  # the client gave up: the end of this answer
        pass
    return response


async def _endless_sideband(request: web.Request, repeats: bool) -> web.StreamResponse:
    """The answer to a fetch: acknowledged, then progress messages on side band 2 and never a pack;
    `repeats`: always the same message, an empty keep-alive line on side band 1 after each."""
    await request.read()
    response = web.StreamResponse(status=200, headers={"Content-Type": "application/x-git-upload-pack-result",
                                                       "Cache-Control": "no-cache"})
    await response.prepare(request)
    await response.write(_pkt(b"NAK\n"))
    n = 0
    try:
        while not _gone(request):
            if repeats:
                await response.write(_pkt(b"\x02" + b"Counting objects: 1\r") + _pkt(b"\x01"))
            else:
                n += 1
                await response.write(_pkt(b"\x02" + b"Counting objects: %d\r" % n))
            await asyncio.sleep(0.001)
    except ConnectionError:  # the client gave up: the end of this answer
        pass
    return response


def _pack_object(kind: int, content: bytes) -> bytes:
    """One whole object of a pack: its type and size header, then its zlib stream."""
    size = len(content)
    head = bytearray([(kind << 4) | (size & 0x0F)])
    size >>= 4
    while size:
        head[-1] |= 0x80
        head.append(size & 0x7F)
        size >>= 7
    return bytes(head) + zlib.compress(content, 1)


async def _endless_pack(request: web.Request) -> web.StreamResponse:
    """The answer to a fetch: acknowledged, then on side band 1 a pack that declares ten million objects
    and sends blob after blob of 32 KiB without end."""
    await request.read()
    response = web.StreamResponse(status=200, headers={"Content-Type": "application/x-git-upload-pack-result",
                                                       "Cache-Control": "no-cache"})
    await response.prepare(request)
    await response.write(_pkt(b"NAK\n"))
    await response.write(_pkt(b"\x01PACK" + struct.pack(">II", 2, 10_000_000)))
    rng = random.Random(7)
    try:
        while not _gone(request):
            obj = _pack_object(3, rng.randbytes(32768))
            for at in range(0, len(obj), 65515):
                await response.write(_pkt(b"\x01" + obj[at:at + 65515]))
            await asyncio.sleep(0)
    except ConnectionError:  # the client gave up: the end of this answer
        pass
    return response


async def _endless_report(request: web.Request) -> web.StreamResponse:
    """The answer to a push: its report on side band 1, one refused reference after another, never ending."""
    await request.read()
    response = web.StreamResponse(status=200, headers={"Content-Type": "application/x-git-receive-pack-result",
                                                       "Cache-Control": "no-cache"})
    await response.prepare(request)
    await response.write(_pkt(b"\x01" + _pkt(b"unpack ok\n")))
    n = 0
    try:
        while not _gone(request):
            lines = b"".join(_pkt(b"ng refs/heads/b%09d refused\n" % (n + i)) for i in range(1000))
            n += 1000
            await response.write(_pkt(b"\x01" + lines))
            await asyncio.sleep(0)
    except ConnectionError:  # the client gave up: the end of this answer
        pass
    return response


async def _given_report(request: web.Request, lines: list) -> web.StreamResponse:
    """The answer to a push whose pack is dropped: the given report lines, then its end."""
    await request.read()
    response = web.StreamResponse(status=200, headers={"Content-Type": "application/x-git-receive-pack-result",
                                                       "Cache-Control": "no-cache"})
    await response.prepare(request)
    report = b"".join(_pkt(line.encode() + b"\n") for line in lines) + b"0000"
    await response.write(_pkt(b"\x01" + report) + b"0000")
    await response.write_eof()
    return response


@routes.streaming_body
async def git_http(request: web.Request) -> web.StreamResponse:
    ctx = context_of(request)
    b = _behaviour(ctx)
    tail = request.match_info["tail"]
    repo = tail.split("/", 1)[0]
    if repo in b.redirect:
        rest = tail[len(repo):]
        query = ("?" + request.query_string) if request.query_string else ""
        raise web.HTTPFound(b.redirect[repo] + rest + query)
    if b.stall_ms:
        await asyncio.sleep(b.stall_ms / 1000)
    if b.endless_advertisement and request.method == "GET" and "service" in request.query:
        return await _endless_advertisement(request, request.query["service"])
    if b.endless_sideband and request.method == "POST" and tail.endswith("/git-upload-pack"):
        return await _endless_sideband(request, b.sideband_repeats)
    if b.endless_pack and request.method == "POST" and tail.endswith("/git-upload-pack"):
        return await _endless_pack(request)
    if b.endless_report and request.method == "POST" and tail.endswith("/git-receive-pack"):
        return await _endless_report(request)
    if b.report is not None and request.method == "POST" and tail.endswith("/git-receive-pack"):
        return await _given_report(request, b.report)
    if b.answer is not None:
        a = b.answer
        body = a.get("body", "")
        return web.Response(status=int(a.get("status", 200)), headers=a.get("headers", {}),
                            body=body.encode() if isinstance(body, str) else body)
    caller = ctx.caller(request)
    if caller is None or caller.token is None:
        return web.Response(status=401, text="kimlik doğrulaması gerekli")

    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "GIT_PROJECT_ROOT": _root(ctx),
        "GIT_HTTP_EXPORT_ALL": "1",
        "PATH_INFO": "/" + tail,
        "REQUEST_METHOD": request.method,
        "QUERY_STRING": request.query_string,
        "CONTENT_TYPE": request.headers.get("Content-Type", ""),
        "REMOTE_USER": f"user{caller.user_id}",
        "REMOTE_ADDR": "127.0.0.1",
        "GATEWAY_INTERFACE": "CGI/1.1",
    }
    if "Content-Length" in request.headers:
        env["CONTENT_LENGTH"] = request.headers["Content-Length"]
    backend = shutil.which("git") or "/usr/bin/git"
    proc = await asyncio.create_subprocess_exec(backend, "http-backend", env=env, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)

    async def feed() -> None:
        try:
            while True:
                if b.read_bytes:
                    # Nothing leaves the client's socket meanwhile: the connection itself is not read
                    # (below the TLS layer, which would otherwise read ahead), then one piece is.
                    _socket_reading(request, False)
                    await asyncio.sleep(b.read_delay_ms / 1000)
                    _socket_reading(request, True)
                    piece = await request.content.read(b.read_bytes)
                else:
                    if b.read_delay_ms:
                        await asyncio.sleep(b.read_delay_ms / 1000)
                    piece = await request.content.readany()
                if not piece:
                    break
                b.largest_piece = max(b.largest_piece, len(piece))
                proc.stdin.write(piece)
                await proc.stdin.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            try:
                proc.stdin.close()
            except Exception:
                pass

    feeder = asyncio.ensure_future(feed())
    try:
        return await _relay_backend(request, proc, feeder, b)
    except ConnectionError:  # the client went away mid-answer
        return web.Response(status=499)
    finally:
        # A client that went away leaves neither the backend nor its feeder behind.
        if proc.returncode is None:
            try:
                proc.kill()
            except ProcessLookupError:
                pass
        feeder.cancel()
        await proc.wait()


async def _relay_backend(request: web.Request, proc, feeder: asyncio.Future, b: GitBehaviour) -> web.StreamResponse:
    status = 200
    headers: Dict[str, str] = {}
    while True:
        line = await proc.stdout.readline()
        if not line or line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        value = value.strip()
        if name.lower() == "status":
            status = int(value.split()[0])
        else:
            headers[name] = value
    response = web.StreamResponse(status=status, headers=headers)
    await response.prepare(request)
    if b.pack_trickle_ms and request.method == "POST" and request.path.endswith("/git-upload-pack"):
        await _trickle_pack(request, proc, response, b.pack_trickle_ms / 1000)
    while True:
        piece = await proc.stdout.read(65536)
        if not piece:
            break
        if not b.trickle_ms:
            await response.write(piece)
            continue
        for i in range(len(piece)):
            if _gone(request):
                raise ConnectionResetError("the client went away")
            await response.write(piece[i:i + 1])
            await asyncio.sleep(b.trickle_ms / 1000)
    await feeder
    await proc.wait()
    await response.write_eof()
    return response


async def _trickle_pack(request: web.Request, proc, response: web.StreamResponse, pause: float) -> None:
    """Relays the backend's pkt-lines: side-band 1 payloads one byte per pause, the rest at once."""
    buffer = b""
    while True:
        piece = await proc.stdout.read(65536)
        if not piece:
            break
        buffer += piece
        while len(buffer) >= 4:
            try:
                length = int(buffer[:4], 16)
            except ValueError:  # no pkt-line: the rest goes as it comes
                await response.write(buffer)
                return
            size = length if length > 4 else 4
            if len(buffer) < size:
                break
            line, buffer = buffer[:size], buffer[size:]
            if size <= 5 or line[4:5] != b"\x01":
                await response.write(line)
                continue
            await response.write(line[:5])
            for i in range(5, size):
                if _gone(request):
                    raise ConnectionResetError("the client went away")
                await response.write(line[i:i + 1])
                await asyncio.sleep(pause)
    if buffer:
        await response.write(buffer)


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get("/__test/git/root", git_root)
    app.router.add_post("/__test/git/behaviour", git_behaviour)
    app.router.add_route("GET", "/git/{tail:.*}", git_http)
    app.router.add_route("POST", "/git/{tail:.*}", git_http)
