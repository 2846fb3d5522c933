"""The test control endpoints under `/__test/`: request log, fault rules, callers and reset."""

import json
from typing import Any

from aiohttp import web

from .context import context_of
from .faults import FaultError
from .routes import control


def _bad_request(code: str, detail: str) -> web.HTTPBadRequest:
    return web.HTTPBadRequest(text=json.dumps({"error": code, "detail": detail}),
                              content_type="application/json")


async def _json_body(request: web.Request) -> Any:
    try:
        return json.loads(await request.read())
    except ValueError as exc:
        raise _bad_request("invalid_json", str(exc)) from None


_OK = {"ok": True}


@control
async def get_requests(request: web.Request) -> web.Response:
    return web.json_response(context_of(request).log.entries())


@control
async def clear_requests(request: web.Request) -> web.Response:
    context_of(request).log.clear()
    return web.json_response(_OK)


@control
async def get_faults(request: web.Request) -> web.Response:
    return web.json_response(context_of(request).faults.to_json())


@control
async def set_faults(request: web.Request) -> web.Response:
    rules = await _json_body(request)
    try:
        context_of(request).faults.replace(rules)
    except FaultError as exc:
        raise _bad_request("invalid_fault", str(exc)) from None
    return web.json_response(_OK)


@control
async def clear_faults(request: web.Request) -> web.Response:
    context_of(request).faults.clear()
    return web.json_response(_OK)


@control
async def release_delays(request: web.Request) -> web.Response:
    context_of(request).faults.release_delays()
    return web.json_response(_OK)


@control
async def reset(request: web.Request) -> web.Response:
    context_of(request).reset()
    return web.json_response(_OK)


def _user_entry(entry: Any):
    if not isinstance(entry, dict):
        raise _bad_request("invalid_user", "expected an object")
    user_id = entry.get("userId")
    if not isinstance(user_id, int) or isinstance(user_id, bool):
        raise _bad_request("invalid_user", "userId must be an integer")
    token, device, key = entry.get("token"), entry.get("device"), entry.get("key")
    if token is None and "tokenHex" in entry:
        # The token as hexadecimal text: a test looking for copies of it in its own memory never holds it.
        try:
            token = bytes.fromhex(str(entry["tokenHex"])).decode("utf-8")
        except ValueError:
            raise _bad_request("invalid_user", "tokenHex must be the hexadecimal form of a UTF-8 text")
    if token is None and device is None:
        raise _bad_request("invalid_user", "give a token, or a device with its key")
    if token is not None and (not isinstance(token, str) or not token):
        raise _bad_request("invalid_user", "token must be a non-empty string")
    if device is not None and (not isinstance(device, str) or not isinstance(key, str)
                               or not device or not key):
        raise _bad_request("invalid_user", "device and key must be non-empty strings")
    return user_id, token, device, key


@control
async def add_users(request: web.Request) -> web.Response:
    """Registers one caller or a list of them; nothing is kept when one entry is invalid."""
    body = await _json_body(request)
    entries = [_user_entry(entry) for entry in (body if isinstance(body, list) else [body])]
    users = context_of(request).users
    for user_id, token, device, key in entries:
        if token is not None:
            users.add_token(token, user_id)
        if device is not None:
            users.add_device(device, key, user_id)
    return web.json_response(_OK)


@control
async def whoami(request: web.Request) -> web.Response:
    caller = context_of(request).require_caller(request)
    return web.json_response({"userId": caller.user_id, "token": caller.token, "device": caller.device})


def register(app: web.Application) -> None:
    app.router.add_get("/__test/requests", get_requests)
    app.router.add_delete("/__test/requests", clear_requests)
    app.router.add_get("/__test/faults", get_faults)
    app.router.add_post("/__test/faults", set_faults)
    app.router.add_delete("/__test/faults", clear_faults)
    app.router.add_post("/__test/faults/release", release_delays)
    app.router.add_post("/__test/reset", reset)
    app.router.add_post("/__test/users", add_users)
    app.router.add_get("/__test/whoami", whoami)
