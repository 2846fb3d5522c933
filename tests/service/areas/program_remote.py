"""Remote commands between a user's devices for installed programs: the account's device list with
each device's remote-enabled programs, the remote switch of a program on a device, a program's remote
methods, commands (the caller waits up to 25 s while the target device runs the command: 200 with
its result, 202 when it did not answer in time), results posted by the target, and the history.
A command reaches the target as the hub event "program-remote:command" with the command record.

Test controls under `/__test/program-remote/`: `methods` {"programId", "methods": [names]} sets a
program's remote methods; `offline` {"deviceId", "offline"} marks a device offline (409 `offline`);
`wait` {"seconds"} shortens the call's wait.
"""

import asyncio
import itertools
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from aiohttp import web

from base import hub, routes
from base.context import context_of
from areas.sync import Refused, _api, _area, _require_device


@dataclass
class Pending:
    record: Dict[str, Any]
    user_id: int
    target: int
    done: asyncio.Event = field(default_factory=asyncio.Event)
    result: Optional[Dict[str, Any]] = None


@dataclass
class RemoteArea:
    enabled: Dict[Tuple[int, str], bool] = field(default_factory=dict)
    methods: Dict[str, List[str]] = field(default_factory=dict)
    offline: Dict[int, bool] = field(default_factory=dict)
    commands: Dict[str, Pending] = field(default_factory=dict)
    history: List[Dict[str, Any]] = field(default_factory=list)
    wait_seconds: float = 25.0
    ids: Any = field(default_factory=lambda: itertools.count(1))


def _state(request: web.Request) -> RemoteArea:
    return context_of(request).state("program_remote", RemoteArea)


def _user_devices(request: web.Request, user_id: int):
    return sorted((d for d in _area(request).devices.values() if d.user_id == user_id and d.status == "active"),
                  key=lambda d: d.id)


def _target(request: web.Request, user_id: int) -> int:
    try:
        device_id = int(request.match_info["id"])
    except ValueError:
        raise Refused(404, "device_not_found") from None
    device = _area(request).devices.get(device_id)
    if device is None or device.user_id != user_id or device.status != "active":
        raise Refused(404, "device_not_found")
    return device_id


async def list_devices(request: web.Request) -> web.Response:
    user_id, me = _require_device(request)
    st = _state(request)
    devices = []
    for d in _user_devices(request, user_id):
        programs = [{"programId": pid, "enabled": on} for (dev, pid), on in sorted(st.enabled.items()) if dev == d.id]
        devices.append({"deviceId": d.id, "name": d.name, "platform": d.platform,
                        "online": not st.offline.get(d.id, False), "remotePrograms": programs})
    return web.json_response({"thisDeviceId": me.id, "devices": devices})


async def set_remote(request: web.Request) -> web.Response:
    user_id, _ = _require_device(request)
    device_id = _target(request, user_id)
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("enabled"), bool):
        raise Refused(400, "bad_request")
    program_id = request.match_info["program"]
    _state(request).enabled[(device_id, program_id)] = body["enabled"]
    return web.json_response({"deviceId": device_id, "programId": program_id, "enabled": body["enabled"]})


async def remote_methods(request: web.Request) -> web.Response:
    _require_device(request)
    names = _state(request).methods.get(request.match_info["id"], [])
    return web.json_response({"methods": [{"name": n} for n in names]})


async def call(request: web.Request) -> web.Response:
    user_id, me = _require_device(request)
    target = _target(request, user_id)
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("programId"), str) or not isinstance(body.get("method"), str):
        raise Refused(400, "bad_request")
    st = _state(request)
    if st.offline.get(target):
        raise Refused(409, "offline")
    if not st.enabled.get((target, body["programId"])):
        raise Refused(403, "remote_not_allowed_on_device")
    if body["method"] not in st.methods.get(body["programId"], []):
        raise Refused(403, "method_not_remote")
    command_id = "c%d" % next(st.ids)
    record = {"id": command_id, "programId": body["programId"], "method": body["method"],
              "params": body.get("params"), "fromDeviceId": me.id, "fromDeviceName": me.name,
              "timeoutSeconds": 15}
    pending = Pending(record=record, user_id=user_id, target=target)
    st.commands[command_id] = pending
    st.history.insert(0, {"id": command_id, "programId": record["programId"], "method": record["method"],
                          "fromDeviceId": me.id, "toDeviceId": target, "status": "pending",
                          "time": int(time.time() * 1000)})
    hub.publish(context_of(request), target, "program-remote:command", record)
    try:
        await asyncio.wait_for(pending.done.wait(), timeout=st.wait_seconds)
    except asyncio.TimeoutError:
        return web.json_response({"status": "timeout", "id": command_id}, status=202)
    result = pending.result or {}
    if "error" in result:
        return web.json_response({"status": "error", "id": command_id, "result": result})
    return web.json_response({"status": "done", "id": command_id, "result": result.get("result")})


async def post_result(request: web.Request) -> web.Response:
    user_id, me = _require_device(request)
    st = _state(request)
    pending = st.commands.get(request.match_info["cid"])
    if pending is None or pending.user_id != user_id or pending.target != me.id:
        raise Refused(404, "not_found")
    if pending.result is not None:
        raise Refused(409, "conflict")
    body = await request.json()
    if not isinstance(body, dict) or not ("result" in body or "error" in body):
        raise Refused(400, "bad_request")
    pending.result = body
    pending.done.set()
    for h in st.history:
        if h["id"] == pending.record["id"]:
            h["status"] = "error" if "error" in body else "done"
    return web.json_response({"ok": True})


async def history(request: web.Request) -> web.Response:
    user_id, _ = _require_device(request)
    try:
        limit = max(1, min(200, int(request.query.get("limit", "50"))))
    except ValueError:
        raise Refused(400, "bad_request") from None
    st = _state(request)
    mine = [h for h in st.history if st.commands[h["id"]].user_id == user_id]
    return web.json_response({"limit": limit, "items": mine[:limit]})


@routes.control
async def set_methods(request: web.Request) -> web.Response:
    body = await request.json()
    _state(request).methods[body["programId"]] = list(body["methods"])
    return web.json_response({"ok": True})


@routes.control
async def set_offline(request: web.Request) -> web.Response:
    body = await request.json()
    _state(request).offline[int(body["deviceId"])] = bool(body["offline"])
    return web.json_response({"ok": True})


@routes.control
async def set_wait(request: web.Request) -> web.Response:
    body = await request.json()
    _state(request).wait_seconds = float(body["seconds"])
    return web.json_response({"ok": True})


def register(app: web.Application, ctx) -> None:
    app.router.add_get("/api/devices", _api(list_devices))
    app.router.add_get("/api/devices/program-commands", _api(history))
    app.router.add_put(r"/api/devices/{id:-?\d+}/program-remote/{program}", _api(set_remote))
    app.router.add_post(r"/api/devices/{id:-?\d+}/program-commands", _api(call))
    app.router.add_post("/api/devices/program-commands/{cid}/result", _api(post_result))
    app.router.add_get("/api/programs/{id}/remote-methods", _api(remote_methods))
    app.router.add_post("/__test/program-remote/methods", set_methods)
    app.router.add_post("/__test/program-remote/offline", set_offline)
    app.router.add_post("/__test/program-remote/wait", set_wait)
