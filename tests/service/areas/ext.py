"""Extensions: the install list, the block list, the signing key, and signed release records with
their packages, under `/api/ext/v1/` (bearer token of a registered caller).

Packages are built on the fly: `POST /__test/ext/packages` with `{"id", "version", "files": {name:
text} | "zipBase64", "release"?: members that replace the record's, "signature"?: replaces the
signature, "keyId"?: replaces the key id, "wrap"?: false for a bare envelope}` makes the zip, its
record (sha256, size, permissions and netHosts from the manifest unless replaced) and signs the
record's canonical JSON (members by UTF-16 code units, no white space) with the test key.
`POST /__test/ext/state` `{"installs"?: value, "blocklist"?: value, "signingKey"?: {keyId, publicKey}}`
sets the answers (the install list and block list are sent as `{"success": true, "data": value}`).
`GET /__test/ext/key` gives the test key `{keyId, publicKey}` the tests trust.

Developer SDK (no token needed): `POST /__test/ext/sdk` with `{"body": text | "bodyBase64", "version"?,
"record"?: members that replace the record's, "recordText"?: the record's text as sent, "asObject"?:
the record as an object instead of its canonical text, "signature"?: replaces it (null leaves it
out), "answer"?: the whole answer of `GET /api/ext/v1/sdk` as given}`; the package is served at
`GET /api/ext/v1/sdk/download/<version>`.

Exported data: `POST /__test/ext/export` `{"id", "body": the export document's text, "blocks": {hash:
text}}`; `GET /api/ext/v1/installs/<id>/export` answers the text (404 when none), and
`.../export/blocks/<hash>` a block by its hash as written (404 when unknown).

Extension calls: `POST /api/ext/v1/token` (session token) `{"extensionId", "ownerExtensionId"?,
"deviceId"}` gives `{"success": true, "data": {"token"}}`, an access token of that extension for the
caller's user. Under `/api/ext/v1/x/` (access token): `kv/<key>` GET, PUT `{value, ifVersion}` and
DELETE `?ifVersion=`, `kv?prefix=&after=` (records per user and extension; a stale `ifVersion` gives
409 `{"error": "version_conflict", "current", "value"}`, a missing record 404 `{"error": "not_found"}`),
`shared/<name>` GET and PUT of the caller's own records, `shared/<from>/<name>` GET, `me`. Scripted
answers come first: `POST /__test/ext/x` `{"path", "method"?, "status", "body"?: text, "type"?,
"times"?}` (queued; `"expire": true` answers the next call 401 "ext_token_expired" once). Every call is
logged with its headers (`GET /__test/ext/x` lists them). `PATCH /api/ext/v1/installs/<id>` bodies
are kept in order (`GET /__test/ext/patches`). `POST /__test/ext/patch-hold {"hold": bool}` keeps
every PATCH that arrives while held waiting (its body is already listed) until the hold is lifted;
`GET /__test/ext/patches-held?count=N&waitMs=M` answers `{"held"}` once N are waiting or M ms passed.
`POST /__test/ext/x-hold {"hold": bool}` and `GET /__test/ext/x-held?count=N&waitMs=M` do the same for
x/ calls that carry a known access token (logged first).

Confirmations: `POST /api/ext/v1/confirmations/<id>` (session token) is answered with the status set by
`POST /__test/ext/confirm-status {"status"}` (204 at first); the ids (as received, still encoded) and
bodies are listed in order by `GET /__test/ext/confirmations`. A scripted x/ answer may carry
`"confirm": id` to match only a request whose `X-Vl-Confirm` header is that id (or `"confirm": ""`
for none).

The realtime hub under `x/realtime/hub` is `ext_realtime.py`.
"""

import asyncio
import base64
import hashlib
import io
import json
import zipfile

from aiohttp import web
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from areas import ext_realtime
from base.context import Context, context_of
from base.routes import control

TEST_KEY_ID = "0123456789abcdef"
_TEST_SEED = bytes([7]) * 32


def _private_key() -> Ed25519PrivateKey:
    return Ed25519PrivateKey.from_private_bytes(_TEST_SEED)


def _public_b64() -> str:
    raw = _private_key().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def canonical(value) -> str:
    """Members ordered by their keys as UTF-16 code units, no white space, integers only."""
    if isinstance(value, dict):
        keys = sorted(value.keys(), key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(value[k]) for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, float):
        raise ValueError("not an integer")
    return json.dumps(value, ensure_ascii=False)


def sign(release) -> str:
    return base64.b64encode(_private_key().sign(canonical(release).encode())).decode()


class ExtState:
    def __init__(self):
        self.installs = []
        self.blocklist = {"items": []}
        self.signing_key = {"keyId": TEST_KEY_ID, "publicKey": _public_b64()}
        self.packages = {}  # (id, version) -> (envelope answer, zip bytes)
        self.sdk_answer = {"latest": None}
        self.sdk_body = b""
        self.exports = {}  # id -> (document text, {hash: bytes})
        self.tokens = {}  # access token -> (user id, extension id)
        self.kv = {}  # (user, ext, key) -> (value, version)
        self.shared = {}  # (user, ext, name) -> (value, version)
        self.scripted = []  # answers for x/ calls, first match first
        self.expire_next = False
        self.x_calls = []
        self.install_patches = []  # PATCH /api/ext/v1/installs/<id> bodies, in order
        self.patch_hold = False
        self.patches_held = 0
        self.patch_gate = None  # asyncio.Condition, made in the server's loop
        self.x_hold = False
        self.x_held = 0
        self.confirmations = []  # POST /api/ext/v1/confirmations/<id>: {id, body}, in order
        self.confirm_status = 204


def _state(request: web.Request) -> ExtState:
    return context_of(request).state("ext", ExtState)


def _zip(files) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)
    return out.getvalue()


def _manifest_perms(files):
    try:
        manifest = json.loads(files.get("velorn.json", "{}"))
    except ValueError:
        return [], [], None
    names, hosts = set(), []
    for item in manifest.get("permissions", []) or []:
        for k, v in item.items():
            if k == "reason":
                continue
            names.add(k)
            if k == "net" and isinstance(v, list):
                hosts += [h for h in v if isinstance(h, str)]
    return sorted(names), hosts, manifest.get("minAppVersion")


async def token(request: web.Request) -> web.Response:
    caller = context_of(request).require_caller(request)
    spec = json.loads(await request.read() or b"{}")
    ext = spec.get("extensionId")
    if not isinstance(ext, str) or not ext:
        return web.json_response({"error": "bad_request"}, status=400)
    state = _state(request)
    value = "xt-" + hashlib.sha256(f"{caller.user_id}/{ext}/{len(state.tokens)}".encode()).hexdigest()[:24]
    state.tokens[value] = (caller.user_id, ext)
    return web.json_response({"success": True, "data": {"token": value}})


def _versioned_write(table, key, spec):
    current = table.get(key)
    version = current[1] if current else 0
    if spec.get("ifVersion") != version:
        return web.json_response({"error": "version_conflict", "message": "sürüm çakışması",
                                  "current": version, "value": current[0] if current else None}, status=409)
    table[key] = (spec.get("value"), version + 1)
    return web.json_response({"version": version + 1})


async def x_call(request: web.Request) -> web.Response:
    state = _state(request)
    auth = request.headers.get("Authorization", "")
    path = request.match_info["path"]
    query = request.query_string
    state.x_calls.append({"method": request.method, "path": path, "query": query,
                          "headers": {k: v for k, v in request.headers.items()},
                          "body": (await request.read()).decode(errors="replace")})
    found = state.tokens.get(auth[7:]) if auth.startswith("Bearer ") else None
    if found is None:
        return web.json_response({"error": "unauthorized"}, status=401)
    if state.x_hold:
        gate = _gate(state)
        async with gate:
            state.x_held += 1
            gate.notify_all()
            await gate.wait_for(lambda: not state.x_hold)
            state.x_held -= 1
    if state.expire_next:
        state.expire_next = False
        return web.json_response({"error": "ext_token_expired"}, status=401)
    for answer in state.scripted:
        confirm = answer.get("confirm")
        if confirm is not None and request.headers.get("X-Vl-Confirm", "") != confirm:
            continue
        if answer["path"] == path and answer.get("method", request.method) == request.method:
            answer["times"] = answer.get("times", 1) - 1
            if answer["times"] <= 0:
                state.scripted.remove(answer)
            return web.Response(status=answer["status"], body=answer.get("body", "").encode(),
                                headers={"Content-Type": answer.get("type", "application/json")})
    user, ext = found
    body = json.loads(state.x_calls[-1]["body"] or "null")
    if path == "me":
        return web.json_response({"success": True, "data": {"id": user}})
    if path == "kv" and request.method == "GET":
        prefix, after = request.query.get("prefix", ""), request.query.get("after", "")
        keys = sorted(k for (u, e, k) in state.kv if u == user and e == ext and k.startswith(prefix) and k > after)
        return web.json_response({"items": [{"key": k, "version": state.kv[(user, ext, k)][1]} for k in keys]})
    if path.startswith("kv/"):
        key = (user, ext, path[3:])
        if request.method == "GET":
            if key not in state.kv:
                return web.json_response({"error": "not_found"}, status=404)
            value, version = state.kv[key]
            return web.json_response({"value": value, "version": version})
        if request.method == "PUT":
            return _versioned_write(state.kv, key, body or {})
        if request.method == "DELETE":
            current = state.kv.get(key)
            if current is None or str(current[1]) != request.query.get("ifVersion"):
                return web.json_response({"error": "version_conflict", "current": current[1] if current else 0,
                                          "value": current[0] if current else None}, status=409)
            del state.kv[key]
            return web.json_response({"version": 0})
    if path.startswith("shared/"):
        parts = path[7:].split("/")
        if len(parts) == 1:
            key = (user, ext, parts[0])
            if request.method == "PUT":
                return _versioned_write(state.shared, key, body or {})
        else:
            key = (user, parts[0], parts[1])
        if request.method == "GET":
            if key not in state.shared:
                return web.json_response({"error": "not_found"}, status=404)
            value, version = state.shared[key]
            return web.json_response({"value": value, "version": version})
    return web.json_response({"error": "not_found"}, status=404)


async def realtime_hub(request: web.Request) -> web.StreamResponse:
    token = request.query.get("access_token", "")
    return await ext_realtime.serve(request, _state(request).tokens.get(token))


def _gate(state: ExtState) -> asyncio.Condition:
    if state.patch_gate is None:
        state.patch_gate = asyncio.Condition()
    return state.patch_gate


async def patch_install(request: web.Request) -> web.Response:
    await _caller(request)
    state = _state(request)
    state.install_patches.append({"id": request.match_info["id"], "body": json.loads(await request.read() or b"null")})
    if state.patch_hold:
        gate = _gate(state)
        async with gate:
            state.patches_held += 1
            gate.notify_all()
            await gate.wait_for(lambda: not state.patch_hold)
            state.patches_held -= 1
    return web.json_response({"success": True, "data": None})


@control
async def install_patches(request: web.Request) -> web.Response:
    return web.json_response(_state(request).install_patches)


@control
async def patch_hold(request: web.Request) -> web.Response:
    state = _state(request)
    gate = _gate(state)
    async with gate:
        state.patch_hold = bool(json.loads(await request.read())["hold"])
        gate.notify_all()
    return web.json_response({"ok": True})


@control
async def x_hold(request: web.Request) -> web.Response:
    state = _state(request)
    gate = _gate(state)
    async with gate:
        state.x_hold = bool(json.loads(await request.read())["hold"])
        gate.notify_all()
    return web.json_response({"ok": True})


@control
async def x_held(request: web.Request) -> web.Response:
    state = _state(request)
    count = int(request.query.get("count", "1"))
    gate = _gate(state)
    async with gate:
        try:
            await asyncio.wait_for(gate.wait_for(lambda: state.x_held >= count),
                                   int(request.query.get("waitMs", "0")) / 1000)
        except asyncio.TimeoutError:
            pass
        return web.json_response({"held": state.x_held})


@control
async def patches_held(request: web.Request) -> web.Response:
    state = _state(request)
    count = int(request.query.get("count", "1"))
    gate = _gate(state)
    async with gate:
        try:
            await asyncio.wait_for(gate.wait_for(lambda: state.patches_held >= count),
                                   int(request.query.get("waitMs", "0")) / 1000)
        except asyncio.TimeoutError:
            pass
        return web.json_response({"held": state.patches_held})


async def confirmation(request: web.Request) -> web.Response:
    await _caller(request)
    state = _state(request)
    raw = request.raw_path.split("/api/ext/v1/confirmations/", 1)[1]
    state.confirmations.append({"id": raw, "body": json.loads(await request.read() or b"null")})
    return web.Response(status=state.confirm_status, body=b"" if state.confirm_status == 204 else
                        json.dumps({"error": "forbidden", "message": "onay kabul edilmedi"}).encode(),
                        content_type=None if state.confirm_status == 204 else "application/json")


@control
async def confirmations(request: web.Request) -> web.Response:
    return web.json_response(_state(request).confirmations)


@control
async def confirm_status(request: web.Request) -> web.Response:
    _state(request).confirm_status = json.loads(await request.read())["status"]
    return web.json_response({"ok": True})


@control
async def set_x(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    state = _state(request)
    if spec.get("expire"):
        state.expire_next = True
    else:
        state.scripted.append(spec)
    return web.json_response({"ok": True})


@control
async def x_calls(request: web.Request) -> web.Response:
    return web.json_response(_state(request).x_calls)


async def _caller(request: web.Request):
    context_of(request).require_caller(request)


async def installs(request: web.Request) -> web.Response:
    await _caller(request)
    return web.json_response({"success": True, "data": _state(request).installs})


async def blocklist(request: web.Request) -> web.Response:
    await _caller(request)
    return web.json_response({"success": True, "data": _state(request).blocklist})


async def signing_key(request: web.Request) -> web.Response:
    await _caller(request)
    return web.json_response({"success": True, "data": _state(request).signing_key})


async def release(request: web.Request) -> web.Response:
    await _caller(request)
    key = (request.match_info["id"], request.match_info["version"])
    found = _state(request).packages.get(key)
    if found is None:
        return web.json_response({"error": "not_found", "message": "paket yok"}, status=404)
    return web.json_response(found[0])


async def package(request: web.Request) -> web.Response:
    await _caller(request)
    key = (request.match_info["id"], request.match_info["version"])
    found = _state(request).packages.get(key)
    if found is None:
        return web.json_response({"error": "not_found"}, status=404)
    return web.Response(body=found[1], content_type="application/zip")


@control
async def set_package(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    files = spec.get("files", {})
    body = base64.b64decode(spec["zipBase64"]) if "zipBase64" in spec else _zip(files)
    perms, hosts, min_app = _manifest_perms(files)
    record = {"id": spec["id"], "version": spec["version"], "sha256": hashlib.sha256(body).hexdigest(),
              "size": len(body), "trust": "verified", "permissions": perms, "netHosts": hosts,
              "minAppVersion": min_app, "issuedAt": "2026-12-18T05:00:00Z"}
    record.update(spec.get("release", {}))
    envelope = {"release": record, "signature": spec.get("signature", sign(record)),
                "keyId": spec.get("keyId", TEST_KEY_ID)}
    answer = {"success": True, "data": envelope} if spec.get("wrap", True) else envelope
    _state(request).packages[(spec["id"], spec["version"])] = (answer, body)
    return web.json_response({"ok": True, "size": len(body), "sha256": record["sha256"]})


@control
async def set_state(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    state = _state(request)
    if "installs" in spec:
        state.installs = spec["installs"]
    if "blocklist" in spec:
        state.blocklist = spec["blocklist"]
    if "signingKey" in spec:
        state.signing_key = spec["signingKey"]
    return web.json_response({"ok": True})


@control
async def test_key(request: web.Request) -> web.Response:
    return web.json_response({"keyId": TEST_KEY_ID, "publicKey": _public_b64()})


async def sdk(request: web.Request) -> web.Response:
    return web.json_response(_state(request).sdk_answer)


async def sdk_download(request: web.Request) -> web.Response:
    return web.Response(body=_state(request).sdk_body, content_type="application/octet-stream")


@control
async def set_sdk(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    state = _state(request)
    body = base64.b64decode(spec["bodyBase64"]) if "bodyBase64" in spec else spec.get("body", "").encode()
    state.sdk_body = body
    if "answer" in spec:
        state.sdk_answer = spec["answer"]
        return web.json_response({"ok": True})
    record = {"name": "velorn-apps-sdk", "version": spec.get("version", "1.4.0"),
              "sha256": hashlib.sha256(body).hexdigest(), "size": len(body)}
    record.update(spec.get("record", {}))
    text = spec.get("recordText", canonical(record))
    latest = {"record": record if spec.get("asObject") else text}
    signature = spec["signature"] if "signature" in spec else base64.b64encode(_private_key().sign(text.encode())).decode()
    if signature is not None:
        latest["signature"] = signature
    state.sdk_answer = {"latest": latest}
    return web.json_response({"ok": True})


async def export_doc(request: web.Request) -> web.Response:
    await _caller(request)
    found = _state(request).exports.get(request.match_info["id"])
    if found is None:
        return web.json_response({"error": "export yok"}, status=404)
    return web.Response(text=found[0], content_type="application/json")


async def export_block(request: web.Request) -> web.Response:
    await _caller(request)
    found = _state(request).exports.get(request.match_info["id"])
    block = found[1].get(request.match_info["hash"]) if found else None
    if block is None:
        return web.json_response({"error": "blok yok"}, status=404)
    return web.Response(body=block, content_type="application/octet-stream")


@control
async def set_export(request: web.Request) -> web.Response:
    spec = json.loads(await request.read())
    blocks = {h: t.encode() for h, t in spec.get("blocks", {}).items()}
    _state(request).exports[spec["id"]] = (spec["body"], blocks)
    return web.json_response({"ok": True})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/api/ext/v1/token", token)
    app.router.add_patch("/api/ext/v1/installs/{id}", patch_install)
    app.router.add_get("/__test/ext/patches", install_patches)
    app.router.add_post("/__test/ext/patch-hold", patch_hold)
    app.router.add_get("/__test/ext/patches-held", patches_held)
    app.router.add_post("/__test/ext/x-hold", x_hold)
    app.router.add_get("/__test/ext/x-held", x_held)
    app.router.add_get("/api/ext/v1/x/realtime/hub", realtime_hub)
    app.router.add_route("*", "/api/ext/v1/x/{path:.*}", x_call)
    app.router.add_post("/__test/ext/x", set_x)
    app.router.add_post("/api/ext/v1/confirmations/{id:.*}", confirmation)
    app.router.add_get("/__test/ext/confirmations", confirmations)
    app.router.add_post("/__test/ext/confirm-status", confirm_status)
    app.router.add_get("/__test/ext/x", x_calls)
    app.router.add_get("/api/ext/v1/installs/{id}/export", export_doc)
    app.router.add_get("/api/ext/v1/installs/{id}/export/blocks/{hash}", export_block)
    app.router.add_post("/__test/ext/export", set_export)
    app.router.add_get("/api/ext/v1/sdk", sdk)
    app.router.add_get("/api/ext/v1/sdk/download/{version}", sdk_download)
    app.router.add_post("/__test/ext/sdk", set_sdk)
    app.router.add_get("/api/ext/v1/installs", installs)
    app.router.add_get("/api/ext/v1/blocklist", blocklist)
    app.router.add_get("/api/ext/v1/signing-key", signing_key)
    app.router.add_get("/api/ext/v1/packages/{id}/{version}/release", release)
    app.router.add_get("/api/ext/v1/packages/{id}/{version}", package)
    app.router.add_post("/__test/ext/packages", set_package)
    app.router.add_post("/__test/ext/state", set_state)
    app.router.add_get("/__test/ext/key", test_key)
