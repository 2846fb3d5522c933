"""The hub: events the service pushes to a device. The front end holds the hub connection, so in tests
the harness plays it: it reads this feed and hands each event to the device it names.

`publish(ctx, device_id, event, payload)` queues an event; `GET /__test/hub?since=N&waitMs=M` answers
`{"next", "events": [{"seq", "toDeviceId", "event", "payload"}]}` with the events from N on, waiting up to
M ms (at most 30 s) for one when there is none yet. A reset empties the feed and starts `seq` at 0 again.
"""

import asyncio
from typing import Any, Dict, List

from aiohttp import web

from base import routes
from base.context import Context, context_of

MAX_WAIT_MS = 30_000


class HubFeed:
    def __init__(self) -> None:
        self.events: List[Dict[str, Any]] = []
        self.changed = asyncio.Event()

    def add(self, device_id: int, event: str, payload: Any) -> None:
        self.events.append({"seq": len(self.events), "toDeviceId": device_id, "event": event,
                            "payload": payload})
        self.changed.set()
        self.changed = asyncio.Event()


def feed(ctx: Context) -> HubFeed:
    return ctx.state("hub", HubFeed)


def publish(ctx: Context, device_id: int, event: str, payload: Any) -> None:
    feed(ctx).add(device_id, event, payload)


@routes.control
async def read_feed(request: web.Request) -> web.Response:
    try:
        since = max(0, int(request.query.get("since", "0")))
        wait_ms = min(MAX_WAIT_MS, max(0, int(request.query.get("waitMs", "0"))))
    except ValueError:
        return web.json_response({"error": "bad_request"}, status=400)
    hub = feed(context_of(request))
    if since >= len(hub.events) and wait_ms:
        try:
            await asyncio.wait_for(hub.changed.wait(), wait_ms / 1000)
        except asyncio.TimeoutError:
            pass
    return web.json_response({"next": len(hub.events), "events": hub.events[since:]})


@routes.control
async def push(request: web.Request) -> web.Response:
    """{"toDeviceId", "event", "payload"}: queues any event, as the service would push it."""
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("toDeviceId"), int) or \
            not isinstance(body.get("event"), str):
        return web.json_response({"error": "bad_request"}, status=400)
    publish(context_of(request), body["toDeviceId"], body["event"], body.get("payload"))
    return web.Response(status=204)


def register(app: web.Application) -> None:
    app.router.add_get("/__test/hub", read_feed)
    app.router.add_post("/__test/hub", push)
