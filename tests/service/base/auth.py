"""Who is calling: a session token (`Authorization: Bearer ...`) or a sync device's credentials
(`X-Sync-Device` and `X-Sync-Key`), or both on one request; a session token with `X-Sync-Device` alone
names one of that user's devices. Tests register them through `POST /__test/users`."""

import hmac
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

from aiohttp import web


@dataclass(frozen=True)
class Caller:
    user_id: int
    token: Optional[str] = None   # the session token that named the user, if one was sent
    device: Optional[str] = None  # the sync device whose key matched, if one was sent


class Users:
    def __init__(self) -> None:
        self._tokens: Dict[str, int] = {}
        self._devices: Dict[str, Tuple[str, int]] = {}

    def add_token(self, token: str, user_id: int) -> None:
        self._tokens[token] = user_id

    def remove_token(self, token: str) -> None:
        self._tokens.pop(token, None)

    def add_device(self, device: str, key: str, user_id: int) -> None:
        self._devices[device] = (key, user_id)

    def clear(self) -> None:
        self._tokens.clear()
        self._devices.clear()

    def identify(self, authorization: Optional[str], device: Optional[str],
                 key: Optional[str]) -> Optional[Caller]:
        """The caller these headers name, or None when they name nobody or disagree."""
        token_user = None
        token = None
        if authorization is not None:
            scheme, _, value = authorization.partition(" ")
            if scheme.lower() != "bearer" or not value:
                return None
            token = value.strip()
            token_user = self._tokens.get(token)
            if token_user is None:
                return None

        device_user = None
        if device is not None:
            known = self._devices.get(device)
            if known is None:
                return None
            if key is None:
                # With a session token the device id alone names which of the user's devices calls.
                if token_user is None or known[1] != token_user:
                    return None
            elif not hmac.compare_digest(known[0], key):
                return None
            device_user = known[1]

        if token_user is not None and device_user is not None and token_user != device_user:
            return None
        user = token_user if token_user is not None else device_user
        if user is None:
            return None
        return Caller(user_id=user, token=token, device=device if device_user is not None else None)


def caller_of(request: web.Request, users: Users) -> Optional[Caller]:
    return users.identify(request.headers.get("Authorization"),
                          request.headers.get("X-Sync-Device"),
                          request.headers.get("X-Sync-Key"))


def require_caller(request: web.Request, users: Users) -> Caller:
    """The caller, or a 401 answer {"error": "unauthorized"} raised to aiohttp."""
    caller = caller_of(request, users)
    if caller is None:
        raise web.HTTPUnauthorized(text='{"error": "unauthorized"}', content_type="application/json")
    return caller
