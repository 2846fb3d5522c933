"""Sign-in requests of programs (device kind): a program's request is found by its user code and
approved silently (when the user's grant covers its scopes; else 409 `consent_required`), approved
with chosen scopes and an optional folder (400 `folder_required` / `bad_folder`), or denied. Bearer
callers only.

Test controls under `/__test/oauth/`: `requests` seeds records (a list of request records, each with
its "userCode"); `requests/{code}` reads one back with its "state" and what the approval sent.
"""

from dataclasses import dataclass, field
from typing import Any, Dict

from aiohttp import web

from base import routes
from base.context import context_of


@dataclass
class OAuthArea:
    requests: Dict[str, Dict[str, Any]] = field(default_factory=dict)


def _state(request: web.Request) -> OAuthArea:
    return context_of(request).state("oauth", OAuthArea)


def _norm(code: str) -> str:
    c = code.upper().replace("-", "")
    return c[:4] + "-" + c[4:]


def _find(request: web.Request):
    caller = context_of(request).caller(request)
    if caller is None:
        return None, web.json_response({"error": "unauthorized"}, status=401)
    rec = _state(request).requests.get(_norm(request.match_info["code"]))
    if rec is None or rec.get("state") in ("approved", "denied"):
        return None, web.json_response({"error": "not_found"}, status=404)
    return rec, None


async def get_request(request: web.Request) -> web.Response:
    rec, refused = _find(request)
    if refused is not None:
        return refused
    return web.json_response({k: v for k, v in rec.items() if k not in ("state", "approval", "folders")})


async def approve(request: web.Request) -> web.Response:
    rec, refused = _find(request)
    if refused is not None:
        return refused
    body = await request.json()
    silent = request.query.get("silent") == "1"
    if silent and not rec.get("grant", {}).get("coversScopes"):
        return web.json_response({"error": "consent_required"}, status=409)
    scopes = body.get("scopes", [s["id"] for s in rec.get("scopes", [])]) if isinstance(body, dict) else []
    if "storage.folder" in scopes and not silent:
        folder = body.get("folderId")
        if folder is None:
            return web.json_response({"error": "folder_required"}, status=400)
        if folder not in rec.get("folders", []):
            return web.json_response({"error": "bad_folder"}, status=400)
    rec["state"] = "approved"
    rec["approval"] = {"body": body, "silent": silent, "device": request.headers.get("x-velorn-device")}
    return web.json_response({"ok": True})


async def deny(request: web.Request) -> web.Response:
    rec, refused = _find(request)
    if refused is not None:
        return refused
    rec["state"] = "denied"
    return web.json_response({"ok": True})


@routes.control
async def seed(request: web.Request) -> web.Response:
    for rec in await request.json():
        _state(request).requests[_norm(rec["userCode"])] = dict(rec, state="pending")
    return web.json_response({"ok": True})


@routes.control
async def read_back(request: web.Request) -> web.Response:
    rec = _state(request).requests.get(_norm(request.match_info["code"]))
    return web.json_response(rec)


def register(app: web.Application, ctx) -> None:
    app.router.add_get("/api/oauth/requests/{code}", get_request)
    app.router.add_post("/api/oauth/requests/{code}/approve", approve)
    app.router.add_post("/api/oauth/requests/{code}/deny", deny)
    app.router.add_post("/__test/oauth/requests", seed)
    app.router.add_get("/__test/oauth/requests/{code}", read_back)
