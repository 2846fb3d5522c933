"""Fault switches: rules that answer matching requests in place of the endpoints.

A rule: {"method"?, "path", "status"?, "body"?, "text"?, "retryAfter"?, "delayMs"?, "malformed"?, "drop"?,
"flood"?, "cut"?, "headers"?, "times"?}. `path` is exact, or a prefix when it ends in '*'. The first rule that matches a request
and has uses left applies: it waits `delayMs`, then drops the connection (`drop`), or answers with
`status` (200 by default, 503 when only `retryAfter` is given), the JSON `body`, a `text` as an HTML
page, a `Retry-After`
header, or a truncated JSON body (`malformed`). `flood` answers with that many filler bytes in a chunked
body that announces no length, then drops the connection: a server that never stops sending, whatever
the extra answer `headers` (name to text) say; the log entry's "flooded" is how many it handed to a
client that had not gone. `cut` ({"send", "length"?, "chunked"?, "notify"?, "hold"?}) answers with `send` bytes of
the stand-in's byte pattern (byte i is i % 251) under a `Content-Length` of `length`, in one chunk of a
chunked body whose last chunk never comes (`chunked`), or with neither (the close ends the body), then
closes the connection: with TLS's closing alert when `notify` is true (the default), without it
otherwise, as a connection broken off looks; with `hold` it first keeps the connection open, sending
nothing more, until the client goes or a release (below) ends the wait: a server stalled mid-answer. A rule with only `delayMs` delays the endpoint's
own answer. `times` limits how many requests it applies to. A release (POST /__test/faults/release)
ends every delay under way at once: a test holds a request with a long `delayMs` while it acts, then
lets it go on without waiting the rest of the delay.
"""

import asyncio
import json
from typing import Any, Dict, List, Optional

from aiohttp import web

from .routes import is_control

_KEYS = {"method", "path", "status", "body", "text", "retryAfter", "delayMs", "malformed", "drop", "flood",
         "cut", "headers", "times"}
_MAX_DELAY_MS = 600_000


class FaultError(ValueError):
    pass


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class Fault:
    def __init__(self, rule: Dict[str, Any]) -> None:
        if not isinstance(rule, dict):
            raise FaultError("a rule must be an object")
        unknown = set(rule) - _KEYS
        if unknown:
            raise FaultError(f"unknown keys: {', '.join(sorted(unknown))}")

        path = rule.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            raise FaultError("path must be a string starting with '/'")
        method = rule.get("method")
        if method is not None and (not isinstance(method, str) or not method):
            raise FaultError("method must be a non-empty string")
        status = rule.get("status")
        if status is not None and (not _is_int(status) or not 100 <= status <= 599):
            raise FaultError("status must be an integer from 100 to 599")
        retry_after = rule.get("retryAfter")
        if retry_after is not None:
            if _is_int(retry_after) and retry_after >= 0:
                retry_after = str(retry_after)
            elif not isinstance(retry_after, str) or not retry_after:
                raise FaultError("retryAfter must be a non-negative integer or a non-empty string")
        delay_ms = rule.get("delayMs", 0)
        if not _is_int(delay_ms) or not 0 <= delay_ms <= _MAX_DELAY_MS:
            raise FaultError(f"delayMs must be an integer from 0 to {_MAX_DELAY_MS}")
        if "text" in rule and not isinstance(rule["text"], str):
            raise FaultError("text must be a string")
        for flag in ("malformed", "drop"):
            if not isinstance(rule.get(flag, False), bool):
                raise FaultError(f"{flag} must be true or false")
        flood = rule.get("flood")
        if flood is not None and (not _is_int(flood) or flood < 1):
            raise FaultError("flood must be a positive integer")
        cut = rule.get("cut")
        if cut is not None:
            if not isinstance(cut, dict) or set(cut) - {"send", "length", "chunked", "notify", "hold"}:
                raise FaultError("cut must be an object of send, length, chunked, notify and hold")
            if not _is_int(cut.get("send")) or cut["send"] < 0:
                raise FaultError("cut.send must be a non-negative integer")
            if "length" in cut and (not _is_int(cut["length"]) or cut["length"] < 0):
                raise FaultError("cut.length must be a non-negative integer")
            for flag in ("chunked", "notify", "hold"):
                if not isinstance(cut.get(flag, False), bool):
                    raise FaultError(f"cut.{flag} must be true or false")
            if "length" in cut and cut.get("chunked", False):
                raise FaultError("cut is chunked or has a length, not both")
        extra = rule.get("headers", {})
        if not isinstance(extra, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in extra.items()):
            raise FaultError("headers must be an object of texts")
        times = rule.get("times")
        if times is not None and (not _is_int(times) or times < 1):
            raise FaultError("times must be a positive integer")

        self.path = path
        self.method = method.upper() if method else None
        self.status = status
        self.has_body = "body" in rule
        self.body = rule.get("body")
        self.text: Optional[str] = rule.get("text")
        self.retry_after: Optional[str] = retry_after
        self.delay_ms = delay_ms
        self.malformed = rule.get("malformed", False)
        self.drop = rule.get("drop", False)
        self.flood: Optional[int] = flood
        self.cut: Optional[Dict[str, Any]] = cut
        self.headers: Dict[str, str] = dict(extra)
        self.remaining: Optional[int] = times

    def matches(self, method: str, path: str) -> bool:
        if self.method is not None and self.method != method.upper():
            return False
        if self.path.endswith("*"):
            return path.startswith(self.path[:-1])
        return path == self.path

    def answers(self) -> bool:
        return (self.status is not None or self.has_body or self.text is not None
                or self.retry_after is not None or self.malformed or self.drop or self.flood is not None
                or self.cut is not None)

    def response(self) -> web.Response:
        status = self.status if self.status is not None else (503 if self.retry_after else 200)
        headers = dict(self.headers)
        if self.retry_after is not None:
            headers["Retry-After"] = self.retry_after
        if self.malformed:
            # Cut an object or array short: the answer can never parse.
            whole = self.body if self.has_body and isinstance(self.body, (dict, list)) else \
                {"ok": True, "items": [1, 2, 3]}
            text = json.dumps(whole)
            return web.Response(status=status, headers=headers, text=text[:max(1, len(text) // 2)],
                                content_type="application/json")
        if self.text is not None:
            return web.Response(status=status, headers=headers, text=self.text, content_type="text/html")
        if self.has_body:
            return web.Response(status=status, headers=headers, text=json.dumps(self.body),
                                content_type="application/json")
        return web.Response(status=status, headers=headers)

    def to_json(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {"path": self.path}
        if self.method is not None:
            out["method"] = self.method
        if self.status is not None:
            out["status"] = self.status
        if self.has_body:
            out["body"] = self.body
        if self.text is not None:
            out["text"] = self.text
        if self.retry_after is not None:
            out["retryAfter"] = self.retry_after
        if self.delay_ms:
            out["delayMs"] = self.delay_ms
        if self.malformed:
            out["malformed"] = True
        if self.drop:
            out["drop"] = True
        if self.flood is not None:
            out["flood"] = self.flood
        if self.cut is not None:
            out["cut"] = self.cut
        if self.headers:
            out["headers"] = self.headers
        if self.remaining is not None:
            out["times"] = self.remaining
        return out


class Faults:
    def __init__(self) -> None:
        self._rules: List[Fault] = []
        self._released = asyncio.Event()  # set once for the delays under way, then replaced

    async def delay(self, seconds: float) -> None:
        released = self._released
        try:
            await asyncio.wait_for(released.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    async def held(self, seconds: float) -> bool:
        """Waits up to `seconds`; false when a release came meanwhile."""
        released = self._released
        try:
            await asyncio.wait_for(released.wait(), seconds)
            return False
        except asyncio.TimeoutError:
            return True

    def release_delays(self) -> None:
        self._released.set()
        self._released = asyncio.Event()

    def replace(self, rules: Any) -> None:
        """Replaces every rule; a single object counts as a list of one. Refuses the whole set
        when one rule is invalid."""
        if isinstance(rules, dict):
            rules = [rules]
        if not isinstance(rules, list):
            raise FaultError("expected a rule or a list of rules")
        parsed = []
        for index, rule in enumerate(rules):
            try:
                parsed.append(Fault(rule))
            except FaultError as exc:
                raise FaultError(f"rule {index}: {exc}") from None
        self._rules = parsed

    def clear(self) -> None:
        self._rules.clear()

    def take(self, method: str, path: str) -> Optional[Fault]:
        """The rule for this request, with one use counted; exhausted rules are dropped."""
        for rule in self._rules:
            if rule.matches(method, path):
                if rule.remaining is not None:
                    rule.remaining -= 1
                    if rule.remaining == 0:
                        self._rules.remove(rule)
                return rule
        return None

    def to_json(self) -> List[Dict[str, Any]]:
        return [rule.to_json() for rule in self._rules]


async def _flood(request: web.Request, fault: Fault) -> web.StreamResponse:
    status = fault.status if fault.status is not None else 200
    response = web.StreamResponse(status=status, headers=fault.headers)
    response.content_type = "application/octet-stream"
    response.enable_chunked_encoding()
    await response.prepare(request)
    piece = b"x" * 65536
    sent = 0
    try:
        # Writes to a connection the client closed are dropped, not refused: look at the transport.
        while sent < fault.flood and request.transport is not None and not request.transport.is_closing():
            n = min(fault.flood - sent, len(piece))
            await response.write(piece[:n])
            sent += n
            await asyncio.sleep(0)  # lets the loop see a connection that was lost
    except (ConnectionError, RuntimeError):
        pass  # the client stopped reading: what a flood is meant to find out
    request["standin.flooded"] = sent
    request["standin.dropped"] = True
    if request.transport is not None:
        request.transport.close()
    return response


async def _cut(request: web.Request, fault: Fault, faults: Faults) -> web.StreamResponse:
    cut = fault.cut
    status = fault.status if fault.status is not None else 200
    body = bytes(i % 251 for i in range(cut["send"]))
    head = [f"HTTP/1.1 {status} Answer", "Content-Type: application/octet-stream", "Connection: close"]
    head += [f"{name}: {value}" for name, value in fault.headers.items()]
    if "length" in cut:
        head.append(f"Content-Length: {cut['length']}")
    elif cut.get("chunked", False):
        head.append("Transfer-Encoding: chunked")
        if body:
            body = f"{len(body):x}\r\n".encode() + body + b"\r\n"
    request["standin.dropped"] = True
    transport = request.transport
    if transport is None:
        return web.Response()
    transport.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    if cut.get("hold", False):
        # Stalled mid-answer: the connection stays open until the client leaves or a release (or the
        # longest delay a rule may have passed).
        for _ in range(_MAX_DELAY_MS // 100):
            if transport.is_closing() or not await faults.held(0.1):
                break
    if transport.is_closing():
        return web.Response()
    if cut.get("notify", True):
        transport.close()
    else:
        # The TCP connection under TLS is closed once it has sent what TLS made of the answer: the
        # client sees the end of the stream with no closing alert before it.
        raw = getattr(getattr(transport, "_ssl_protocol", None), "_transport", None) or transport
        while raw.get_write_buffer_size() and not raw.is_closing():
            await asyncio.sleep(0.005)
        raw.close()
    # aiohttp's own answer goes to a closed transport and is dropped with the connection.
    return web.Response()


def middleware(faults: Faults):
    @web.middleware
    async def apply_faults(request: web.Request, handler):
        if is_control(request):
            return await handler(request)
        fault = faults.take(request.method, request.path)
        if fault is None:
            return await handler(request)
        if fault.delay_ms:
            await faults.delay(fault.delay_ms / 1000)
        if fault.drop:
            request["standin.dropped"] = True
            transport = request.transport
            if transport is not None:
                transport.close()
            # Writing this to the closed transport fails, and aiohttp drops the connection.
            return web.Response()
        if not fault.answers():
            return await handler(request)
        if fault.flood is not None:
            return await _flood(request, fault)
        if fault.cut is not None:
            return await _cut(request, fault, faults)
        return fault.response()

    return apply_faults
