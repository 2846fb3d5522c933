"""The endpoints the application's page calls itself (`/api/auth/...`) answer its origin's cross-origin
requests, fault answers included, so a test's fault reaches the page as the service's answer would and
not as a refusal of the engine's."""

from aiohttp import web

# The origin of the application's pages (app/src/lib/app_assets.hpp).
PAGE_ORIGIN = "velorn-app://localhost"
PAGE_PATHS = ("/api/auth/",)


def middleware():
    @web.middleware
    async def cors(request: web.Request, handler):
        page = request.headers.get("Origin") == PAGE_ORIGIN and request.path.startswith(PAGE_PATHS)
        if page and request.method == "OPTIONS":
            return web.Response(status=204, headers={
                "Access-Control-Allow-Origin": PAGE_ORIGIN,
                "Access-Control-Allow-Methods": "GET, POST",
                "Access-Control-Allow-Headers": "Authorization, Content-Type",
                "Access-Control-Max-Age": "600",
                "Vary": "Origin",
            })
        try:
            response = await handler(request)
        except web.HTTPException as e:
            response = e
        except Exception:
            if not page:
                raise
            # A fault of the stand-in itself still reaches the page as the service's failure.
            response = web.json_response({"error": "internal"}, status=500)
        if page:
            response.headers["Access-Control-Allow-Origin"] = PAGE_ORIGIN
            response.headers["Vary"] = "Origin"
        if isinstance(response, web.HTTPException) and response.status >= 400:
            raise response
        return response
    return cors
