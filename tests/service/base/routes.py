"""Marks on route handlers that the log and fault middlewares read."""

from aiohttp import web


def control(handler):
    """A test control endpoint (`/__test/...`): not logged, never faulted."""
    handler.standin_control = True
    return handler


def streaming_body(handler):
    """A handler that reads the request body itself as a stream: the log keeps only the
    declared Content-Length instead of reading the body first."""
    handler.standin_streaming_body = True
    return handler


def _mark(request: web.Request, name: str) -> bool:
    handler = getattr(request.match_info, "handler", None)
    return bool(getattr(handler, name, False))


def is_control(request: web.Request) -> bool:
    return _mark(request, "standin_control")


def is_streaming_body(request: web.Request) -> bool:
    return _mark(request, "standin_streaming_body")
