"""The capability side of the KVM device registry and the link nudges.

`PUT /api/kvm/devices/self`: the calling sync device (`X-Sync-Device`) publishes its entry:
`{"publicKey", "caps", "screens", "link"?}` replace those members (a body without "link" keeps the one
published before) of its item in the device list that
`GET /api/kvm/devices` answers (the grants area keeps the list; tests set it with
`POST /__test/grants/devices`; without such a list, the members are kept for the caller's sync device
and its session records carry the published key to its peers). A body of another shape answers 400 `bad_request`; a caller without a
device, or a device not in the list, 404 `no_device`.
`POST /api/link/devices/{id}/nudge` `{"feature", "reasonCode"}`: recorded for the device and pushed to
it as the hub event "LinkCapsNudge" {"fromDeviceId", "feature", "reasonCode"}; 404 `no_device` for a
device neither the KVM device list nor the sync area knows, 400 `bad_request` for another body (a
reason code is 1 to 64 ASCII letters, digits and "_").
Test controls: `GET /__test/link-caps/nudges` lists the nudges received, oldest first.
"""

import re
from typing import Any, Dict, List

from aiohttp import web

from base import hub, routes
from base.context import Context, context_of

from areas.sync import SyncArea

from . import grants

_REASON_CODE = re.compile(r"[A-Za-z0-9_]{1,64}")


class CapsState:
    def __init__(self) -> None:
        self.nudges: List[Dict[str, Any]] = []


def _state(request: web.Request) -> CapsState:
    return context_of(request).state("link_caps", CapsState)


def _error(status: int, code: str) -> web.Response:
    return web.json_response({"error": code}, status=status)


async def _object_body(request: web.Request):
    try:
        body = await request.json()
    except ValueError:
        return None
    return body if isinstance(body, dict) else None


async def put_self(request: web.Request) -> web.Response:
    caller = context_of(request).require_caller(request)
    body = await _object_body(request)
    if (body is None or not isinstance(body.get("publicKey"), str) or not isinstance(body.get("caps"), dict)
            or not isinstance(body.get("screens"), list) or not isinstance(body.get("link", {}), dict)):
        return _error(400, "bad_request")
    if caller.device is None:
        return _error(404, "no_device")
    state = grants._state(request)
    members = {member: body[member] for member in ("publicKey", "caps", "screens", "link") if member in body}
    if state.devices:
        item = next((d for d in state.devices if str(d.get("deviceId")) == caller.device), None)
        if item is None:
            return _error(404, "no_device")
        item.update(members)
        return web.json_response({"ok": True})
    # Without a list set by the test: one of the caller's account's sync devices.
    try:
        device = context_of(request).state("sync", SyncArea).devices.get(int(caller.device))
    except ValueError:
        device = None
    if device is None or device.user_id != caller.user_id:
        return _error(404, "no_device")
    state.published[device.id] = {**state.published.get(device.id, {}), **members}
    return web.json_response({"ok": True})


async def nudge(request: web.Request) -> web.Response:
    caller = context_of(request).require_caller(request)
    try:
        device_id = int(request.match_info["id"])
    except ValueError:
        return _error(400, "bad_request")
    body = await _object_body(request)
    if (body is None or not isinstance(body.get("feature"), str) or not isinstance(body.get("reasonCode"), str)
            or not _REASON_CODE.fullmatch(body["reasonCode"])):
        return _error(400, "bad_request")
    ctx = context_of(request)
    known = (any(d.get("deviceId") == device_id for d in grants._state(request).devices)
             or device_id in ctx.state("sync", SyncArea).devices)
    if not known:
        return _error(404, "no_device")
    _state(request).nudges.append({"deviceId": device_id, "feature": body["feature"],
                                   "reasonCode": body["reasonCode"]})
    sender = int(caller.device) if caller.device is not None and caller.device.lstrip("-").isdigit() else None
    hub.publish(ctx, device_id, "LinkCapsNudge",
                {"fromDeviceId": sender, "feature": body["feature"], "reasonCode": body["reasonCode"]})
    return web.json_response({"ok": True})


@routes.control
async def list_nudges(request: web.Request) -> web.Response:
    return web.json_response(_state(request).nudges)


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_put("/api/kvm/devices/self", put_self)
    app.router.add_post("/api/link/devices/{id}/nudge", nudge)
    app.router.add_get("/__test/link-caps/nudges", list_nudges)
