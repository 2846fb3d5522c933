"""The service's hub as a test sees it. Each instance's page holds its own hub connection to the
stand-in (tests/service/base/hub), which delivers what the service pushes to a device and passes a
device's signals to the session's other device; this object scripts and reads that hub from outside.

    hub = ServiceHub(service, {4101: a, 4102: b}).start()   # returns once both pages are connected
    hub.add_rule("LinkSignal", "delay", ms=300)              # or "drop", "fail", "duplicate", "reorder"
    hub.add_rule("LinkSignal", "drop", any_of=['"t":"candidate"'], lacks=[" typ relay"])
    hub.wait_delivered("LinkSessionRequest", to=4102)        # [Delivery(to, event, payload, outcome, note)]
    hub.push(4101, "LinkCapsNudge", {...})                   # an event as the service would push it
    hub.stop()                                               # its rules go

A delivery is an event the device's page handed to its command, with the command's answer as the page
acknowledged it (`outcome` {"ok", "value" | "error"}); an event sent again after a reconnect that the
page had already taken is not one. Rules apply at the service, first match with uses left (`times`;
`to` and the payload texts `any_of` / `lacks` narrow them).
"""

import time
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

from .errors import HarnessError

CONNECT_WAIT = 60  # s for a page to connect once its instance is signed in


@dataclass
class Delivery:
    to: int
    event: str
    payload: Any
    seq: int = 0
    outcome: Optional[dict] = None
    note: str = ""  # "delayed", "duplicate", "reordered", "failed", "dropped"


class ServiceHub:
    def __init__(self, service, devices: Dict[int, Any]):
        """`devices` maps a device id to the Instance signed in as that device."""
        self.service = service
        self.devices = dict(devices)

    def start(self, timeout: float = CONNECT_WAIT) -> "ServiceHub":
        for device in self.devices:
            self.wait_connected(device, timeout)
        return self

    def stop(self) -> None:
        try:
            self.clear_rules()
        except HarnessError:
            pass

    def errors(self) -> List[str]:
        """What went wrong on the way: events a page could not read as any command's."""
        return [f"{d.to} {d.event}: {d.outcome}" for d in self.delivered
                if (d.outcome or {}).get("error") == "unknown_event"]

    # --- switches --------------------------------------------------------------------------------
    def add_rule(self, event: str, action: str, ms: int = 0, times: int = None, to: int = None,
                 any_of=None, lacks=None, error: str = "peer_offline") -> None:
        rule = {"event": event, "action": action, "ms": ms, "error": error}
        for key, value in (("times", times), ("to", to), ("anyOf", any_of), ("lacks", lacks)):
            if value is not None:
                rule[key] = list(value) if key in ("anyOf", "lacks") else value
        self.service.control("POST", "/__test/hub/rules", rule)

    def clear_rules(self) -> None:
        self.service.control("DELETE", "/__test/hub/rules")

    def push(self, to: int, event: str, payload: Any) -> None:
        """Queues an event at the stand-in as if the service pushed it."""
        self.service.control("POST", "/__test/hub", {"toDeviceId": to, "event": event, "payload": payload})

    def outage(self, on: bool) -> None:
        """The hub goes away (every connection dropped, new ones refused) or comes back."""
        self.service.control("POST", "/__test/hub/outage", {"on": on})

    # --- looking at it ---------------------------------------------------------------------------
    def connections(self) -> dict:
        return self.service.control("GET", "/__test/hub/connections")

    def wait_connected(self, device: int, timeout: float = CONNECT_WAIT, connected: bool = True) -> None:
        """Returns once `device` is connected (or, with `connected=False`, is not)."""
        deadline = time.monotonic() + timeout
        gone = "" if connected else "&gone=1"
        while True:
            left = deadline - time.monotonic()
            wait = max(1, min(int(left * 1000), 25_000))
            path = f"/__test/hub/connections?device={device}&waitMs={wait}{gone}"
            if (device in self.service.control("GET", path)["open"]) == connected:
                return
            if time.monotonic() >= deadline:
                raise HarnessError(f"hub: device {device} {'not ' if connected else 'still '}connected after "
                                   f"{timeout} s; {self.connections()}")

    def _deliveries(self, since: int = 0, wait_ms: int = 0) -> dict:
        return self.service.control("GET", f"/__test/hub/deliveries?since={since}&waitMs={wait_ms}")

    @staticmethod
    def _delivery(d: dict) -> Delivery:
        return Delivery(d["toDeviceId"], d["event"], d["payload"], d["seq"], d["outcome"], d["note"])

    @property
    def delivered(self) -> List[Delivery]:
        return [self._delivery(d) for d in self._deliveries()["deliveries"] if not d["outcome"].get("duplicate")]

    @property
    def dropped(self) -> List[Delivery]:
        return [Delivery(d["toDeviceId"], d["event"], d["payload"], note=d["note"])
                for d in self.service.control("GET", "/__test/hub/dropped")]

    def wait_delivered(self, event: str, to: int = None, match=None, count: int = 1,
                       timeout: float = 30) -> List[Delivery]:
        """The first `count` deliveries of `event` (to `to`, with `match(payload)`), once made."""
        deadline = time.monotonic() + timeout
        found: List[Delivery] = []
        since = 0
        while True:
            answer = self._deliveries(since, max(1, min(int((deadline - time.monotonic()) * 1000), 25_000)))
            for d in answer["deliveries"]:
                item = self._delivery(d)
                if d["outcome"].get("duplicate") or item.event != event or (to is not None and item.to != to):
                    continue
                if match is None or match(item.payload):
                    found.append(item)
            since = answer["next"]
            if len(found) >= count:
                return found[:count]
            if time.monotonic() >= deadline:
                raise HarnessError(f"hub: {count} x {event} to {to} not delivered within {timeout} s; "
                                   f"delivered {[(d.to, d.event) for d in self.delivered]}")
