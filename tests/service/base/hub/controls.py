"""The hub's test controls under `/__test/hub` (never logged, never faulted)."""

import asyncio
import json
from typing import Any

from aiohttp import web

from base import routes
from base.context import context_of

from .rules import Rule, RuleError

MAX_WAIT_MS = 30_000


def _bad(code: str, detail: str = "") -> web.Response:
    return web.json_response({"error": code, "detail": detail}, status=400)


def _since_wait(request: web.Request):
    since = max(0, int(request.query.get("since", "0")))
    wait_ms = min(MAX_WAIT_MS, max(0, int(request.query.get("waitMs", "0"))))
    return since, wait_ms


async def _wait(event: asyncio.Event, wait_ms: int) -> None:
    try:
        await asyncio.wait_for(event.wait(), wait_ms / 1000)
    except asyncio.TimeoutError:
        pass


def handlers(hub_of):
    """The control handlers over the hub state `hub_of(ctx)` gives."""

    @routes.control
    async def read_feed(request: web.Request) -> web.Response:
        try:
            since, wait_ms = _since_wait(request)
        except ValueError:
            return _bad("bad_request")
        hub = hub_of(context_of(request))
        if since >= len(hub.feed) and wait_ms:
            await _wait(hub.feed_changed, wait_ms)
        return web.json_response({"next": len(hub.feed), "events": hub.feed[since:]})

    @routes.control
    async def push(request: web.Request) -> web.Response:
        body = await request.json()
        if not isinstance(body, dict) or not isinstance(body.get("toDeviceId"), int) or \
                not isinstance(body.get("event"), str):
            return _bad("bad_request")
        hub_of(context_of(request)).publish(body["toDeviceId"], body["event"], body.get("payload"))
        return web.Response(status=204)

    @routes.control
    async def read_deliveries(request: web.Request) -> web.Response:
        try:
            since, wait_ms = _since_wait(request)
        except ValueError:
            return _bad("bad_request")
        hub = hub_of(context_of(request))
        if since >= len(hub.deliveries) and wait_ms:
            await _wait(hub.deliveries_changed, wait_ms)
        return web.json_response({"next": len(hub.deliveries), "deliveries": hub.deliveries[since:]})

    @routes.control
    async def read_dropped(request: web.Request) -> web.Response:
        return web.json_response(hub_of(context_of(request)).dropped)

    @routes.control
    async def add_rule(request: web.Request) -> web.Response:
        try:
            rule = Rule.from_json(json.loads(await request.read()))
        except (ValueError, RuleError) as exc:
            return _bad("invalid_rule", str(exc))
        hub_of(context_of(request)).rules.add(rule)
        return web.json_response({"ok": True})

    @routes.control
    async def list_rules(request: web.Request) -> web.Response:
        return web.json_response(hub_of(context_of(request)).rules.to_json())

    @routes.control
    async def clear_rules(request: web.Request) -> web.Response:
        hub_of(context_of(request)).rules.clear()
        return web.json_response({"ok": True})

    @routes.control
    async def connections(request: web.Request) -> web.Response:
        """`?device=N&waitMs=M` waits up to M ms for device N to be connected (`&gone=1`: for it not to be)."""
        hub = hub_of(context_of(request))
        try:
            device = int(request.query["device"]) if "device" in request.query else None
            _, wait_ms = _since_wait(request)
        except ValueError:
            return _bad("bad_request")
        gone = request.query.get("gone") == "1"
        loop = asyncio.get_running_loop()
        until = loop.time() + wait_ms / 1000
        while device is not None and (device in hub.connections) == gone and loop.time() < until:
            await _wait(hub.connections_changed, max(1, int((until - loop.time()) * 1000)))
        return web.json_response({"open": sorted(hub.connections), "connects": hub.connects})

    @routes.control
    async def set_outage(request: web.Request) -> web.Response:
        body: Any = await request.json()
        if not isinstance(body, dict) or not isinstance(body.get("on"), bool):
            return _bad("bad_request", '{"on": true | false}')
        hub = hub_of(context_of(request))
        hub.outage = body["on"]
        if hub.outage:
            for conn in list(hub.connections.values()):
                conn.drop()
        return web.json_response({"ok": True})

    @routes.control
    async def close_device(request: web.Request) -> web.Response:
        body: Any = await request.json()
        if not isinstance(body, dict) or not isinstance(body.get("deviceId"), int):
            return _bad("bad_request", '{"deviceId", "code"?}')
        conn = hub_of(context_of(request)).connections.get(body["deviceId"])
        if conn is not None:
            await conn.close(int(body.get("code", 1012)), str(body.get("reason", "service restart")))
        return web.json_response({"closed": conn is not None})

    @routes.control
    async def expire_tickets(request: web.Request) -> web.Response:
        hub_of(context_of(request)).expire_tickets()
        return web.json_response({"ok": True})

    return [
        ("GET", "/__test/hub", read_feed),
        ("POST", "/__test/hub", push),
        ("GET", "/__test/hub/deliveries", read_deliveries),
        ("GET", "/__test/hub/dropped", read_dropped),
        ("GET", "/__test/hub/rules", list_rules),
        ("POST", "/__test/hub/rules", add_rule),
        ("DELETE", "/__test/hub/rules", clear_rules),
        ("GET", "/__test/hub/connections", connections),
        ("POST", "/__test/hub/outage", set_outage),
        ("POST", "/__test/hub/close", close_device),
        ("POST", "/__test/hub/tickets/expire", expire_tickets),
    ]
