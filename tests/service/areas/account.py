"""Signing in from the application's page: accounts with a password, the session tokens they get, who a
token names, and signing out. The page calls these endpoints itself (cross-origin, from the
application's own origin); base/page_cors.py answers that origin's CORS requests for them.

- `POST /api/auth/sign-in` {"login", "password"}: `login` is the account's e-mail or user name (case
  does not matter for either). 200 {"token", "user": {"id", "username", "email"}}; 400
  {"error": "invalid_request"} for a body that is not an object of two texts; 401
  {"error": "invalid_credentials", "message"} for an unknown login or a wrong password. The token is a
  new bearer token of the user for every other endpoint.
- `GET /api/auth/me` (bearer): 200 {"user": {...}}; 401 {"error": "unauthorized"}.
- `POST /api/auth/sign-out` (bearer): 204, the token no longer names anyone; 401 without a valid one.
- `POST /__test/accounts` {"userId", "username", "email", "password"} or a list: accounts that can
  sign in. `GET /__test/accounts/tokens` lists the tokens handed out, oldest first, with their user id
  and whether they are still valid.
"""

import secrets

from aiohttp import web

from base.context import Context, context_of


class Accounts:
    def __init__(self) -> None:
        self.by_login = {}   # lower-case e-mail or user name -> account
        self.tokens = []     # [token, user id, valid]


def _accounts(ctx: Context) -> Accounts:
    return ctx.state("accounts", Accounts)


def _user(account: dict) -> dict:
    return {"id": account["userId"], "username": account["username"], "email": account["email"]}


async def sign_in(request: web.Request) -> web.Response:
    ctx = context_of(request)
    try:
        body = await request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not isinstance(body.get("login"), str) or not isinstance(body.get("password"), str):
        return web.json_response({"error": "invalid_request"}, status=400)
    account = _accounts(ctx).by_login.get(body["login"].strip().lower())
    if account is None or not secrets.compare_digest(account["password"].encode(), body["password"].encode()):
        return web.json_response(
            {"error": "invalid_credentials", "message": "E-posta, kullanıcı adı ya da parola yanlış."}, status=401)
    token = "st-" + secrets.token_hex(16)
    ctx.users.add_token(token, account["userId"])
    _accounts(ctx).tokens.append([token, account["userId"], True])
    return web.json_response({"token": token, "user": _user(account)})


def _account_of(ctx: Context, user_id: int):
    for account in _accounts(ctx).by_login.values():
        if account["userId"] == user_id:
            return account
    return None


async def me(request: web.Request) -> web.Response:
    ctx = context_of(request)
    caller = ctx.caller(request)
    account = _account_of(ctx, caller.user_id) if caller and caller.token else None
    if account is None:
        return web.json_response({"error": "unauthorized"}, status=401)
    return web.json_response({"user": _user(account)})


async def sign_out(request: web.Request) -> web.Response:
    ctx = context_of(request)
    caller = ctx.caller(request)
    if caller is None or caller.token is None:
        return web.json_response({"error": "unauthorized"}, status=401)
    ctx.users.remove_token(caller.token)
    for entry in _accounts(ctx).tokens:
        if entry[0] == caller.token:
            entry[2] = False
    return web.Response(status=204)


async def add_accounts(request: web.Request) -> web.Response:
    ctx = context_of(request)
    body = await request.json()
    items = body if isinstance(body, list) else [body]
    for item in items:
        account = {"userId": int(item["userId"]), "username": str(item["username"]),
                   "email": str(item["email"]), "password": str(item["password"])}
        accounts = _accounts(ctx)
        accounts.by_login[account["username"].lower()] = account
        accounts.by_login[account["email"].lower()] = account
    return web.json_response({"ok": True})


async def list_tokens(request: web.Request) -> web.Response:
    return web.json_response([{"token": t, "userId": u, "valid": v} for t, u, v in _accounts(context_of(request)).tokens])


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/api/auth/sign-in", sign_in)
    app.router.add_get("/api/auth/me", me)
    app.router.add_post("/api/auth/sign-out", sign_out)
    app.router.add_post("/__test/accounts", add_accounts)
    app.router.add_get("/__test/accounts/tokens", list_tokens)
