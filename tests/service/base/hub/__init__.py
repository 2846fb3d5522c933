"""The hub: the service's pushes to a device, over the device's own WebSocket (`connection.py`).

Areas queue an event with `publish(ctx, device_id, event, payload)`; it goes through the fault rules
(`rules.py`) into the device's mailbox and out to the device as soon as it is connected, or when it
comes back. A device's outgoing signals go to the session's other device as "LinkSignal"; the link area
says where with `on_signal(ctx, router)`. `issue_ticket(ctx, device_id)` makes the short-lived ticket a
device connects with. `/__test/hub` and `/__test/hub/...` read and script it (`controls.py`).
"""

import asyncio
from typing import Any, Dict

from aiohttp import web

from base.context import Context, context_of

from . import connection, controls
from .state import HubState, SignalRouter

_LIVE: Dict[int, HubState] = {}  # the state of each context now, so a reset can end its connections
_ROUTERS: Dict[int, SignalRouter] = {}


def state(ctx: Context) -> HubState:
    hub = ctx.state("hub", HubState)
    _LIVE[id(ctx)] = hub
    return hub


def publish(ctx: Context, device_id: int, event: str, payload: Any) -> None:
    state(ctx).publish(device_id, event, payload)


def issue_ticket(ctx: Context, device_id: int) -> str:
    return state(ctx).issue_ticket(device_id)


def on_signal(ctx: Context, router: SignalRouter) -> None:
    """`router(from_device, session_id)` -> (peer device, None) or (None, error code)."""
    _ROUTERS[id(ctx)] = router


def _with_router(ctx: Context) -> HubState:
    hub = state(ctx)
    hub.signal_router = _ROUTERS.get(id(ctx))
    return hub


async def _device_socket(request: web.Request) -> web.StreamResponse:
    ctx = context_of(request)
    return await connection.serve(request, ctx, _with_router(ctx))


def _on_reset(ctx: Context) -> None:
    # The devices connected to the run that ended come back to the new one (and its empty mailboxes).
    old = _LIVE.pop(id(ctx), None)
    if old is None:
        return
    old.stop_timers()
    for conn in list(old.connections.values()):
        asyncio.ensure_future(conn.close(1012, "service restart"))


def register(app: web.Application, ctx: Context = None) -> None:
    app.router.add_get("/api/hub", _device_socket)
    for method, path, handler in controls.handlers(_with_router):
        app.router.add_route(method, path, handler)
    if ctx is not None:
        ctx.on_reset(lambda: _on_reset(ctx))
