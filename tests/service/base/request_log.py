"""The in-memory log of every request the service got, for tests to read back."""

import json
import time
from typing import Any, Dict, List

from aiohttp import web

from .routes import is_control, is_streaming_body


def _is_json_type(content_type: str) -> bool:
    return content_type == "application/json" or content_type.endswith("+json")


class RequestLog:
    def __init__(self) -> None:
        self._entries: List[Dict[str, Any]] = []

    def entries(self) -> List[Dict[str, Any]]:
        return self._entries

    def clear(self) -> None:
        self._entries.clear()

    async def record(self, request: web.Request) -> Dict[str, Any]:
        headers: Dict[str, str] = {}
        for name, value in request.headers.items():
            key = name.lower()
            headers[key] = f"{headers[key]}, {value}" if key in headers else value
        entry: Dict[str, Any] = {
            "method": request.method,
            "path": request.path,
            "query": {k: request.query[k] for k in request.query.keys()},
            "rawQuery": request.query_string,
            "headers": headers,
            "time": int(time.time() * 1000),
        }
        if is_streaming_body(request):
            entry["bodySize"] = request.content_length or 0
        else:
            body = await request.read()
            entry["bodySize"] = len(body)
            if body and _is_json_type(request.content_type):
                try:
                    entry["json"] = json.loads(body)
                except ValueError:
                    entry["jsonInvalid"] = True
        self._entries.append(entry)
        return entry


def middleware(log: RequestLog):
    """Records each request before anything else sees it and notes the status it got."""

    @web.middleware
    async def log_requests(request: web.Request, handler):
        if is_control(request):
            return await handler(request)
        entry = await log.record(request)
        try:
            response = await handler(request)
        except web.HTTPException as exc:
            entry["status"] = exc.status
            raise
        except Exception:
            entry["status"] = 500
            raise
        if "standin.flooded" in request:
            entry["flooded"] = request["standin.flooded"]
        if request.get("standin.dropped"):
            entry["dropped"] = True
        else:
            entry["status"] = response.status
        return response

    return log_requests
