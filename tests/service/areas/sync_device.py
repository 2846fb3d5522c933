"""Sync device registration: registering a device (with an optional e-mail code the account may
require), a new key for an existing device, the resume lookup by fingerprint, the ignore rules, and each
device's settings document (sync and device addresses). Devices live in the sync area's table.

Test controls under `/__test/sync-device/` make an account require an e-mail code and set its ignore
rules.
"""

import secrets
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from aiohttp import web

from base import routes
from base.context import Context, context_of

from areas.sync import Device, Refused, _api, _area, _caller, _own_device


@dataclass
class DeviceArea:
    fingerprints: Dict[int, str] = field(default_factory=dict)
    settings: Dict[int, Dict[str, Any]] = field(default_factory=dict)
    email_codes: Dict[int, str] = field(default_factory=dict)  # user -> the code the account requires
    ignore: Dict[int, Dict[str, Any]] = field(default_factory=dict)


def _devices(request: web.Request) -> DeviceArea:
    return context_of(request).state("sync_device", DeviceArea)


def _bearer_user(request: web.Request) -> int:
    user_id, _ = _caller(request)
    return user_id


def _check_email_code(request: web.Request, user_id: int, body: Dict[str, Any]) -> None:
    wanted = _devices(request).email_codes.get(user_id)
    if wanted is None:
        return
    given = body.get("emailCode")
    if given is None:
        raise Refused(403, "email_code_required")
    if given != wanted:
        raise Refused(403, "invalid_email_code")


def _new_key(request: web.Request, device: Device) -> str:
    key = secrets.token_hex(16)
    context_of(request).users.add_device(str(device.id), key, device.user_id)
    return key


def _device_json(d: Device) -> Dict[str, Any]:
    return {"id": d.id, "slug": d.slug, "name": d.name}


async def register_device(request: web.Request) -> web.Response:
    user_id = _bearer_user(request)
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("name"), str) or not isinstance(body.get("fingerprint"), str):
        raise Refused(400, "invalid_device")
    _check_email_code(request, user_id, body)
    area = _area(request)
    replace = body.get("replaceDeviceId")
    if replace is not None:
        old = area.devices.get(int(replace))
        if old is not None and old.user_id == user_id:
            old.status = "replaced"
    device_id = area.new_id()
    device = Device(id=device_id, user_id=user_id, slug=f"{body['name'].lower().replace(' ', '-')}-{device_id}",
                    name=body["name"])
    area.devices[device.id] = device
    _devices(request).fingerprints[device.id] = body["fingerprint"]
    return web.json_response({"device": _device_json(device), "deviceKey": _new_key(request, device)}, status=201)


async def rekey_device(request: web.Request) -> web.Response:
    user_id = _bearer_user(request)
    device = _own_device(request, user_id)
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("fingerprint"), str):
        raise Refused(400, "invalid_device")
    _check_email_code(request, user_id, body)
    device.status = "active"
    _devices(request).fingerprints[device.id] = body["fingerprint"]
    return web.json_response({"device": _device_json(device), "deviceKey": _new_key(request, device)})


async def resume_device(request: web.Request) -> web.Response:
    user_id = _bearer_user(request)
    body = await request.json()
    fingerprint = body.get("fingerprint") if isinstance(body, dict) else None
    known = _devices(request).fingerprints
    matches: List[Dict[str, Any]] = [
        _device_json(d) for d in _area(request).devices.values()
        if d.user_id == user_id and known.get(d.id) == fingerprint
    ]
    return web.json_response({"devices": matches})


async def ignore_rules(request: web.Request) -> web.Response:
    user_id = _bearer_user(request)
    return web.json_response(_devices(request).ignore.get(user_id, {"defaults": [], "global": [], "device": []}))


async def get_settings(request: web.Request) -> web.Response:
    user_id = _bearer_user(request)
    device = _own_device(request, user_id)
    return web.json_response(_devices(request).settings.get(device.id, {}))


async def patch_settings(request: web.Request) -> web.Response:
    user_id = _bearer_user(request)
    device = _own_device(request, user_id)
    body = await request.json()
    if not isinstance(body, dict):
        raise Refused(400, "invalid_settings")
    settings = _devices(request).settings.setdefault(device.id, {})
    settings.update(body)
    return web.json_response(settings)


@routes.control
async def require_email_code(request: web.Request) -> web.Response:
    """{"userId", "code"}: registration and re-key of that account need the code (null: no longer)."""
    body = await request.json()
    codes = _devices(request).email_codes
    if body.get("code") is None:
        codes.pop(int(body["userId"]), None)
    else:
        codes[int(body["userId"])] = body["code"]
    return web.json_response({"ok": True})


@routes.control
async def set_ignore(request: web.Request) -> web.Response:
    """{"userId", "answer"}: the ignore answer of that account, sent as given."""
    body = await request.json()
    _devices(request).ignore[int(body["userId"])] = body["answer"]
    return web.json_response({"ok": True})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/api/sync/devices", _api(register_device))
    app.router.add_post("/api/sync/devices/resume", _api(resume_device))
    app.router.add_post(r"/api/sync/devices/{id:-?\d+}/rekey", _api(rekey_device))
    app.router.add_get("/api/sync/ignore", _api(ignore_rules))
    for prefix in ("/api/sync/devices", "/api/devices"):
        app.router.add_get(prefix + r"/{id:-?\d+}/settings", _api(get_settings))
        app.router.add_patch(prefix + r"/{id:-?\d+}/settings", _api(patch_settings))
    app.router.add_post("/__test/sync-device/email-code", require_email_code)
    app.router.add_post("/__test/sync-device/ignore", set_ignore)
