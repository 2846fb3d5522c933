"""The sync API: content blocks checked by their SHA-256, commits with conflicts, a paged change feed,
versions with ranged downloads, devices with their roots and mirrors, the storage quota (507 when full),
and device revocation (403 `device_revoked_or_unknown`).

Per user: devices, nodes (one per path of a device's tree, keeping its id across moves) with their
versions, the blocks, and the feed. Test controls under `/__test/sync/` create devices, revoke them, set
the quota and show the nodes.
"""

import asyncio
import hashlib
import re
import secrets
from collections import OrderedDict
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from aiohttp import web

from base import routes
from base.context import Context, context_of

_SHA256 = re.compile(r"^[0-9a-f]{64}$")
_CHECK_MAX = 5000
_COMMIT_MAX = 1000
_PAGE_MAX = 500
_DEFAULT_TOTAL = 1 << 40
_BLOCK = 4 * 1024 * 1024  # every block of a file but its last is this long
_CHAINS_KEPT = 256

# Chains are hashed off the event loop, one block after the other in upload order.
_chain_worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="sync-chain")


def _fail(status: int, code: str) -> web.Response:
    return web.json_response({"error": code}, status=status)


class Refused(Exception):
    def __init__(self, status: int, code: str) -> None:
        super().__init__(code)
        self.status = status
        self.code = code


@dataclass
class Version:
    id: int
    node_id: int
    hash: str
    size: int
    blocks: List[str]
    author: Optional[int]


@dataclass
class Node:
    id: int
    device_id: int
    path: str
    kind: str
    head: Optional[int] = None
    versions: List[int] = field(default_factory=list)
    deleted: bool = False
    conflict: bool = False


@dataclass
class Device:
    id: int
    user_id: int
    slug: str
    name: str
    status: str = "active"
    platform: str = "linux"
    roots: List[Dict[str, Any]] = field(default_factory=list)
    mirrors: List[Dict[str, Any]] = field(default_factory=list)


class _Chain:
    """Blocks uploaded one after the other from a full first block on, hashed together as they arrive:
    the digest and length of every prefix, so committing a file whose blocks went up in order needs no
    second pass over its content."""

    def __init__(self) -> None:
        self.names: List[str] = []
        self.prefixes: List[Tuple[str, int]] = []
        self._digest = hashlib.sha256()
        self._length = 0

    def add(self, name: str, data: bytes) -> None:
        self._digest.update(data)
        self._length += len(data)
        self.prefixes.append((self._digest.copy().hexdigest(), self._length))
        self.names.append(name)  # last: a listed name always has its prefix

    def hash_of(self, blocks: List[str]) -> Optional[Tuple[str, int]]:
        n = len(blocks)
        if len(self.names) < n or self.names[:n] != blocks:
            return None
        return self.prefixes[n - 1]


@dataclass
class Account:
    blocks: Dict[str, bytes] = field(default_factory=dict)
    nodes: Dict[int, Node] = field(default_factory=dict)
    by_path: Dict[Tuple[int, str], int] = field(default_factory=dict)
    feed: List[Dict[str, Any]] = field(default_factory=list)
    seq: int = 0
    total_bytes: int = _DEFAULT_TOTAL
    stored_bytes: int = 0  # kept beside `blocks`, which only ever grows
    open_chain: Optional[_Chain] = None
    chains: "OrderedDict[str, _Chain]" = field(default_factory=OrderedDict)  # by first block
    chain_work: Optional[Future] = None  # the last block given to the chain worker

    def used_bytes(self) -> int:
        return self.stored_bytes

    def follow_chain(self, name: str, data: bytes) -> None:
        """Adds an uploaded block to the open chain; a short block ends it. A short first block starts
        none: a file of one block is named by it."""
        chain = self.open_chain
        if chain is None:
            if len(data) != _BLOCK:
                return
            chain = self.open_chain = _Chain()
            self.chains[name] = chain
            self.chains.move_to_end(name)
            while len(self.chains) > _CHAINS_KEPT:
                self.chains.popitem(last=False)
        self.chain_work = _chain_worker.submit(chain.add, name, data)
        if len(data) != _BLOCK:
            self.open_chain = None

    async def chains_done(self) -> None:
        if self.chain_work is not None:
            await asyncio.wrap_future(self.chain_work)

    def content_hash(self, blocks: List[str]) -> Tuple[str, int]:
        """SHA-256 and length of the blocks' bytes in order (all stored): from the blocks' own names or
        a chain when the upload already hashed them, otherwise hashed here."""
        if not blocks:
            return hashlib.sha256().hexdigest(), 0
        if len(blocks) == 1:
            return blocks[0], len(self.blocks[blocks[0]])
        chain = self.chains.get(blocks[0])
        made = chain.hash_of(blocks) if chain is not None else None
        if made is not None:
            return made
        # Hashed block by block: a large file is never joined into one copy.
        digest = hashlib.sha256()
        length = 0
        for b in blocks:
            digest.update(self.blocks[b])
            length += len(self.blocks[b])
        return digest.hexdigest(), length


class SyncArea:
    def __init__(self) -> None:
        self.devices: Dict[int, Device] = {}
        self.accounts: Dict[int, Account] = {}
        self.versions: Dict[int, Version] = {}
        self.next_id = 100

    def new_id(self) -> int:
        self.next_id += 1
        while self.next_id in self.devices:  # ids a test chose are never handed out again
            self.next_id += 1
        return self.next_id

    def account(self, user_id: int) -> Account:
        return self.accounts.setdefault(user_id, Account())


def _area(request: web.Request) -> SyncArea:
    return context_of(request).state("sync", SyncArea)


def _caller(request: web.Request) -> Tuple[int, Optional[Device]]:
    """The caller's user id and sync device; a device the service removed is refused."""
    caller = context_of(request).require_caller(request)
    area = _area(request)
    device = None
    if caller.device is not None:
        device = area.devices.get(int(caller.device)) if caller.device.isdigit() else None
        if device is None or device.status != "active" or device.user_id != caller.user_id:
            raise Refused(403, "device_revoked_or_unknown")
    return caller.user_id, device


def _require_device(request: web.Request) -> Tuple[int, Device]:
    user_id, device = _caller(request)
    if device is None:
        raise Refused(403, "device_required")
    return user_id, device


def _own_device(request: web.Request, user_id: int) -> Device:
    try:
        device_id = int(request.match_info["id"])
    except ValueError:
        raise Refused(404, "not_found") from None
    device = _area(request).devices.get(device_id)
    if device is None or device.user_id != user_id:
        raise Refused(404, "not_found")
    return device


def _api(handler):
    """Turns a refusal or a body that is not JSON into the service's JSON error answer."""
    async def wrapped(request: web.Request) -> web.StreamResponse:
        try:
            return await handler(request)
        except Refused as r:
            return _fail(r.status, r.code)
        except ValueError:
            return _fail(400, "invalid_json")
    wrapped.__name__ = handler.__name__
    return wrapped


def _snapshot(node: Node, area: SyncArea) -> Dict[str, Any]:
    head = area.versions.get(node.head) if node.head is not None else None
    entry: Dict[str, Any] = {"id": node.id, "deviceId": node.device_id, "path": node.path, "kind": node.kind}
    if head is not None and node.kind != "dir":
        entry.update({"versionId": head.id, "size": head.size, "hash": head.hash})
    entry["isDeleted"] = node.deleted
    entry["hasConflict"] = node.conflict
    return entry


def _publish(account: Account, area: SyncArea, node: Node, author: Optional[int]) -> None:
    account.seq += 1
    entry = _snapshot(node, area)
    entry["authorDeviceId"] = author
    entry["seq"] = account.seq
    account.feed.append(entry)


# --- blocks ---

async def check_blocks(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    body = await request.json()
    hashes = body.get("hashes") if isinstance(body, dict) else None
    if not isinstance(hashes, list) or len(hashes) > _CHECK_MAX or not all(
            isinstance(h, str) and _SHA256.match(h) for h in hashes):
        raise Refused(400, "invalid_hashes")
    blocks = _area(request).account(user_id).blocks
    return web.json_response({"missing": [h for h in hashes if h not in blocks]})


async def put_block(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    name = request.match_info["sha"]
    data = await request.read()
    if not _SHA256.match(name) or hashlib.sha256(data).hexdigest() != name:
        raise Refused(400, "hash_mismatch")
    account = _area(request).account(user_id)
    if name not in account.blocks:
        if account.used_bytes() + len(data) > account.total_bytes:
            raise Refused(507, "quota_exceeded")
        account.blocks[name] = data
        account.stored_bytes += len(data)
    account.follow_chain(name, data)
    return web.json_response({"ok": True})


async def get_block(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    data = _area(request).account(user_id).blocks.get(request.match_info["sha"])
    if data is None:
        raise Refused(404, "not_found")
    return web.Response(body=data, content_type="application/octet-stream")


# --- commit and feed ---

def _apply_upsert(area: SyncArea, account: Account, ns: int, author: int, change: Dict[str, Any]) -> Dict[str, Any]:
    path = change["path"]
    blocks = change.get("blocks")
    content_hash = change.get("hash")
    size = change.get("size")
    if not isinstance(blocks, list) or not isinstance(content_hash, str) or not isinstance(size, int):
        return {"path": path, "status": "invalid", "message": "blocks, hash and size are required"}
    missing = [b for b in blocks if b not in account.blocks]
    if missing:
        return {"path": path, "status": "missing_blocks", "missingBlocks": missing}
    made_hash, length = account.content_hash(blocks)
    if made_hash != content_hash or length != size:
        return {"path": path, "status": "invalid", "message": "the blocks do not make the hash"}

    base = change.get("baseVersionId")
    moved_from = change.get("movedFrom")
    node = None
    if isinstance(moved_from, str):
        source_id = account.by_path.get((ns, moved_from))
        source = account.nodes.get(source_id) if source_id is not None else None
        if source is not None and not source.deleted and (ns, path) not in account.by_path:
            del account.by_path[(ns, moved_from)]
            source.path = path
            account.by_path[(ns, path)] = source.id
            node = source
    if node is None:
        node_id = account.by_path.get((ns, path))
        node = account.nodes.get(node_id) if node_id is not None else None
        if node is not None and node.deleted:
            del account.by_path[(ns, path)]
            node = None
    if node is None:
        node = Node(id=area.new_id(), device_id=ns, path=path, kind="file")
        account.nodes[node.id] = node
        account.by_path[(ns, path)] = node.id

    head = area.versions.get(node.head) if node.head is not None else None
    if head is not None and head.hash == content_hash:
        _publish(account, area, node, author)
        return {"path": path, "status": "ok", "nodeId": node.id, "versionId": head.id}
    version = Version(id=area.new_id(), node_id=node.id, hash=content_hash, size=size, blocks=list(blocks),
                      author=author)
    area.versions[version.id] = version
    node.versions.append(version.id)
    if head is not None and base != head.id:
        # Changed on both sides: the first commit stays the head, this content is kept as a version.
        node.conflict = True
        _publish(account, area, node, author)
        return {"path": path, "status": "conflict", "nodeId": node.id, "versionId": version.id,
                "headVersionId": head.id}
    node.head = version.id
    _publish(account, area, node, author)
    return {"path": path, "status": "ok", "nodeId": node.id, "versionId": version.id}


def _apply_delete(area: SyncArea, account: Account, ns: int, author: int, path: str) -> Dict[str, Any]:
    node_id = account.by_path.get((ns, path))
    node = account.nodes.get(node_id) if node_id is not None else None
    if node is None or node.deleted:
        return {"path": path, "status": "ok"}
    node.deleted = True
    _publish(account, area, node, author)
    return {"path": path, "status": "ok", "nodeId": node.id}


async def commit(request: web.Request) -> web.Response:
    user_id, device = _require_device(request)
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("changes"), list) or len(body["changes"]) > _COMMIT_MAX:
        raise Refused(400, "invalid_commit")
    area = _area(request)
    account = area.account(user_id)
    await account.chains_done()
    target = body.get("targetDeviceId")
    ns = device.id
    if target is not None:
        other = area.devices.get(target) if isinstance(target, int) else None
        if other is None or other.user_id != user_id or other.status != "active":
            raise Refused(403, "forbidden")
        ns = other.id
    results = []
    for change in body["changes"]:
        if not isinstance(change, dict) or not isinstance(change.get("path"), str) or change.get("kind") != "file":
            raise Refused(400, "invalid_change")
        if change.get("delete") is True:
            results.append(_apply_delete(area, account, ns, device.id, change["path"]))
        else:
            results.append(_apply_upsert(area, account, ns, device.id, change))
    return web.json_response({"seq": account.seq, "results": results})


def _int_query(request: web.Request, name: str, default: int) -> int:
    try:
        return int(request.query.get(name, default))
    except ValueError:
        raise Refused(400, "invalid_query") from None


async def changes(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    since = _int_query(request, "since", 0)
    limit = max(1, min(_int_query(request, "limit", _PAGE_MAX), _PAGE_MAX))
    account = _area(request).account(user_id)
    entries = [e for e in account.feed if e["seq"] > since]
    page = entries[:limit]
    seq = page[-1]["seq"] if page else max(account.seq, 0)
    return web.json_response({"seq": seq, "more": len(entries) > len(page), "changes": page})


async def node_versions(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    area = _area(request)
    node = area.account(user_id).nodes.get(int(request.match_info["id"]))
    if node is None:
        raise Refused(404, "not_found")
    out = []
    for vid in node.versions:
        v = area.versions[vid]
        out.append({"id": v.id, "hash": v.hash, "size": v.size, "blocks": v.blocks, "authorDeviceId": v.author})
    return web.json_response(out)


_RANGE = re.compile(r"^bytes=(\d+)-(\d*)$")


async def download_version(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    area = _area(request)
    version = area.versions.get(int(request.match_info["id"]))
    account = area.account(user_id)
    if version is None or version.node_id not in account.nodes:
        raise Refused(404, "not_found")
    content = b"".join(account.blocks[b] for b in version.blocks)
    wanted = request.headers.get("Range")
    if wanted:
        m = _RANGE.match(wanted.strip())
        if m:
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else len(content) - 1
            if start >= len(content):
                return web.Response(status=416, headers={"Content-Range": f"bytes */{len(content)}"})
            end = min(end, len(content) - 1)
            return web.Response(status=206, body=content[start:end + 1], content_type="application/octet-stream",
                                headers={"Content-Range": f"bytes {start}-{end}/{len(content)}"})
    return web.Response(body=content, content_type="application/octet-stream")


# --- devices, roots, mirrors, heartbeat, quota ---

def _device_json(d: Device) -> Dict[str, Any]:
    return {"id": d.id, "slug": d.slug, "name": d.name, "status": d.status}


async def list_devices(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    devices = [d for d in _area(request).devices.values() if d.user_id == user_id]
    return web.json_response([_device_json(d) for d in devices])


async def get_roots(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    return web.json_response(_own_device(request, user_id).roots)


async def put_roots(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    device = _own_device(request, user_id)
    body = await request.json()
    if not isinstance(body, list):
        raise Refused(400, "invalid_roots")
    device.roots = body
    return web.json_response({"ok": True})


async def get_mirrors(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    return web.json_response(_own_device(request, user_id).mirrors)


async def put_mirrors(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    device = _own_device(request, user_id)
    body = await request.json()
    if not isinstance(body, list):
        raise Refused(400, "invalid_mirrors")
    device.mirrors = body
    return web.json_response({"ok": True})


async def heartbeat(request: web.Request) -> web.Response:
    _require_device(request)
    return web.json_response({"ok": True})


async def quota(request: web.Request) -> web.Response:
    user_id, _ = _caller(request)
    account = _area(request).account(user_id)
    return web.json_response({"usedBytes": account.used_bytes(), "totalBytes": account.total_bytes})


# --- test controls ---

@routes.control
async def create_device(request: web.Request) -> web.Response:
    """{"userId", "slug", "name"?, "platform"?, "id"?, "roots"?, "mirrors"?} -> {"id", "key"}; the key
    authenticates it. A test that gives the id gets that one (409 `device_exists` when it is taken)."""
    body = await request.json()
    area = _area(request)
    wanted = body.get("id")
    if wanted is not None and (not isinstance(wanted, int) or isinstance(wanted, bool)):
        return _fail(400, "bad_id")
    if wanted is not None and wanted in area.devices:
        return _fail(409, "device_exists")
    device = Device(id=area.new_id() if wanted is None else wanted, user_id=int(body["userId"]),
                    slug=body["slug"], name=body.get("name", body["slug"]),
                    platform=body.get("platform", "linux"), roots=body.get("roots", []),
                    mirrors=body.get("mirrors", []))
    area.devices[device.id] = device
    key = secrets.token_hex(16)
    context_of(request).users.add_device(str(device.id), key, device.user_id)
    return web.json_response({"id": device.id, "key": key})


@routes.control
async def change_device(request: web.Request) -> web.Response:
    """{"status"?, "roots"?, "mirrors"?, "slug"?}: a status other than "active" revokes it."""
    body = await request.json()
    device = _area(request).devices.get(int(request.match_info["id"]))
    if device is None:
        return _fail(404, "not_found")
    for key in ("status", "roots", "mirrors", "slug"):
        if key in body:
            setattr(device, key, body[key])
    return web.json_response({"ok": True})


@routes.control
async def set_quota(request: web.Request) -> web.Response:
    body = await request.json()
    account = _area(request).account(int(body["userId"]))
    account.total_bytes = int(body["totalBytes"])
    return web.json_response({"ok": True, "usedBytes": account.used_bytes()})


@routes.control
async def show_nodes(request: web.Request) -> web.Response:
    area = _area(request)
    account = area.account(int(request.query["userId"]))
    out = []
    for node in account.nodes.values():
        entry = _snapshot(node, area)
        entry["versions"] = node.versions
        out.append(entry)
    return web.json_response({"nodes": out, "blocks": sorted(account.blocks), "seq": account.seq})


@routes.control
async def add_feed_entry(request: web.Request) -> web.Response:
    """Appends raw entries to a user's feed (to test what the client makes of unusual changes): one
    `change`, or each of `changes` in order."""
    body = await request.json()
    account = _area(request).account(int(body["userId"]))
    for change in body["changes"] if "changes" in body else [body["change"]]:
        account.seq += 1
        entry = dict(change)
        entry["seq"] = account.seq
        account.feed.append(entry)
    return web.json_response({"seq": account.seq})


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/api/sync/blocks/check", _api(check_blocks))
    app.router.add_put("/api/sync/blocks/{sha}", _api(put_block))
    app.router.add_get("/api/sync/blocks/{sha}", _api(get_block))
    app.router.add_post("/api/sync/commit", _api(commit))
    app.router.add_get("/api/sync/changes", _api(changes))
    app.router.add_get(r"/api/sync/nodes/{id:\d+}/versions", _api(node_versions))
    app.router.add_get(r"/api/sync/versions/{id:\d+}/download", _api(download_version))
    app.router.add_get("/api/sync/devices", _api(list_devices))
    app.router.add_get(r"/api/sync/devices/{id:-?\d+}/roots", _api(get_roots))
    app.router.add_put(r"/api/sync/devices/{id:-?\d+}/roots", _api(put_roots))
    app.router.add_get(r"/api/sync/devices/{id:-?\d+}/mirrors", _api(get_mirrors))
    app.router.add_put(r"/api/sync/devices/{id:-?\d+}/mirrors", _api(put_mirrors))
    app.router.add_post("/api/sync/heartbeat", _api(heartbeat))
    app.router.add_get("/api/storage/quota", _api(quota))
    app.router.add_post("/__test/sync/devices", create_device)
    app.router.add_post(r"/__test/sync/devices/{id:\d+}", change_device)
    app.router.add_post("/__test/sync/quota", set_quota)
    app.router.add_get("/__test/sync/nodes", show_nodes)
    app.router.add_post("/__test/sync/feed", add_feed_entry)
