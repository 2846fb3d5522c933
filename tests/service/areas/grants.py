"""The link grants of the user's devices and their device list.

`GET /api/link/grants`: `{"items": [...]}`, the grants whose granter or grantee is the calling device.
`PUT /api/link/grants/{granteeId}`: the calling device's grant to that device; `{"features",
"granteeKeyFingerprint", "version", "params"?}`. A version not above the stored one answers 409
`version_conflict`; an unknown grantee 404 `no_device`; a fingerprint other than the grantee's key
fingerprint 409 `key_mismatch`.
`GET /api/kvm/devices`: the user's devices `[{"deviceId", "publicKey", "name"}]` as the test set them, or
without such a list the account's active sync devices `[{"deviceId", "name", "platform", "isThis",
"online", "caps": {"platform"}}]` with what each published (`PUT /api/kvm/devices/self`: "publicKey",
"caps", "screens", "link") laid over it (unless another area serves it).
Test controls: `POST /__test/grants/devices` sets the device list (`[{"deviceId", "publicKey", "name",
"fp16"?}]`), `POST /__test/grants/items` sets the stored grants, `GET /__test/grants/items` reads them
(`?count=N&waitMs=M`: once at least N are stored, waiting up to M ms for them).
"""

import asyncio
from typing import Any, Dict, List, Optional

from aiohttp import web

from areas.sync import _area
from base.context import Context, context_of

DEVICES = "/api/kvm/devices"


class GrantsState:
    def __init__(self) -> None:
        self.devices: List[Dict[str, Any]] = []
        self.items: List[Dict[str, Any]] = []
        self.published: Dict[int, Dict[str, Any]] = {}  # sync device id -> its published members
        self.changed: Optional[asyncio.Condition] = None  # made in the server's loop; told of each store


def _changed(state: GrantsState) -> asyncio.Condition:
    if state.changed is None:
        state.changed = asyncio.Condition()
    return state.changed


async def _stored(state: GrantsState) -> None:
    changed = _changed(state)
    async with changed:
        changed.notify_all()


def published_key(ctx: Context, device_id: int) -> str:
    """The public key a sync device published, "" when it published none."""
    return ctx.state("grants", GrantsState).published.get(device_id, {}).get("publicKey", "")


def _state(request: web.Request) -> GrantsState:
    return context_of(request).state("grants", GrantsState)


def _device_of(request: web.Request) -> int:
    ctx = context_of(request)
    ctx.require_caller(request)
    try:
        return int(request.headers.get("X-Sync-Device", ""))
    except ValueError:
        raise web.HTTPBadRequest(text='{"error":"bad_device"}', content_type="application/json")


async def list_grants(request: web.Request) -> web.Response:
    me = _device_of(request)
    items = [i for i in _state(request).items if me in (i.get("granterDeviceId"), i.get("granteeDeviceId"))]
    return web.json_response({"items": items})


def _error(status: int, code: str) -> web.Response:
    return web.json_response({"error": code}, status=status)


async def put_grant(request: web.Request) -> web.Response:
    me = _device_of(request)
    state = _state(request)
    try:
        grantee = int(request.match_info["grantee"])
        body = await request.json()
    except (ValueError, TypeError):
        return _error(400, "bad_request")
    device = next((d for d in state.devices if d.get("deviceId") == grantee), None)
    if device is None:
        return _error(404, "no_device")
    fp = device.get("fp16")
    if fp and str(body.get("granteeKeyFingerprint", "")).strip().lower() != fp:
        return _error(409, "key_mismatch")
    stored = next((i for i in state.items
                   if i["granterDeviceId"] == me and i["granteeDeviceId"] == grantee), None)
    version = body.get("version")
    if not isinstance(version, int) or (stored is not None and version <= stored["version"]):
        return _error(409, "version_conflict")
    item = {"granterDeviceId": me, "granteeDeviceId": grantee, "granteeName": device.get("name", ""),
            "features": body.get("features", []), "granteeKeyFingerprint": body.get("granteeKeyFingerprint", ""),
            "version": version}
    if "params" in body:
        item["params"] = body["params"]
    if stored is None:
        state.items.append(item)
    else:
        stored.clear()
        stored.update(item)
    await _stored(state)
    return web.json_response({"ok": True})


async def list_devices(request: web.Request) -> web.Response:
    caller = context_of(request).require_caller(request)
    fixed = _state(request).devices
    if fixed:
        return web.json_response([{k: v for k, v in d.items() if k != "fp16"} for d in fixed])
    # Without a list set by the test: the caller's account's active sync devices, with what they published.
    published = _state(request).published
    items = []
    for d in _area(request).devices.values():
        if d.user_id != caller.user_id or d.status != "active":
            continue
        item = {"deviceId": d.id, "name": d.name, "platform": d.platform, "isThis": caller.device == str(d.id),
                "online": True, "caps": {"platform": d.platform}}
        item.update(published.get(d.id, {}))
        items.append(item)
    return web.json_response(items)


async def set_devices(request: web.Request) -> web.Response:
    _state(request).devices = await request.json()
    return web.json_response({"ok": True})


async def set_items(request: web.Request) -> web.Response:
    state = _state(request)
    state.items = await request.json()
    await _stored(state)
    return web.json_response({"ok": True})


_MAX_WAIT_MS = 60000


async def get_items(request: web.Request) -> web.Response:
    state = _state(request)
    try:
        count = int(request.query.get("count", "0"))
        wait_ms = min(_MAX_WAIT_MS, max(0, int(request.query.get("waitMs", "0"))))
    except ValueError:
        return _error(400, "bad_request")
    if len(state.items) < count and wait_ms:
        changed = _changed(state)
        async with changed:
            try:
                await asyncio.wait_for(changed.wait_for(lambda: len(state.items) >= count), wait_ms / 1000)
            except asyncio.TimeoutError:
                pass
    return web.json_response(state.items)


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_get("/api/link/grants", list_grants)
    app.router.add_put("/api/link/grants/{grantee}", put_grant)
    served = {getattr(r.get_info(), "get", lambda *_: None)("path") for r in app.router.resources()}
    if DEVICES not in served:
        app.router.add_get(DEVICES, list_devices)
    app.router.add_post("/__test/grants/devices", set_devices)
    app.router.add_post("/__test/grants/items", set_items)
    app.router.add_get("/__test/grants/items", get_items)
