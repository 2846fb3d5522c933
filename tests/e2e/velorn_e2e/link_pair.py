"""Two instances about to link: the identity key a device published, a grant given earlier (on disk
before the granting instance starts, and at the service), and a connect awaited until "ready"."""

import base64
import hashlib
import json
import time

from .errors import HarnessError

WAIT = 45


def fp16(key_b64: str) -> str:
    return hashlib.sha256(base64.b64decode(key_b64)).digest()[:8].hex()


def published_key(service, device: int, timeout: float = WAIT) -> str:
    """The public key `device` last published at the stand-in, once it has."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        puts = [r for r in service.requests()
                if r["method"] == "PUT" and r["path"] == "/api/kvm/devices/self"
                and r["headers"].get("x-sync-device") == str(device) and r.get("status") == 200]
        if puts:
            return puts[-1]["json"]["publicKey"]
        time.sleep(0.1)
    raise HarnessError(f"{device} published no key within {timeout} s")


def grant_before_start(inst, service, granter: int, grantee: int, grantee_name: str, grantee_key: str,
                       features: list) -> None:
    """`granter`'s grant of `features` to `grantee`, pinned to `grantee_key`, as the user gave it in an
    earlier run: in the link_grants.json `inst` starts with (call before `inst.start()`) and in the
    service's copy, so the service's merge keeps it as it is."""
    inst.prepare()
    inst.data_dir.mkdir(parents=True, exist_ok=True)
    grant = {"grantee": grantee, "granteeName": grantee_name, "granteePk": grantee_key,
             "granteeFp16": fp16(grantee_key), "features": list(features), "version": 1,
             "updatedAt": int(time.time() * 1000), "published": True}
    (inst.data_dir / "link_grants.json").write_text(json.dumps({"mine": [grant], "toMe": []}))
    items = service.control("GET", "/__test/grants/items")
    items.append({"granterDeviceId": granter, "granteeDeviceId": grantee, "granteeName": grantee_name,
                  "features": list(features), "granteeKeyFingerprint": fp16(grantee_key), "version": 1})
    service.control("POST", "/__test/grants/items", items)


def on_relay(payload: dict) -> bool:
    """A session that went on over the service's relay: it stays "ws_fallback" and never says "ready"."""
    return payload.get("state") == "ws_fallback" and payload.get("path") == "ws"


def connect_ready(service, a, b, timeout: float = WAIT) -> None:
    """Once both signed-in instances published their keys (a session asked for before would find no key
    to check), `a` connects to `b`; returns once both report the session "ready". A session that settled
    on the relay instead will not become "ready": that fails at once, saying so."""
    for inst in (a, b):
        published_key(service, inst.device_id, timeout)
    peer = b.device_id
    marks = {inst.name: inst.event_mark() for inst in (a, b)}
    outcome = a.wait_call(a.start_call("link_connect", {"deviceId": peer}), timeout=timeout)
    if not outcome.get("ok"):
        raise HarnessError(f"link_connect: {outcome}")
    for inst in (a, b):
        try:
            event = inst.wait_event("link:session", since=marks[inst.name], timeout=timeout,
                                    match=lambda p: p.get("state") == "ready" or on_relay(p))
            if on_relay(event["payload"]):
                raise HarnessError(f"{inst.name}: the session went on over the relay, not \"ready\"")
        except HarnessError as e:
            lines = {i.name: [line for line in i.log().splitlines() if "link" in line][-15:] for i in (a, b)}
            raise HarnessError(f"{e}; sessions: {inst.events('link:session')}; logs: {lines}") from None
