"""Starts velorn in a network namespace for WebKitWebDriver (the harness runs it in velorn's place):

    netns_launch.py --netns NAME --exe VELORN [--service-port N] [--page-proxy-port P] -- ARGS...

The driver talks to the application's inspector server on 127.0.0.1:PORT (WEBKIT_INSPECTOR_SERVER),
which velorn opens inside the namespace: a bridge, listening on that port here, carries the driver's
connections there. With
--service-port a second bridge carries connections to the stand-in's port inside the namespace back out
to it (without, the namespace has a road of its own to the stand-in, or none). Signals that end this
launcher end velorn too; it exits with velorn's exit code. SIGUSR1 cuts the stand-in's bridge (new
connections refused, open ones shut), as if the service went down.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from velorn_e2e.netns import bridge  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--netns", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--service-port", type=int)
    parser.add_argument("--page-proxy-port", type=int)
    parser.add_argument("args", nargs="*")
    opts = parser.parse_args()

    inspector = os.environ.get("WEBKIT_INSPECTOR_SERVER", "")
    host, _, port = inspector.rpartition(":")
    if host != "127.0.0.1" or not port.isdigit():
        print(f"netns_launch: unexpected WEBKIT_INSPECTOR_SERVER {inspector!r}", file=sys.stderr)
        return 2
    bridges = [bridge(None, int(port), opts.netns, int(port))]
    service_conns = []
    service_bridges = []
    for port in (opts.service_port, opts.page_proxy_port):
        if port:
            service_bridges.append(bridge(opts.netns, port, None, port, conns=service_conns))
    bridges += service_bridges
    if service_bridges:
        def cut(_s, _f):
            # SIGUSR1: the stand-in is gone for velorn (cut_service); connections are refused from now on.
            # shutdown first: a close alone leaves the accept blocked on it running.
            for conn in [*service_bridges, *service_conns]:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            for b in service_bridges:
                b.close()
        signal.signal(signal.SIGUSR1, cut)

    child = subprocess.Popen(["ip", "netns", "exec", opts.netns, opts.exe, *opts.args])
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: child.send_signal(s))
    code = child.wait()
    for b in bridges:
        b.close()
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
