"""What every area of the stand-in shares: its address, the request log, the fault rules, the
callers it knows and per-run state."""

from typing import Any, Callable, Dict, List, Optional, TypeVar

from aiohttp import web

from .auth import Caller, Users, caller_of, require_caller
from .faults import Faults
from .request_log import RequestLog

T = TypeVar("T")

_APP_KEY = "standin.context"


class Context:
    def __init__(self, domain: str, state_dir: str) -> None:
        self.domain = domain
        self.state_dir = state_dir
        self.port = 0
        self.base_url = ""
        self.ready_info: Dict[str, Any] = {}  # what areas add to the ready line (their own ports)
        self.log = RequestLog()
        self.faults = Faults()
        self.users = Users()
        self._states: Dict[str, Any] = {}
        self._reset_hooks: List[Callable[[], None]] = []

    def state(self, name: str, factory: Callable[[], T]) -> T:
        """The area's in-memory state, made by `factory` on first use and dropped by a reset."""
        if name not in self._states:
            self._states[name] = factory()
        return self._states[name]

    def on_reset(self, hook: Callable[[], None]) -> None:
        """Runs `hook` on every reset, for state an area keeps outside `state()`."""
        self._reset_hooks.append(hook)

    def reset(self) -> None:
        """Back to a fresh run: no area state, no callers, no rules, an empty log."""
        self._states.clear()
        self.users.clear()
        self.faults.clear()
        self.log.clear()
        for hook in self._reset_hooks:
            hook()

    def caller(self, request: web.Request) -> Optional[Caller]:
        return caller_of(request, self.users)

    def require_caller(self, request: web.Request) -> Caller:
        return require_caller(request, self.users)


def attach(app: web.Application, ctx: Context) -> None:
    app[_APP_KEY] = ctx


def context_of(request: web.Request) -> Context:
    return request.app[_APP_KEY]
