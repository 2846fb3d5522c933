"""Local stand-in of the online service: HTTPS with a per-run test CA, a request log for tests,
fault switches, and the service's areas (see areas/). Run with /usr/bin/python3.

Once listening it prints one JSON line on standard output:
  {"port": N, "ca": "/path/ca.pem", "domain": "...", "baseUrl": "https://domain:N"}
and serves until SIGTERM or SIGINT (or, with --exit-with-stdin, until its standard input closes).
A failure to start prints {"error": "...", "detail": "..."} instead and exits non-zero.
"""

import argparse
import json
import os
import re
import sys

EXIT_USAGE = 2
EXIT_MISSING_MODULE = 3
EXIT_START_FAILED = 4


def _print_line(obj) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


try:
    import asyncio
    import ipaddress
    import logging
    import signal
    import socket

    from aiohttp import web

    import areas
    from base import control, faults, hub, page_cors, request_log, tls, websockets
    from base.context import Context, attach
except ImportError as exc:
    _print_line({"error": "missing_module", "detail": str(exc)})
    sys.exit(EXIT_MISSING_MODULE)

_LABEL = r"[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?"
_DOMAIN = re.compile(rf"^(?=.{{1,253}}$){_LABEL}(\.{_LABEL})*$")


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Local stand-in of the online service.")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port, 0 for a free one")
    parser.add_argument("--domain", default="api.velorn.test", help="the service's host name")
    parser.add_argument("--state-dir", required=True, help="folder for ca.pem")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="stop when standard input reaches its end (the parent is gone)")
    args = parser.parse_args(argv)

    try:
        host = ipaddress.ip_address(args.host)
    except ValueError:
        parser.error(f"--host must be an IP address, got {args.host!r}")
    if not host.is_loopback:
        parser.error(f"--host must be a loopback address, got {args.host}")
    if not 0 <= args.port <= 65535:
        parser.error(f"--port must be from 0 to 65535, got {args.port}")
    args.domain = args.domain.lower()
    if not _DOMAIN.match(args.domain):
        parser.error(f"--domain is not a host name: {args.domain!r}")
    return args


def build_app(ctx: Context) -> web.Application:
    # The log sees every request first, so faulted ones are recorded too; the page's own endpoints
    # answer its origin around both.
    app = web.Application(middlewares=[page_cors.middleware(), request_log.middleware(ctx.log),
                                       faults.middleware(ctx.faults)],
                          client_max_size=1024 ** 3)
    attach(app, ctx)
    websockets.install(app)
    control.register(app)
    hub.register(app, ctx)
    areas.register_all(app, ctx)
    return app


def listen(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def serve(args) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_with_stdin:
        def on_stdin() -> None:
            try:
                data = os.read(sys.stdin.fileno(), 4096)
            except OSError:
                data = b""
            if not data:
                loop.remove_reader(sys.stdin.fileno())
                stop.set()
        loop.add_reader(sys.stdin.fileno(), on_stdin)

    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    ssl_context = tls.server_context(args.domain, args.state_dir)
    sock = listen(args.host, args.port)
    port = sock.getsockname()[1]

    ctx = Context(args.domain, args.state_dir)
    ctx.port = port
    ctx.base_url = f"https://{args.domain}:{port}"
    runner = web.AppRunner(build_app(ctx), handle_signals=False, access_log=None)
    await runner.setup()
    site = web.SockSite(runner, sock, ssl_context=ssl_context, shutdown_timeout=2.0)
    await site.start()

    _print_line({"port": port, "ca": os.path.abspath(tls.ca_path(args.state_dir)),
                 "domain": args.domain, "baseUrl": ctx.base_url, **ctx.ready_info})
    try:
        await stop.wait()
    finally:
        await runner.cleanup()
    return 0


def main(argv) -> int:
    args = parse_args(argv)
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="standin: %(levelname)s %(name)s: %(message)s")
    try:
        return asyncio.run(serve(args))
    except OSError as exc:
        _print_line({"error": "start_failed", "detail": str(exc)})
        return EXIT_START_FAILED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
