"""What the hub holds: the feed of every push, a mailbox per device (numbered messages kept until the
end of the run, so a device that comes back gets what it missed), the fault rules on the way in, the
tickets it handed out, the open connections, and what each device acknowledged."""

import asyncio
import secrets
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

from .rules import REORDER_HOLD, Rules

TICKET_TTL = 60.0  # s a hub ticket stays good; each one is good for one connection


@dataclass
class Message:
    seq: int
    event: str
    payload: Any
    note: str = ""  # "delayed", "duplicate", "reordered", "failed" (a signal the service could not pass on)


@dataclass
class Mailbox:
    messages: List[Message] = field(default_factory=list)
    acked: int = 0  # the highest seq the device acknowledged
    changed: asyncio.Event = field(default_factory=asyncio.Event)

    def add(self, event: str, payload: Any, note: str) -> Message:
        message = Message(len(self.messages) + 1, event, payload, note)
        self.messages.append(message)
        self.changed.set()
        self.changed = asyncio.Event()
        return message


# Where a device's outgoing signal goes: (peer device, None) or (None, error code).
SignalRouter = Callable[[int, str], Tuple[Optional[int], Optional[str]]]


class HubState:
    def __init__(self) -> None:
        self.feed: List[Dict[str, Any]] = []
        self.feed_changed = asyncio.Event()
        self.mailboxes: Dict[int, Mailbox] = {}
        self.rules = Rules()
        self.held: Dict[int, Tuple[Message, Any]] = {}  # a reordered event per device: (stand-in, timer)
        self.dropped: List[Dict[str, Any]] = []
        self.deliveries: List[Dict[str, Any]] = []
        self.deliveries_changed = asyncio.Event()
        self.tickets: Dict[str, Tuple[int, float]] = {}
        self.connections: Dict[int, Any] = {}  # device -> its open Connection
        self.connects: List[Dict[str, Any]] = []  # every accepted or refused connection, oldest first
        self.connections_changed = asyncio.Event()
        self.outage = False
        # Names this run's mailboxes: a device that says another one (it last spoke to a run that was
        # reset) starts from what it acknowledged here, not from the numbers of the old run.
        self.epoch = secrets.token_hex(8)
        self.signal_router: Optional[SignalRouter] = None
        self.timers: List[asyncio.TimerHandle] = []

    # --- pushes ------------------------------------------------------------------------------------
    def mailbox(self, device: int) -> Mailbox:
        if device not in self.mailboxes:
            self.mailboxes[device] = Mailbox()
        return self.mailboxes[device]

    def publish(self, device: int, event: str, payload: Any, source: Optional[int] = None) -> None:
        self.feed.append({"seq": len(self.feed), "toDeviceId": device, "event": event, "payload": payload})
        self.feed_changed.set()
        self.feed_changed = asyncio.Event()
        self._route(device, event, payload, source)

    def _route(self, to: int, event: str, payload: Any, source: Optional[int]) -> None:
        rule = self.rules.take(to, event, payload)
        action = rule.action if rule else None
        if action in ("drop", "fail"):
            self.dropped.append({"toDeviceId": to, "event": event, "payload": payload, "note": "dropped",
                                 "time": int(time.time() * 1000)})
            if action == "fail" and source is not None:
                session = payload.get("sessionId") if isinstance(payload, dict) else None
                self._queue(source, "LinkSignalFailed", {"sessionId": session, "error": rule.error}, "failed")
            return
        if action == "reorder" and to not in self.held:
            timer = asyncio.get_running_loop().call_later(REORDER_HOLD, self._release, to)
            self.held[to] = ((event, payload), timer)
            return
        later = [(event, payload, "delayed" if action == "delay" else "")]
        if action == "duplicate":
            later.append((event, payload, "duplicate"))
        held = self.held.pop(to, None)
        if held is not None:
            held[1].cancel()
            later.append((held[0][0], held[0][1], "reordered"))
        if action == "delay":
            self.timers.append(asyncio.get_running_loop().call_later(
                rule.ms / 1000, lambda: [self._queue(to, *item) for item in later]))
        else:
            for item in later:
                self._queue(to, *item)

    def _release(self, to: int) -> None:
        held = self.held.pop(to, None)
        if held is not None:
            self._queue(to, held[0][0], held[0][1], "reordered")

    def _queue(self, to: int, event: str, payload: Any, note: str) -> None:
        self.mailbox(to).add(event, payload, note)

    # --- a device's own signals ---------------------------------------------------------------------
    def signal_from(self, device: int, session_id: Any, payload: Any) -> None:
        """A device's outgoing signal: to the session's other device as "LinkSignal", or "LinkSignalFailed"
        back to the sender when the service cannot pass it on."""
        error = None
        peer = None
        if not isinstance(session_id, str) or not session_id:
            error = "not_member"
        elif self.signal_router is None:
            error = "ended"
        else:
            peer, error = self.signal_router(device, session_id)
        if error is None and peer not in self.connections:
            error = "peer_offline"
        if error is not None:
            self._queue(device, "LinkSignalFailed", {"sessionId": session_id, "error": error}, "failed")
            return
        self.publish(peer, "LinkSignal", {"sessionId": session_id, "fromDeviceId": device, "payload": payload},
                     source=device)

    # --- acknowledgements --------------------------------------------------------------------------
    def acknowledged(self, device: int, seq: int, outcome: Dict[str, Any]) -> None:
        box = self.mailbox(device)
        if not 1 <= seq <= len(box.messages):
            return
        message = box.messages[seq - 1]
        box.acked = max(box.acked, seq)
        self.deliveries.append({"index": len(self.deliveries), "toDeviceId": device, "seq": seq,
                                "event": message.event, "payload": message.payload, "note": message.note,
                                "outcome": outcome, "time": int(time.time() * 1000)})
        self.deliveries_changed.set()
        self.deliveries_changed = asyncio.Event()

    def connections_moved(self) -> None:
        self.connections_changed.set()
        self.connections_changed = asyncio.Event()

    # --- tickets -----------------------------------------------------------------------------------
    def issue_ticket(self, device: int) -> str:
        ticket = "hub-" + secrets.token_hex(16)
        self.tickets[ticket] = (device, time.monotonic() + TICKET_TTL)
        return ticket

    def redeem_ticket(self, device: int, ticket: str) -> bool:
        """A ticket is good once, for the device it was issued to, before it expires."""
        for known in list(self.tickets):
            if secrets.compare_digest(known, ticket):
                owner, until = self.tickets.pop(known)
                return owner == device and time.monotonic() < until
        return False

    def expire_tickets(self) -> None:
        self.tickets = {t: (d, 0.0) for t, (d, _) in self.tickets.items()}

    def stop_timers(self) -> None:
        for timer in self.timers:
            timer.cancel()
        for _, timer in self.held.values():
            timer.cancel()
        self.timers.clear()
        self.held.clear()
