"""Fault rules on the hub's way to a device, scripted through `/__test/hub/rules`.

A rule: {"event" (a name or "*"), "action", "ms"?, "times"?, "to"?, "error"?, "anyOf"?, "lacks"?}.
The first rule with uses left that applies takes the event: "delay" (by `ms`), "drop", "fail" (dropped;
a device's own signal is answered with "LinkSignalFailed" {sessionId, error} instead), "duplicate"
(queued twice), "reorder" (held until the next event to that device is queued, at most 2 s). `to`
narrows a rule to one device; `anyOf` (texts, one of which) and `lacks` (texts, none of which) test the
payload's compact JSON text.
"""

import json
from dataclasses import dataclass, field
from typing import Any, List, Optional

ACTIONS = ("delay", "drop", "fail", "duplicate", "reorder")
REORDER_HOLD = 2.0


class RuleError(ValueError):
    pass


def _texts(value: Any, name: str) -> List[str]:
    if value is None:
        return []
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise RuleError(f"{name}: a list of texts")
    return value


@dataclass
class Rule:
    event: str
    action: str
    ms: int = 0
    times: Optional[int] = None
    to: Optional[int] = None
    error: str = "peer_offline"
    any_of: List[str] = field(default_factory=list)
    lacks: List[str] = field(default_factory=list)

    @staticmethod
    def from_json(spec: Any) -> "Rule":
        if not isinstance(spec, dict):
            raise RuleError("a rule is an object")
        event, action = spec.get("event"), spec.get("action")
        if not isinstance(event, str) or not event:
            raise RuleError("event: a name or \"*\"")
        if action not in ACTIONS:
            raise RuleError(f"action: one of {', '.join(ACTIONS)}")
        ms, times, to, error = spec.get("ms", 0), spec.get("times"), spec.get("to"), spec.get("error", "peer_offline")
        if not isinstance(ms, int) or isinstance(ms, bool) or not 0 <= ms <= 120_000:
            raise RuleError("ms: 0 to 120000")
        if times is not None and (not isinstance(times, int) or isinstance(times, bool) or times < 1):
            raise RuleError("times: a positive integer")
        if to is not None and (not isinstance(to, int) or isinstance(to, bool)):
            raise RuleError("to: a device id")
        if not isinstance(error, str):
            raise RuleError("error: a text")
        return Rule(event, action, ms, times, to, error, _texts(spec.get("anyOf"), "anyOf"),
                    _texts(spec.get("lacks"), "lacks"))

    def to_json(self) -> dict:
        return {"event": self.event, "action": self.action, "ms": self.ms, "times": self.times, "to": self.to,
                "error": self.error, "anyOf": self.any_of, "lacks": self.lacks}

    def applies(self, to: int, event: str, payload: Any) -> bool:
        if self.times is not None and self.times <= 0:
            return False
        if self.event not in ("*", event) or (self.to is not None and self.to != to):
            return False
        if not self.any_of and not self.lacks:
            return True
        text = json.dumps(payload, separators=(",", ":"), ensure_ascii=False)
        if self.any_of and not any(t in text for t in self.any_of):
            return False
        return not any(t in text for t in self.lacks)


class Rules:
    def __init__(self) -> None:
        self._rules: List[Rule] = []

    def add(self, rule: Rule) -> None:
        self._rules.append(rule)

    def clear(self) -> None:
        self._rules.clear()

    def to_json(self) -> list:
        return [r.to_json() for r in self._rules]

    def take(self, to: int, event: str, payload: Any) -> Optional[Rule]:
        """The rule that applies, one of its uses spent."""
        rule = next((r for r in self._rules if r.applies(to, event, payload)), None)
        if rule is not None and rule.times is not None:
            rule.times -= 1
        return rule
