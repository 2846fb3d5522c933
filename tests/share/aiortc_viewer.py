#!/usr/bin/python3
"""A bare viewer of a share, made of aiortc: it offers, takes the sharer's answer and candidates, opens
data channels as a viewing device does and checks what the sharing side makes of them.

Signalling travels as JSON lines: {"signal": payload} on standard output for the sharer, the
sharer's {"signal": payload} on standard input. Results are lines {"ok": name} or {"fail": name,
"why": text}; {"ready": name} asks the test for a step of its own (answered by {"go": name}), and
{"done": true} ends the run.

  aiortc_viewer.py tcp   TARGET_PORT   the share's target is the echo server this script runs there
  aiortc_viewer.py relay TARGET_PORT   one tcp echo through a relay-only share
  aiortc_viewer.py udp                 the share's target is a UDP echo of the test
  aiortc_viewer.py http  FILE_SIZE     the share's target is `python3 -m http.server` of the test,
                                       serving "big.bin" (FILE_SIZE bytes of pattern) and "dir/"
  aiortc_viewer.py site  TARGET_PORT   the share's target is the aiohttp site this script runs there
  aiortc_viewer.py site-tls TARGET_PORT  the same site over HTTPS with a self-signed certificate
  aiortc_viewer.py hostile TARGET_PORT   the share's target is a raw HTTP listener this script runs
                                       there, recording every byte the sharer sends it
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# Loopback only, like the sharer of the test: no check ever goes to another address of this machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

WAIT = 20  # seconds; a guard against a hang, never a timing check
SESSION = "s-1"


def out(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Viewer:
    def __init__(self):
        self.pc = RTCPeerConnection()
        self.inbox = {}  # step name -> future of the test's "go"
        self.up = asyncio.Event()
        self.pc.on("connectionstatechange", self.on_state)

    def on_state(self):
        if self.pc.connectionState == "connected":
            self.up.set()

    async def read_input(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            record = json.loads(line)
            if "signal" in record:
                await self.on_signal(record["signal"])
            elif "go" in record:
                self.inbox.setdefault(record["go"], asyncio.get_running_loop().create_future()).set_result(True)

    async def on_signal(self, payload):
        if payload.get("session") != SESSION:
            return
        if payload["type"] == "answer":
            await self.pc.setRemoteDescription(RTCSessionDescription(payload["sdp"], "answer"))
        elif payload["type"] == "ice":
            line = payload["candidate"]
            if line.startswith("candidate:"):
                line = line[len("candidate:"):]
            if not line:
                return
            candidate = candidate_from_sdp(line)
            candidate.sdpMid = payload.get("sdpMid")
            candidate.sdpMLineIndex = payload.get("sdpMLineIndex")
            await self.pc.addIceCandidate(candidate)

    async def step(self, name):
        out({"ready": name})
        future = self.inbox.setdefault(name, asyncio.get_running_loop().create_future())
        await asyncio.wait_for(future, WAIT)

    async def offer(self):
        # aiortc gathers every candidate before it completes the description: they ride in the offer.
        await self.pc.setLocalDescription(await self.pc.createOffer())
        out({"signal": {"type": "offer", "session": SESSION, "sdp": self.pc.localDescription.sdp}})

    async def connected(self):
        try:
            await asyncio.wait_for(self.up.wait(), WAIT)
            return True
        except asyncio.TimeoutError:
            return False


class Probe:
    """A data channel with what it received and whether it closed."""

    def __init__(self, pc, label, **options):
        self.channel = pc.createDataChannel(label, **options)
        self.messages = asyncio.Queue()
        self.opened = asyncio.Event()
        self.closed = asyncio.Event()
        self.channel.on("open", self.opened.set)
        self.channel.on("close", self.closed.set)
        self.channel.on("message", self.messages.put_nowait)

    async def open(self):
        await asyncio.wait_for(self.opened.wait(), WAIT)

    async def wait_closed(self):
        await asyncio.wait_for(self.closed.wait(), WAIT)

    async def receive_bytes(self, count):
        got = b""
        while len(got) < count:
            got += await asyncio.wait_for(self.messages.get(), WAIT)
        return got


async def check(name, coro):
    try:
        await coro
        out({"ok": name})
    except Exception as e:  # noqa: BLE001 - every failure is a result line
        out({"fail": name, "why": f"{type(e).__name__}: {e}"})


class EchoTarget:
    """The TCP target: echoes, and says how each connection of the sharer ended: "end" (its end of
    stream) or "reset"."""

    def __init__(self):
        self.ended = asyncio.Queue()

    async def serve(self, port):
        return await asyncio.start_server(self.on_client, "127.0.0.1", port)

    async def on_client(self, reader, writer):
        how = "end"
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionResetError, BrokenPipeError):
            how = "reset"
        writer.close()
        self.ended.put_nowait(how)


async def tcp_run(viewer, port):
    target = EchoTarget()
    server = await target.serve(port)
    pc = viewer.pc
    ctl = Probe(pc, "ctl")
    first = Probe(pc, "tcp")
    await viewer.offer()
    if not await viewer.connected():
        out({"fail": "connected", "why": "no connection"})
        return
    await first.open()

    async def echo():
        first.channel.send(json.dumps({"t": "open", "x": 1}))
        first.channel.send(b"hello")
        got = await first.receive_bytes(5)
        assert got == b"hello", got
        first.channel.send("a text is not data")
        first.channel.send(b"again")
        got = await first.receive_bytes(5)
        assert got == b"again", got
    await check("tcp echo", echo())

    async def half_close():
        p = Probe(pc, "tcp")
        await p.open()
        p.channel.send(json.dumps({"t": "open"}))
        p.channel.send(b"last words\n")
        p.channel.send(b"")  # the viewer's end of stream
        got = await p.receive_bytes(11)
        assert got == b"last words\n", got
        await p.wait_closed()  # the target ended after the reply
        assert await asyncio.wait_for(target.ended.get(), WAIT) == "end"
    await check("tcp half-close", half_close())

    async def windowed():
        # A viewer that asks for windows is answered first; the sharer grants back what it wrote to the
        # target, and ends its stream with an empty message before the channel closes.
        p = Probe(pc, "tcp")
        await p.open()
        p.channel.send(json.dumps({"t": "open", "v": 2}))
        answer = await asyncio.wait_for(p.messages.get(), WAIT)
        assert answer == '{"t":"open","v":2}', answer
        data = pattern(300_000)
        for i in range(0, len(data), 16384):
            p.channel.send(data[i:i + 16384])
        echoed, grants = b"", 0
        while len(echoed) < len(data) or grants < 262_144:
            message = await asyncio.wait_for(p.messages.get(), WAIT)
            if isinstance(message, str):
                grant = json.loads(message)
                assert grant["t"] == "window" and grant["n"] > 0, grant
                grants += grant["n"]
            else:
                echoed += message
        assert echoed == data and grants <= len(data), (len(echoed), grants)
        p.channel.send(b"")  # the target ends after the echo: so does the stream
        last = await asyncio.wait_for(p.messages.get(), WAIT)
        assert last == b"", last
        await p.wait_closed()
        assert await asyncio.wait_for(target.ended.get(), WAIT) == "end"
    await check("tcp windowed", windowed())

    async def refused(label, first_message):
        p = Probe(pc, label)
        if first_message is not None:
            await p.open()
            p.channel.send(first_message)
        await p.wait_closed()
    for name, label, first_message in [
        ("binary first message", "tcp", b"x"),
        ("open in capitals", "tcp", json.dumps({"t": "OPEN"})),
        ("json array", "tcp", "[1]"),
        ("not json", "tcp", "open"),
        ("label in capitals", "TCP", None),
        ("udp channel on a tcp share", "udp", None),
    ]:
        await check("refused: " + name, refused(label, first_message))

    async def step(label, awaitable):
        try:
            return await awaitable
        except asyncio.TimeoutError:
            raise AssertionError("timed out: " + label) from None

    async def limit():
        held = [first]
        for _ in range(15):
            p = Probe(pc, "tcp")
            held.append(p)
        for i, p in enumerate(held[1:]):
            await step(f"open {i}", p.open())
            p.channel.send(json.dumps({"t": "open"}))
        over = Probe(pc, "tcp")
        await step("17th closed", over.wait_closed())
        while not target.ended.empty():
            target.ended.get_nowait()
        held[-1].channel.close()
        await step("16th closed", held[-1].wait_closed())
        # Its place is free once the sharer let go of the connection: the target sees it cut, since
        # the viewer never ended its stream.
        how = await step("16th connection ended", asyncio.wait_for(target.ended.get(), WAIT))
        assert how == "reset", how
        again = Probe(pc, "tcp")
        await step("again open", again.open())
        again.channel.send(json.dumps({"t": "open"}))
        again.channel.send(b"room")
        assert await step("again echo", again.receive_bytes(4)) == b"room"
        return held[:-1] + [again]
    held = []

    async def run_limit():
        held.extend(await limit())
    await check("tcp limit", run_limit())

    async def ctl_open():
        assert ctl.channel.readyState == "open", ctl.channel.readyState
    await check("ctl stays open", ctl_open())

    # The share stops: every channel closes and the target sees every connection end.
    while not target.ended.empty():
        target.ended.get_nowait()
    await viewer.step("stop")

    async def stopped():
        for p in held:
            await p.wait_closed()
        hows = [await asyncio.wait_for(target.ended.get(), WAIT) for _ in held]
        assert hows == ["reset"] * len(held), hows
    await check("stop ends every tcp forward", stopped())
    server.close()


async def relay_run(viewer, port):
    target = EchoTarget()
    server = await target.serve(port)
    probe = Probe(viewer.pc, "tcp")
    await viewer.offer()
    if not await viewer.connected():
        out({"fail": "connected", "why": "no connection"})
        return

    async def echo():
        await probe.open()
        probe.channel.send(json.dumps({"t": "open"}))
        probe.channel.send(b"through the relay")
        assert await probe.receive_bytes(17) == b"through the relay"
    await check("relay echo", echo())
    server.close()


async def udp_run(viewer):
    pc = viewer.pc
    flow = Probe(pc, "udp", ordered=False, maxRetransmits=0)
    ctl = Probe(pc, "ctl")
    await viewer.offer()
    if not await viewer.connected():
        out({"fail": "connected", "why": "no connection"})
        return
    await flow.open()

    async def echo():
        # Datagrams may be lost on their way: send until one comes back.
        for _ in range(WAIT * 10):
            flow.channel.send("a text is never sent")
            flow.channel.send(b"u1")
            try:
                got = await asyncio.wait_for(flow.messages.get(), 0.1)
            except asyncio.TimeoutError:
                continue
            assert got == b"u1", got
            return
        raise AssertionError("no datagram came back")
    await check("udp echo", echo())

    async def sizes():
        # The largest datagram goes through whole; one byte more is never sent.
        flow.channel.send(b"\x01" * 65_508)
        flow.channel.send(b"\x02" * 65_507)
        got = await asyncio.wait_for(flow.messages.get(), WAIT)
        while got == b"u1":  # late echoes of the first check
            got = await asyncio.wait_for(flow.messages.get(), WAIT)
        assert got == b"\x02" * 65_507, len(got)
    await check("udp datagram sizes", sizes())

    async def second():
        p = Probe(pc, "udp", ordered=False, maxRetransmits=0)
        await p.wait_closed()
    await check("second udp channel closed", second())
    await check("ctl on a udp share closed", ctl.wait_closed())

    await viewer.step("stop")
    await check("stop ends the udp flow", flow.wait_closed())


class RawTarget:
    """A raw HTTP listener: records every byte the sharer sends it; answers each request head 403,
    except a request for /hang, which it never answers (and says when such a connection ends)."""

    def __init__(self):
        self.seen = bytearray()
        self.hang_seen = asyncio.Queue()
        self.hang_ended = asyncio.Queue()

    async def serve(self, port):
        return await asyncio.start_server(self.on_client, "127.0.0.1", port)

    async def on_client(self, reader, writer):
        got = b""
        hung = False
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.seen += data
                got += data
                while b"\r\n\r\n" in got:
                    head, got = got.split(b"\r\n\r\n", 1)
                    if head.split(b" ")[1:2] == [b"/hang"]:
                        hung = True
                        self.hang_seen.put_nowait(True)
                        continue
                    writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        except ConnectionError:
            pass
        writer.close()
        if hung:
            self.hang_ended.put_nowait(True)


async def hostile_run(viewer, port):
    target = RawTarget()
    server = await target.serve(port)
    pc = viewer.pc
    http = await connect_http(viewer)
    if not http:
        return

    async def smuggling():
        # A path may not carry a second request, another Host or a request line of its own to the site.
        smuggled = " HTTP/1.1\r\nHost: evil.invalid\r\n\r\nCONNECT evil.invalid:22 HTTP/1.1\r\nX: "
        rows = [("ws", "/ws" + smuggled), ("ws", "/ws" + smuggled.replace("\r\n", "\n")),
                ("ws", "/ws evil.invalid"), ("req", "/a" + smuggled), ("req", "/a" + smuggled.replace("\r\n", "\n")),
                ("req", "/a evil.invalid")]
        for id_, (kind, path) in enumerate(rows, start=300):
            http.send({"t": kind, "id": id_, "p": path})
            if kind == "req":
                http.send({"t": "end", "id": id_})
            try:
                kind_got, record = await http.next(id_)
            except asyncio.TimeoutError:
                raise AssertionError(("no answer", path)) from None
            assert kind_got in ("err", "res"), (path, kind_got)
            assert b"evil" not in target.seen, (path, bytes(target.seen))
        # Nor may a header: a line break in a name or a value would add a Host, or a request, of the
        # viewer's; a Host of the viewer's own is the site's Host.
        headers = [[["X-A", "a\r\nHost: evil.invalid"]], [["X-A", "a\nHost: evil.invalid"]],
                   [["X-A\r\nHost", "evil.invalid"]], [["X-A", "a\r\n\r\nGET /evil.invalid HTTP/1.1"]],
                   [["Host", "evil.invalid"]], [["HOST", "evil.invalid:22"]], [["X-A", "a\x00Host: evil.invalid"]]]
        for id_, h in enumerate(headers, start=320):
            for kind in ("req", "ws"):
                rid = id_ if kind == "req" else id_ + 100
                http.send({"t": kind, "id": rid, "p": "/h", "h": h})
                if kind == "req":
                    http.send({"t": "end", "id": rid})
                try:
                    kind_got, record = await http.next(rid)
                except asyncio.TimeoutError:
                    raise AssertionError(("no answer", kind, h)) from None
                assert kind_got in ("err", "res"), (h, kind_got)
                assert b"evil" not in target.seen, (kind, h, bytes(target.seen))
        # An absolute address as the path is a path of the site, asked of the site.
        before = len(target.seen)
        http.send({"t": "req", "id": 340, "p": "http://evil.invalid:22/x"})
        http.send({"t": "end", "id": 340})
        head, _, _ = await http.answer(340)
        assert head["s"] == 403, head
        line = bytes(target.seen[before:]).split(b"\r\n", 1)[0]
        assert line == b"GET /http://evil.invalid:22/x HTTP/1.1", line
        host = f"Host: 127.0.0.1:{port}\r\n".encode()
        assert host in bytes(target.seen[before:]), bytes(target.seen[before:])
        del target.seen[before:]
        # A path of plain characters still reaches the site.
        http.send({"t": "req", "id": 310, "p": "/plain?q=%0D%0A"})
        http.send({"t": "end", "id": 310})
        head, _, _ = await http.answer(310)
        assert head["s"] == 403, head
        assert b"GET /plain?q=%0D%0A HTTP/1.1\r\n" in target.seen, bytes(target.seen)
    await check("hostile smuggling", smuggling())

    async def request_bound():
        # Requests announced and never ended are held only up to a bound; the one past it fails.
        ids = range(1000, 1128)
        for id_ in ids:
            http.send({"t": "req", "id": id_, "p": "/" + "x" * 100})
        http.send({"t": "req", "id": 2000, "p": "/over"})
        kind, record = await http.next(2000)
        assert (kind, record.get("msg")) == ("err", "Çok fazla istek"), (kind, record)
        for id_ in ids:
            assert http.queue(id_).empty(), id_
            http.send({"t": "cancel", "id": id_})
        http.send({"t": "req", "id": 2001, "p": "/after"})
        http.send({"t": "end", "id": 2001})
        head, _, how = await http.answer(2001)
        assert head["s"] == 403 and how == ("end", None), (head, how)
    await check("hostile request bound", request_bound())

    async def channel_bound():
        # A second "http" channel is served; a third one at once is closed.
        second = HttpChannel(pc)
        await second.probe.open()
        second.send({"t": "req", "id": 1, "p": "/second"})
        second.send({"t": "end", "id": 1})
        head, _, _ = await second.answer(1)
        assert head["s"] == 403, head
        third = HttpChannel(pc)
        await third.probe.wait_closed()
    await check("hostile channel bound", channel_bound())

    async def websocket_bound():
        # WebSockets still opening count too: past the bound one fails at once.
        for id_ in range(3000, 3064):
            http.send({"t": "ws", "id": id_, "p": "/hang"})
        http.send({"t": "ws", "id": 4000, "p": "/hang"})
        kind, record = await http.next(4000)
        assert (kind, record.get("msg")) == ("err", "Çok fazla WebSocket"), (kind, record)
        for _ in range(64):
            await asyncio.wait_for(target.hang_seen.get(), WAIT)
    await check("hostile websocket bound", websocket_bound())

    await viewer.step("stop")

    async def stopped():
        # The WebSockets still opening end with the viewer: the site sees every one of them go.
        for _ in range(64):
            await asyncio.wait_for(target.hang_ended.get(), WAIT)
    await check("hostile stop ends the openings", stopped())

    server.close()


def pattern(size):
    """Byte i is i % 251, as the test writes the file."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]


class HttpChannel:
    """The viewer's end of the "http" channel: requests by id, with what came back for each."""

    def __init__(self, pc):
        self.probe = Probe(pc, "http")
        self.answers = {}  # id -> queue of ("res", record) / ("body", bytes) / ("end", None) / ("err", msg)
        self.probe.channel.remove_all_listeners("message")
        self.probe.channel.on("message", self.on_message)

    def queue(self, id_):
        return self.answers.setdefault(id_, asyncio.Queue())

    def on_message(self, message):
        if isinstance(message, str):
            record = json.loads(message)
            kind = record["t"]
            self.queue(record["id"]).put_nowait((kind, record))
        elif len(message) >= 5 and message[0] in (0, 1, 2):
            kind = ("body", "ws-binary", "ws-text")[message[0]]
            self.queue(int.from_bytes(message[1:5], "big")).put_nowait((kind, message[5:]))

    def frame(self, kind, id_, data):
        self.probe.channel.send(bytes([kind]) + id_.to_bytes(4, "big") + data)

    async def next(self, id_):
        return await asyncio.wait_for(self.queue(id_).get(), WAIT)

    def send(self, record):
        self.probe.channel.send(json.dumps(record))

    def body(self, id_, data):
        self.probe.channel.send(bytes([0]) + id_.to_bytes(4, "big") + data)

    async def answer(self, id_):
        """Head, body and how it ended: ("end", None) or ("err", msg)."""
        head = None
        body = b""
        while True:
            kind, value = await asyncio.wait_for(self.queue(id_).get(), WAIT)
            if kind == "res":
                head = value
            elif kind == "body":
                body += value
            elif kind == "end":
                return head, body, ("end", None)
            elif kind == "err":
                return head, body, ("err", value["msg"])


async def connect_http(viewer):
    """The viewer's offer and its "http" channel once open; None (reported) without a connection."""
    http = HttpChannel(viewer.pc)
    await viewer.offer()
    if not await viewer.connected():
        out({"fail": "connected", "why": "no connection"})
        return None
    await http.probe.open()
    return http


async def http_run(viewer, size):
    http = await connect_http(viewer)
    if not http:
        return

    async def download():
        http.send({"t": "req", "id": 4294967297, "m": "GET", "p": "big.bin",
                   "h": [["Connection", "close"], ["X-Custom", "1"], ["X-Custom", "2"], ["only-one"]]})
        http.send({"t": "end", "id": 1})
        head, body, how = await http.answer(1)
        assert how == ("end", None), how
        assert head["s"] == 200, head
        names = [h[0] for h in head["h"]]
        # The site's length goes on, so that the viewer can tell a cut answer from a whole one.
        assert ["content-length", str(size)] in head["h"] and "connection" not in names, head["h"]
        assert len(body) == size and body == pattern(size), len(body)
    await check("http download", download())

    async def statuses():
        http.send({"t": "req", "id": 2, "p": "/nothing-here"})
        http.send({"t": "end", "id": 2})
        head, _, how = await http.answer(2)
        assert head["s"] == 404 and how == ("end", None), (head, how)
        # A redirect goes to the viewer as it came, never followed.
        http.send({"t": "req", "id": 3, "m": "GET", "p": "/dir"})
        http.send({"t": "end", "id": 3})
        head, _, how = await http.answer(3)
        assert head["s"] == 301, head
        assert ["location", "/dir/"] in head["h"], head["h"]
    await check("http statuses and redirect", statuses())

    async def refused_methods():
        for id_, method, text in [(5, "CONNECT", "CONNECT yok"), (6, "", "Geçersiz yöntem"),
                                  (7, "GE T", "Geçersiz yöntem")]:
            http.send({"t": "req", "id": id_, "m": method, "p": "/"})
            http.send({"t": "end", "id": id_})
            head, _, how = await http.answer(id_)
            assert head is None and how == ("err", text), (method, head, how)
    await check("http refused methods", refused_methods())

    async def malformed():
        # Nothing of these is answered; the channel goes on.
        http.probe.channel.send("[1]")
        http.probe.channel.send("null")
        http.probe.channel.send(json.dumps({"t": 5, "id": 8}))
        http.probe.channel.send(b"\x00\x00")
        http.body(9, b"before its req")  # dropped: no request 9 yet
        http.send({"t": "end", "id": 10})  # no such request
        http.send({"t": "req", "id": 9, "m": "HEAD", "p": "/big.bin"})
        http.send({"t": "end", "id": 9})
        head, body, how = await http.answer(9)
        assert head["s"] == 200 and body == b"" and how == ("end", None), (head, how)
        assert http.queue(10).empty()
    await check("http malformed messages ignored", malformed())

    async def cancelled():
        http.send({"t": "req", "id": 11, "p": "/big.bin"})
        http.send({"t": "end", "id": 11})
        kind, _ = await asyncio.wait_for(http.queue(11).get(), WAIT)
        assert kind == "res", kind
        http.send({"t": "cancel", "id": 11})
        # A later request still runs; after its end nothing but body pieces already under way came for 11.
        http.send({"t": "req", "id": 12, "p": "/nothing-here"})
        http.send({"t": "end", "id": 12})
        await http.answer(12)
        rest = []
        while not http.queue(11).empty():
            rest.append(http.queue(11).get_nowait()[0])
        assert set(rest) <= {"body"}, rest
    await check("http cancel", cancelled())


def self_signed_context():
    import ssl
    import subprocess
    import tempfile
    folder = tempfile.mkdtemp()
    key, cert = folder + "/key.pem", folder + "/cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


async def site_run(viewer, port, tls):
    from aiohttp import web

    lost = asyncio.Queue()
    origin = f"{'https' if tls else 'http'}://127.0.0.1:{port}"

    async def echo(request):
        body = await request.read()
        return web.Response(body=body, headers={"X-Method": request.method, "X-Seen-Custom": ",".join(request.headers.getall("X-Custom", []))})

    async def redirect(request):
        return web.Response(status=302, headers={"Location": request.query["to"], "X-Name": "caf\u00e9"})

    async def endless(request):
        response = web.StreamResponse()
        await response.prepare(request)
        try:
            while True:
                await response.write(b"x" * 1024)
                await asyncio.sleep(0.02)  # the site's own pace
        except (ConnectionError, asyncio.CancelledError):
            lost.put_nowait(True)
            raise

    ws_seen = asyncio.Queue()  # the headers of each WebSocket request
    ws_lost = asyncio.Queue()  # the close code of each WebSocket that ended

    async def ws_echo(request):
        ws = web.WebSocketResponse(protocols=("chat",))
        await ws.prepare(request)
        ws_seen.put_nowait({k.lower(): v for k, v in request.headers.items()})
        try:
            async for msg in ws:
                if msg.type == web.WSMsgType.TEXT and msg.data == "bye":
                    await ws.close(code=1001)
                elif msg.type == web.WSMsgType.TEXT:
                    await ws.send_str(msg.data)
                elif msg.type == web.WSMsgType.BINARY:
                    await ws.send_bytes(msg.data)
        finally:
            ws_lost.put_nowait(ws.close_code)
        return ws

    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_get("/ws", ws_echo)
    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/redirect", redirect)
    app.router.add_get("/endless", endless)
    runner = web.AppRunner(app)
    await runner.setup()
    ssl_context = self_signed_context() if tls else None
    await web.TCPSite(runner, "127.0.0.1", port, ssl_context=ssl_context).start()

    http = await connect_http(viewer)
    if not http:
        return

    async def body_echo():
        data = pattern(100_000)
        http.send({"t": "req", "id": 1, "m": "PROPFIND", "p": "/echo", "h": [["X-Custom", "a"], ["X-Custom", "b"], ["HOST", "evil"]]})
        for i in range(0, len(data), 16384):
            http.body(1, data[i:i + 16384])
        http.send({"t": "end", "id": 1})
        head, body, how = await http.answer(1)
        assert how == ("end", None) and head["s"] == 200, (head, how)
        headers = dict((k, v) for k, v in head["h"])
        assert headers.get("x-method") == "PROPFIND", head["h"]
        assert headers.get("x-seen-custom") == "a,b", head["h"]
        assert body == data, len(body)
    await check("site body echo", body_echo())

    async def many_and_reused():
        # A frame larger than the writers' pieces is taken whole; a req that reuses a pending id
        # replaces it (its body gone); many requests run at once, each answered for itself.
        http.send({"t": "req", "id": 40, "m": "POST", "p": "/echo"})
        http.body(40, b"dropped with its request")
        http.send({"t": "req", "id": 40, "m": "PUT", "p": "/echo"})
        http.body(40, pattern(60_000))
        http.send({"t": "end", "id": 40})
        for id_ in range(100, 150):
            http.send({"t": "req", "id": id_, "m": "POST", "p": "/echo"})
            http.body(id_, str(id_).encode())
        for id_ in range(100, 150):
            http.send({"t": "end", "id": id_})
        head, body, how = await http.answer(40)
        assert how == ("end", None) and body == pattern(60_000), (how, len(body))
        assert ["x-method", "PUT"] in head["h"], head["h"]
        for id_ in range(100, 150):
            _, body, how = await http.answer(id_)
            assert how == ("end", None) and body == str(id_).encode(), (id_, how, body)
    await check("site many requests and a reused id", many_and_reused())

    async def locations():
        for id_, to, expected in [(2, origin + "/login", "/login"), (3, origin, "/"),
                                  (4, "http://elsewhere.invalid/x", "http://elsewhere.invalid/x")]:
            http.send({"t": "req", "id": id_, "p": "/redirect?to=" + to})
            http.send({"t": "end", "id": id_})
            head, _, _ = await http.answer(id_)
            assert head["s"] == 302, head
            headers = dict((k, v) for k, v in head["h"])
            assert headers["location"] == expected, (to, headers)
            assert headers["x-name"] == "", headers  # not plain ASCII
    await check("site locations", locations())

    async def websocket():
        http.send({"t": "ws", "id": 20, "p": "ws", "h": [["Sec-WebSocket-Protocol", "chat"], ["cookie2", "x"],
                                                          ["X-Twice", "1"], ["x-twice", "2"], ["Bad", "a\x01b"]]})
        kind, _ = await http.next(20)
        assert kind == "ws-ok", kind
        seen = await asyncio.wait_for(ws_seen.get(), WAIT)
        assert seen.get("sec-websocket-protocol") == "chat", seen
        assert "cookie2" not in seen and "bad" not in seen and seen.get("x-twice") == "2", seen
        assert seen.get("host") == f"127.0.0.1:{port}", seen
        http.frame(2, 20, "héllo".encode())
        assert await http.next(20) == ("ws-text", "héllo".encode())
        http.frame(2, 20, b"broken \xc3")  # cut in a character: replaced, still delivered
        assert await http.next(20) == ("ws-text", "broken \ufffd".encode())
        big = pattern(20_000)
        http.frame(1, 20, big)
        first, second = await http.next(20), await http.next(20)
        assert first == ("ws-binary", big[:16384]) and second == ("ws-binary", big[16384:]), (len(first[1]), len(second[1]))
        http.send({"t": "ws-close", "id": 20, "code": 4001})
        kind, record = await http.next(20)
        assert kind == "ws-close" and record["code"] == 1000, (kind, record)
        code = await asyncio.wait_for(ws_lost.get(), WAIT)
        assert code != 1000, code  # a close without a status code
        # The site closes first (1001): the viewer gets ws-close 1000.
        http.send({"t": "ws", "id": 21, "p": "/ws"})
        assert (await http.next(21))[0] == "ws-ok"
        await asyncio.wait_for(ws_seen.get(), WAIT)
        http.frame(2, 21, b"bye")
        kind, record = await http.next(21)
        assert kind == "ws-close" and record["code"] == 1000, (kind, record)
        await asyncio.wait_for(ws_lost.get(), WAIT)
    await check("site websocket", websocket())

    async def stopped():
        http.send({"t": "ws", "id": 22, "p": "/ws"})
        assert (await http.next(22))[0] == "ws-ok"
        http.send({"t": "req", "id": 5, "p": "/endless"})
        http.send({"t": "end", "id": 5})
        kind, _ = await asyncio.wait_for(http.queue(5).get(), WAIT)
        assert kind == "res", kind
        await viewer.step("stop")
        await asyncio.wait_for(lost.get(), WAIT)  # the site saw its connections end
        await asyncio.wait_for(ws_lost.get(), WAIT)
        await http.probe.wait_closed()
    await check("stop ends the http forward and the websocket", stopped())
    await runner.cleanup()


async def main():
    viewer = Viewer()
    reading = asyncio.ensure_future(viewer.read_input())
    try:
        if sys.argv[1] == "tcp":
            await tcp_run(viewer, int(sys.argv[2]))
        elif sys.argv[1] == "relay":
            await relay_run(viewer, int(sys.argv[2]))
        elif sys.argv[1] in ("site", "site-tls"):
            await site_run(viewer, int(sys.argv[2]), sys.argv[1] == "site-tls")
        elif sys.argv[1] == "hostile":
            await hostile_run(viewer, int(sys.argv[2]))
        elif sys.argv[1] == "http":
            await http_run(viewer, int(sys.argv[2]))
        else:
            await udp_run(viewer)
    finally:
        out({"done": True})
        await viewer.pc.close()
        reading.cancel()


asyncio.run(main())
