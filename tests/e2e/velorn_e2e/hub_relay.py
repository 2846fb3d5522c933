"""The front end's hub connection, played by the harness between instances signed in as devices.

It forwards each instance's `link:signal-out` {sessionId, payload} to the session's other device as the
hub event "LinkSignal" {sessionId, fromDeviceId, payload}, and delivers the events the stand-in pushes
to a device (its hub feed: "LinkSessionRequest", "LinkSessionAccepted", "LinkSessionEnded",
"LinkChannelRequest", "LinkCapsNudge", "KvmSessionRequest", ...). Every event enters its device as the
front end hands it on: the KVM's ("Kvm...") through `kvm_signal_in` {kind, payload}, a remote program
command ("program-remote:command") through `program_remote_command` {cmd}, the others through
`link_signal_in` {msg: {event, payload}}.

Switches (rules, first match with uses left applies; `event` is a name or "*"):
    relay.add_rule("LinkSignal", "delay", ms=300)
    relay.add_rule("LinkSignal", "drop", times=1)
    relay.add_rule("LinkSignal", "fail", error="peer_offline")  # dropped; the sender gets LinkSignalFailed
    relay.add_rule("*", "duplicate")
    relay.add_rule("LinkSignal", "reorder", times=2)  # held until the next one to that device has gone
"""

import heapq
import itertools
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

from .errors import HarnessError

ACTIONS = ("delay", "drop", "fail", "duplicate", "reorder")
REORDER_HOLD = 2.0  # a held event goes alone when nothing follows it within this many seconds


@dataclass
class Rule:
    event: str
    action: str
    ms: int = 0
    times: Optional[int] = None
    to: Optional[int] = None
    match: Optional[Callable[[Any], bool]] = None
    error: str = "peer_offline"

    def applies(self, to: int, event: str, payload: Any) -> bool:
        if self.times is not None and self.times <= 0:
            return False
        if self.event not in ("*", event) or (self.to is not None and self.to != to):
            return False
        return self.match is None or bool(self.match(payload))


@dataclass
class Delivery:
    to: int
    event: str
    payload: Any
    at: float = 0.0
    outcome: Optional[dict] = None  # the command's {"ok", "value" | "error"}
    note: str = ""                  # "dropped", "failed", "duplicate", "reordered", "delayed"


class HubRelay:
    def __init__(self, service, devices: Dict[int, Any]):
        """`devices` maps a device id to the Instance signed in as that device."""
        self.service = service
        self.devices = dict(devices)
        self.delivered: List[Delivery] = []
        self.dropped: List[Delivery] = []
        self._rules: List[Rule] = []
        self._sessions: Dict[str, tuple] = {}
        self._queue: list = []
        self._order = itertools.count()
        self._held: Dict[int, Delivery] = {}
        self._cv = threading.Condition()
        self._stopping = False
        self._threads: List[threading.Thread] = []
        self._errors: List[str] = []

    # --- switches --------------------------------------------------------------------------------
    def add_rule(self, event: str, action: str, ms: int = 0, times: int = None, to: int = None,
                 match=None, error: str = "peer_offline") -> Rule:
        if action not in ACTIONS:
            raise ValueError(f"unknown action {action!r}")
        rule = Rule(event, action, ms, times, to, match, error)
        with self._cv:
            self._rules.append(rule)
        return rule

    def clear_rules(self) -> None:
        with self._cv:
            self._rules.clear()

    # --- running ---------------------------------------------------------------------------------
    def start(self) -> "HubRelay":
        self._spawn("hub-feed", self._read_feed)
        self._spawn("hub-deliver", self._deliver_loop)
        for device, inst in self.devices.items():
            self._spawn(f"signals-{device}", lambda d=device, i=inst: self._pump_signals(d, i))
        return self

    def stop(self) -> None:
        with self._cv:
            self._stopping = True
            self._cv.notify_all()
        for t in self._threads:
            t.join(35)
        self._threads.clear()

    def errors(self) -> List[str]:
        return list(self._errors)

    def _spawn(self, name, target) -> None:
        t = threading.Thread(target=target, name=name, daemon=True)
        t.start()
        self._threads.append(t)

    def push(self, to: int, event: str, payload: Any) -> None:
        """Queues an event at the stand-in as if the service pushed it; it arrives like the others."""
        self.service.control("POST", "/__test/hub", {"toDeviceId": to, "event": event, "payload": payload})

    # --- sources ---------------------------------------------------------------------------------
    def _read_feed(self) -> None:
        since = 0
        while not self._stopping:
            try:
                answer = self.service.control("GET", f"/__test/hub?since={since}&waitMs=1000")
            except Exception as e:  # the stand-in stopping ends the feed
                if not self._stopping:
                    self._errors.append(f"hub feed: {e}")
                    time.sleep(0.2)
                continue
            if answer["next"] < since:  # the stand-in was reset
                since = 0
                continue
            for e in answer["events"]:
                self._route(e["toDeviceId"], e["event"], e["payload"], source=None)
            since = answer["next"]

    def _pump_signals(self, device: int, inst) -> None:
        since = 0
        while not self._stopping:
            if inst.driver is None:
                time.sleep(0.1)
                continue
            try:
                got = inst.take_events(["link:signal-out"], since, 0.05)
            except Exception as e:
                if not self._stopping and inst.driver is not None:
                    self._errors.append(f"signals of {device}: {e}")
                time.sleep(0.1)
                continue
            if got["next"] < since:  # the page was loaded again
                since = 0
                continue
            for e in got["events"]:
                out = e["payload"] or {}
                session = out.get("sessionId")
                peer = self._peer_of(session, device)
                if peer is None:
                    self._errors.append(f"signal of {device} for unknown session {session!r}")
                    continue
                self._route(peer, "LinkSignal",
                            {"sessionId": session, "fromDeviceId": device, "payload": out.get("payload")},
                            source=device)
            if got["events"]:
                since = got["events"][-1]["seq"] + 1

    def _peer_of(self, session: str, device: int) -> Optional[int]:
        if session not in self._sessions:
            for s in self.service.control("GET", "/__test/link/sessions"):
                self._sessions[s["sessionId"]] = (s["deviceA"], s["deviceB"])
        pair = self._sessions.get(session)
        if pair is None:
            others = [d for d in self.devices if d != device]
            return others[0] if len(others) == 1 else None
        return pair[1] if pair[0] == device else pair[0]

    # --- switches applied ------------------------------------------------------------------------
    def _route(self, to: int, event: str, payload: Any, source: Optional[int]) -> None:
        now = time.monotonic()
        with self._cv:
            rule = next((r for r in self._rules if r.applies(to, event, payload)), None)
            if rule and rule.times is not None:
                rule.times -= 1
            item = Delivery(to, event, payload)
            action = rule.action if rule else None
            if action in ("drop", "fail"):
                item.note = "dropped"
                item.at = now
                self.dropped.append(item)
                if action == "fail" and source is not None:
                    session = payload.get("sessionId") if isinstance(payload, dict) else None
                    self._schedule(now, Delivery(source, "LinkSignalFailed",
                                                 {"sessionId": session, "error": rule.error}, note="failed"))
            elif action == "reorder" and to not in self._held:
                item.note = "reordered"
                self._held[to] = item
                self._schedule(now + REORDER_HOLD, None, release=to)
            else:
                due = now + (rule.ms / 1000 if action == "delay" else 0)
                if action == "delay":
                    item.note = "delayed"
                self._schedule(due, item)
                if action == "duplicate":
                    self._schedule(due, Delivery(to, event, payload, note="duplicate"))
                held = self._held.pop(to, None)
                if held is not None:
                    self._schedule(due, held)
            self._cv.notify_all()

    def _schedule(self, due: float, item: Optional[Delivery], release: int = None) -> None:
        heapq.heappush(self._queue, (due, next(self._order), item, release))

    def _deliver_loop(self) -> None:
        while True:
            with self._cv:
                while not self._stopping and (not self._queue or self._queue[0][0] > time.monotonic()):
                    wait = self._queue[0][0] - time.monotonic() if self._queue else None
                    self._cv.wait(wait)
                if self._stopping:
                    return
                _, _, item, release = heapq.heappop(self._queue)
                if item is None:
                    item = self._held.pop(release, None)
                    if item is None:
                        continue
            self._deliver(item)

    def _deliver(self, item: Delivery) -> None:
        inst = self.devices.get(item.to)
        item.at = time.monotonic()
        if inst is None or inst.driver is None:
            item.outcome = {"ok": False, "error": "device not running"}
        else:
            try:
                if item.event == "program-remote:command":
                    item.outcome = inst.call("program_remote_command", {"cmd": item.payload}, timeout=60)
                elif item.event.startswith("Kvm"):
                    item.outcome = inst.call("kvm_signal_in", {"kind": item.event, "payload": item.payload})
                else:
                    item.outcome = inst.call("link_signal_in",
                                             {"msg": {"event": item.event, "payload": item.payload}})
            except Exception as e:
                item.outcome = {"ok": False, "error": f"harness: {e}"}
        with self._cv:
            self.delivered.append(item)
            self._cv.notify_all()

    # --- looking back ----------------------------------------------------------------------------
    def wait_delivered(self, event: str, to: int = None, match=None, count: int = 1,
                       timeout: float = 30) -> List[Delivery]:
        """The first `count` deliveries of `event` (to `to`, with `match(payload)`), once made."""
        def found():
            return [d for d in self.delivered
                    if d.event == event and (to is None or d.to == to) and (match is None or match(d.payload))]
        deadline = time.monotonic() + timeout
        with self._cv:
            while len(found()) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError(f"relay: {count} x {event} to {to} not delivered within {timeout} s; "
                                       f"delivered {[(d.to, d.event) for d in self.delivered]}")
                self._cv.wait(left)
            return found()[:count]
