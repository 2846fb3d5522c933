"""Clipboard items of the sync API: a text, or a content made of blocks the caller stored first
(`/api/sync/blocks/...`). Items belong to the user; each names the device that sent it.

POST /api/sync/clipboard {"kind":"text","text"} or {"kind","mime","fileName","size","hash","blocks"}
makes an item (every block stored, the blocks making the hash and the size); the answer carries the
text cut to its first 1024 characters with `textTruncated`. GET /api/sync/clipboard/{id} answers the
whole item, GET .../download the content. Test controls: POST /__test/sync/clipboard stores an item
as given (any fields, for hostile items), GET /__test/sync/clipboard lists every item.
"""

import datetime
from typing import Any, Dict, List

from aiohttp import web

from areas.sync import Refused, _api, _area, _require_device, _caller
from base import routes
from base.context import Context, context_of

_PREVIEW_CHARS = 1024
_CONTENT_MAX = 50 * 1024 * 1024


class ClipboardArea:
    def __init__(self) -> None:
        self.items: Dict[int, Dict[str, Any]] = {}
        self.owner: Dict[int, int] = {}
        self.next_id = 5000


def _clips(request: web.Request) -> ClipboardArea:
    return context_of(request).state("clipboard", ClipboardArea)


def _preview(item: Dict[str, Any]) -> Dict[str, Any]:
    out = dict(item)
    text = out.get("text")
    if isinstance(text, str) and len(text) > _PREVIEW_CHARS:
        out["text"] = text[:_PREVIEW_CHARS]
        out["textTruncated"] = True
    return out


async def create_item(request: web.Request) -> web.Response:
    user_id, device = _require_device(request)
    body = await request.json()
    if not isinstance(body, dict) or not isinstance(body.get("kind"), str):
        raise Refused(400, "invalid_item")
    clips = _clips(request)
    clips.next_id += 1
    item: Dict[str, Any] = {"id": clips.next_id, "deviceId": device.id, "deviceName": device.name,
                            "kind": body["kind"], "mime": None, "fileName": None, "size": None, "hash": None,
                            "createdAt": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                            "text": None, "textTruncated": False, "blocks": None}
    if body["kind"] == "text":
        if not isinstance(body.get("text"), str):
            raise Refused(400, "invalid_item")
        item["text"] = body["text"]
        item["size"] = len(body["text"].encode())
    else:
        blocks, size, digest = body.get("blocks"), body.get("size"), body.get("hash")
        if not isinstance(blocks, list) or not isinstance(size, int) or not isinstance(digest, str):
            raise Refused(400, "invalid_item")
        if size > _CONTENT_MAX:
            raise Refused(413, "too_large")
        account = _area(request).account(user_id)
        if any(b not in account.blocks for b in blocks):
            raise Refused(409, "missing_blocks")
        made, length = account.content_hash(blocks)
        if made != digest or length != size:
            raise Refused(400, "hash_mismatch")
        item.update({"mime": body.get("mime"), "fileName": body.get("fileName"), "size": size, "hash": digest,
                     "blocks": blocks})
    clips.items[item["id"]] = item
    clips.owner[item["id"]] = user_id
    return web.json_response(_preview(item))


def _own_item(request: web.Request) -> Dict[str, Any]:
    user_id, _ = _caller(request)
    clips = _clips(request)
    item_id = int(request.match_info["id"])
    if clips.owner.get(item_id) != user_id:
        raise Refused(404, "not_found")
    return clips.items[item_id]


async def get_item(request: web.Request) -> web.Response:
    return web.json_response(_own_item(request))


async def download_item(request: web.Request) -> web.Response:
    item = _own_item(request)
    user_id, _ = _caller(request)
    account = _area(request).account(user_id)
    blocks: List[str] = item.get("blocks") or []
    if "content" in item:
        data = item["content"].encode("latin-1")
    elif any(b not in account.blocks for b in blocks):
        raise Refused(404, "not_found")
    else:
        data = b"".join(account.blocks[b] for b in blocks)
    return web.Response(body=data, content_type=item.get("mime") or "application/octet-stream")


@routes.control
async def put_test_item(request: web.Request) -> web.Response:
    """Stores {"userId", "item": {...}, "content"?} as given: the item's fields are not checked."""
    body = await request.json()
    clips = _clips(request)
    item = dict(body["item"])
    if "content" in body:
        item["content"] = body["content"]
    item_id = int(item["id"])
    clips.items[item_id] = item
    clips.owner[item_id] = int(body["userId"])
    return web.json_response({"id": item_id})


@routes.control
async def list_test_items(request: web.Request) -> web.Response:
    clips = _clips(request)
    return web.json_response([{"userId": clips.owner[i], "item": {k: v for k, v in it.items() if k != "content"}}
                              for i, it in clips.items.items()])


def register(app: web.Application, ctx: Context) -> None:
    app.router.add_post("/api/sync/clipboard", _api(create_item))
    app.router.add_get(r"/api/sync/clipboard/{id:-?\d+}", _api(get_item))
    app.router.add_get(r"/api/sync/clipboard/{id:-?\d+}/download", _api(download_item))
    app.router.add_post("/__test/sync/clipboard", put_test_item)
    app.router.add_get("/__test/sync/clipboard", list_test_items)
