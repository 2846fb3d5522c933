"""Service sharing between two instances of the real executable on loopback (the harness relaying the
signalling as the front ends do), beside the same targets reached directly in the same run:

- share_http_100m: a 100 MiB download through an http share, fetched by the page in the viewer window
  (through the view's gateway, the data channel and the sharer's forward), beside one WebRTC data
  channel's raw figure (bench_rtc_datachannel's "rtc_datachannel_64k:ours" with the same byte count,
  when that benchmark is built; goal: at least 0.9 of it), `curl` of the same file straight from the
  site, and the same page straight from the site in WebKit's bare window (MiniBrowser: what the
  browser's own reading costs).
- share_http_small: the p50 of 200 small requests one after the other from the page in the viewer
  window, beside the same page straight from the site in MiniBrowser.
- share_tcp_echo and share_udp_echo: the round trip of a 64-byte message through a tcp share to an
  echo (a datagram through a udp share), p50 and p99 over 1000 round trips, beside the same round
  trips straight to the echo and a bare data channel's round trip between two processes
  (bench_rtc_datachannel's "rtc_datachannel_rtt:ours"; goal: at most 0.2 ms above it).
- share_tcp_bulk: the throughput of 128 MiB sent through a tcp share to an echo while its echo is
  read back, beside the same through `ssh -L` to a loopback sshd of its own (scripts/servers/sshd,
  as root), straight to the echo (goal: at least 0.5 of ssh -L), and a bare data channel carrying
  the same echo in the share's message size and window (bench_rtc_datachannel's
  "rtc_datachannel_echo:ours": the most the channel itself carries both ways at once).
- share_page_50: the load of a page of 50 assets (2 MB) in the viewer window, from the navigation's
  fetch to its load event, beside the same page loaded straight from the site in WebKit's own bare
  window (MiniBrowser) driven the same way (goal: at most 2 times as long).
- share_stalled_1g: the viewer window's browser stops reading (its network process is stopped)
  while the site sends a 1 GiB body: how much each instance's memory grew from the start of the
  download until the transfer stood still (goal: under 32 MiB). No reference; printed and written
  as "share_stalled_1g_viewer:ours" and "share_stalled_1g_sharer:ours" in MiB.

Writes Google Benchmark JSON for bench/report.py.
    PYTHONPATH=tests/e2e /usr/bin/python3 -B bench/e2e_share.py [--rounds N] [--out FILE]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance  # noqa: E402
from velorn_e2e.share_pair import Site, SignalRelay, TcpEcho, UdpEcho, allow_viewer  # noqa: E402
from figures import MINIBROWSER, entry, missing_tool, with_service, write  # noqa: E402

BIG = 100 * 1024 * 1024
BULK = 128 * 1024 * 1024
SMALL_ROUNDS = 200
ECHOES = 1000
ASSETS = 50
ASSET_SIZE = 2 * 1000 * 1000 // ASSETS
ENV = {"VELORN_RTC_NETWORKS": "loopback"}
WAIT = 120

DOWNLOAD_PAGE = f"""<!doctype html><html><body><script>
window.addEventListener('load', async () => {{
  const t = performance.now();
  let n = 0;
  try {{
    const reader = (await fetch('/big/{BIG}')).body.getReader();
    for (;;) {{ const {{done, value}} = await reader.read(); if (done) break; n += value.length; }}
  }} catch (e) {{ }}
  await fetch('/beacon?case=download&bytes=' + n + '&ms=' + (performance.now() - t));
}});
</script></body></html>""".encode()


SMALL_PAGE = f"""<!doctype html><html><body><script>
window.addEventListener('load', async () => {{
  const samples = [];
  for (let i = 0; i < {SMALL_ROUNDS + 10}; i++) {{
    const t = performance.now();
    await (await fetch('/small?' + i, {{cache: 'no-store'}})).text();
    if (i >= 10) samples.push(performance.now() - t);
  }}
  samples.sort((a, b) => a - b);
  await fetch('/beacon?case=small&p50=' + samples[samples.length >> 1] + '&p99=' + samples[Math.floor(samples.length * 0.99)]);
}});
</script></body></html>""".encode()


STALL_BYTES = 1 << 30
STALL_PAGE = f"""<!doctype html><html><body><script>
window.addEventListener('load', async () => {{
  await fetch('/beacon?case=stall');
  const reader = (await fetch('/big/{STALL_BYTES}')).body.getReader();
  for (;;) {{ const {{done}} = await reader.read(); if (done) break; }}
}});
</script></body></html>""".encode()


def asset_pages() -> dict:
    """A page of 50 assets (stylesheets and deferred scripts, 2 MB together) that reports its load."""
    pages, tags = {}, []
    filler = "/*" + "x" * (ASSET_SIZE - 8) + "*/\n"
    for i in range(ASSETS):
        if i % 2:
            pages[f"/a/{i}.js"] = ("application/javascript", (filler + f"window.__n=(window.__n||0)+1;").encode())
            tags.append(f'<script defer src="/a/{i}.js"></script>')
        else:
            pages[f"/a/{i}.css"] = ("text/css", (filler + f".c{i}{{color:red}}").encode())
            tags.append(f'<link rel="stylesheet" href="/a/{i}.css">')
    pages["/small"] = ("text/plain", b"k" * 512)
    pages["/page"] = ("text/html", ("<!doctype html><html><head>" + "".join(tags) + """</head><body><script>
window.addEventListener('load', () => setTimeout(() => {
  const nav = performance.getEntriesByType('navigation')[0];
  fetch('/beacon?case=page&scripts=' + window.__n + '&ms=' + (nav.loadEventStart - nav.fetchStart));
}, 0));
</script></body></html>""").encode())
    return pages


def rate(name, nbytes, seconds):
    e = entry(name, seconds * 1000)
    e["bytes_per_second"] = nbytes / seconds
    return e


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def rss_mib(pid) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def network_processes(pid) -> list:
    """The WebKit network processes started by `pid` (the browser side of its windows)."""
    found = []
    for pid_dir in os.listdir("/proc"):
        if not pid_dir.isdigit():
            continue
        try:
            with open(f"/proc/{pid_dir}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid_dir}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if parent == pid and name.startswith("WebKitNetwork"):
            found.append(int(pid_dir))
    return found


def stalled_growth(pair, site):
    """Memory growth of the viewer and the sharer while a stopped browser is sent a 1 GiB body."""
    site.pages["/"] = ("text/html", STALL_PAGE)
    site.beacons.clear()
    site.big_sent = 0
    _, relay = pair.view("stall", f"127.0.0.1:{site.port}")
    site.wait_beacon(WAIT, lambda q: q.get("case") == "stall")
    base = {"viewer": rss_mib(pair.viewer.pid), "sharer": rss_mib(pair.sharer.pid)}
    peak = dict(base)
    stopped = network_processes(pair.viewer.pid)
    deadline = time.monotonic() + WAIT
    while site.big_sent < 16 << 20 and time.monotonic() < deadline:
        time.sleep(0.05)  # until the body flows
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        # Until the transfer stands still for 3 s (or the whole body went, or 2 minutes passed).
        last, still_since = -1, time.monotonic()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and site.big_sent < STALL_BYTES:
            for side in peak:
                peak[side] = max(peak[side], rss_mib(getattr(pair, side).pid))
            if site.big_sent != last:
                last, still_since = site.big_sent, time.monotonic()
            elif time.monotonic() - still_since > 3:
                break
            time.sleep(0.1)
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
    # The adapter's warning when a channel's unread messages pass its limit and it is closed.
    overflowed = "okunmadan" in pair.viewer.log()
    pair.viewer.invoke("p2p_view_stop", {"code": "stall"})
    relay.stop()
    if overflowed:
        print("e2e_share: stalled browser: the view's http channel overflowed and was closed", file=sys.stderr)
    print(f"e2e_share: stalled browser: {site.big_sent >> 20} MiB left the site; memory grew by "
          f"{peak['viewer'] - base['viewer']:.1f} MiB (viewer) and {peak['sharer'] - base['sharer']:.1f} MiB "
          f"(sharer) (goal: under 32 MiB)", file=sys.stderr)
    return [entry("share_stalled_1g_viewer:ours", peak["viewer"] - base["viewer"]),
            entry("share_stalled_1g_sharer:ours", peak["sharer"] - base["sharer"])]


def echo_round_trips(port) -> list:
    samples = []
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        message = os.urandom(64)
        for _ in range(ECHOES + 20):
            t = time.perf_counter()
            s.sendall(message)
            got = b""
            while len(got) < len(message):
                got += s.recv(len(message) - len(got))
            samples.append((time.perf_counter() - t) * 1000)
    return samples[20:]  # the first ones open the channel


def udp_round_trips(port) -> list:
    """Round trips of a 64-byte datagram; a lost one (none back within a second) is sent again and its
    round trip not counted."""
    samples = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        message = os.urandom(64)
        lost = 0
        while len(samples) < ECHOES + 20:
            t = time.perf_counter()
            s.sendto(message, ("127.0.0.1", port))
            try:
                got = s.recv(2048)
            except socket.timeout:
                lost += 1
                if lost > 100:
                    raise RuntimeError("the udp echo lost more than 100 datagrams")
                continue
            if got == message:
                samples.append((time.perf_counter() - t) * 1000)
    return samples[20:]


def bulk_echo(port) -> float:
    """Seconds for BULK bytes sent to an echo at `port` to come back whole, sent and read at once."""
    block = os.urandom(1 << 16)
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def send():
            for _ in range(BULK // len(block)):
                s.sendall(block)
        t = time.perf_counter()
        sender = threading.Thread(target=send)
        sender.start()
        got = 0
        while got < BULK:
            n = len(s.recv(1 << 20))
            if n == 0:
                raise RuntimeError(f"the echo ended after {got} bytes")
            got += n
        seconds = time.perf_counter() - t
        sender.join()
    return seconds


class SshTunnel:
    """`ssh -N -L` from a free local port to 127.0.0.1:`port` through a loopback sshd of its own
    (scripts/servers/sshd, which needs root); `port` is None where no sshd could start."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.state = Path(tempfile.mkdtemp(prefix="velorn-bench-ssh-"))
        self.sshd = Path(__file__).resolve().parent.parent / "scripts" / "servers" / "sshd"
        self.client = None
        self.port = None

    def __enter__(self):
        subprocess.run([str(self.sshd), "start", str(self.state)], check=True, timeout=60,
                       capture_output=True)
        env_file = self.state / "env"
        if not env_file.exists():
            print("e2e_share: no sshd (needs root): no ssh -L figure", file=sys.stderr)
            return self
        env = dict(line.split("=", 1) for line in env_file.read_text().split() if "=" in line)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            local = probe.getsockname()[1]
        self.client = subprocess.Popen(
            ["ssh", "-N", "-o", "ExitOnForwardFailure=yes", "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", env["VELORN_SSHD_KEY"],
             "-p", env["VELORN_SSHD_PORT"], "-L", f"{local}:127.0.0.1:{self.target_port}",
             f"{env['VELORN_SSHD_USER']}@127.0.0.1"])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", local), timeout=1):
                    self.port = local
                    break
            except OSError:
                time.sleep(0.05)  # until ssh listens: it says nothing when it does
        return self

    def __exit__(self, *exc):
        if self.client:
            self.client.terminate()
            self.client.wait(10)
        subprocess.run([str(self.sshd), "stop", str(self.state)], timeout=60, capture_output=True)
        shutil.rmtree(self.state, ignore_errors=True)


def echo_entry(name, samples):
    return entry(name, statistics.median(samples), p50_ms=percentile(samples, 0.5), p99_ms=percentile(samples, 0.99))


def rtc_bench(name, nbytes=BIG):
    """The row `name` of bench_rtc_datachannel (with `nbytes` bytes), or None when it is not built."""
    exe = Path(os.environ.get("VELORN_EXE", "build/app/velorn")).resolve().parent.parent / "bench" / \
        "bench_rtc_datachannel"
    if not os.access(exe, os.X_OK):
        print(f"e2e_share: {exe} is not built: no raw channel figure", file=sys.stderr)
        return None
    out = subprocess.run([str(exe), f"--benchmark_filter=^{name}/", "--benchmark_format=json"],
                         capture_output=True, text=True, timeout=600,
                         env={**os.environ, "VELORN_BENCH_RTC_BYTES": str(nbytes)})
    for b in json.loads(out.stdout).get("benchmarks", []):
        if not b.get("error_occurred"):
            return b
    return None


class Pair:
    """A sharer and a viewer started for one round, with the signalling relayed between them."""

    def __init__(self, service, display):
        self.display = display
        self.sharer = Instance("bench-share-a", service=service, display=display, env=ENV)
        self.viewer = Instance("bench-share-b", service=service, display=display, env=ENV)

    def __enter__(self):
        self.sharer.start()
        self.viewer.start()
        return self

    def __exit__(self, *exc):
        for inst in (self.viewer, self.sharer):
            try:
                inst.stop(check=False)
            finally:
                inst.cleanup()

    def view(self, code, target, kind="http"):
        """Shares `target` under `code` and views it; the view's start answer."""
        self.sharer.invoke("p2p_host_start", {"code": code, "target": target, "iceServersIn": [], "maxViewers": 1,
                                              "relayOnly": False, "kind": kind})
        relay = SignalRelay(self.sharer, self.viewer).start()
        mark = self.viewer.event_mark()
        started = self.viewer.invoke("p2p_view_start", {"code": code, "title": "Bench", "owner": "ayşe",
                                                        "iceServersIn": [], "relayOnly": False, "kind": kind})
        allow_viewer(self.display)
        opened = self.viewer.wait_event("p2p:state", since=mark, timeout=WAIT,
                                        match=lambda p: p["role"] == "viewer" and p["code"] == code
                                        and p["state"] in ("open", "error", "closed"))["payload"]
        if opened["state"] != "open":
            raise RuntimeError(f"the view did not open: {opened}; relay: {relay.errors}")
        return started, relay


def measure_ours(service, display, site, echo, udp_echo):
    results = []
    with Pair(service, display) as pair:
        # Rounds within one pair would need a fresh view each: the page measures on its load. The
        # beacons of an earlier round (the references' among them) must not answer for this one.
        site.beacons.clear()
        site.pages["/"] = ("text/html", DOWNLOAD_PAGE)
        _, relay = pair.view("dl", f"127.0.0.1:{site.port}")
        got = site.wait_beacon(WAIT * 5, lambda q: q.get("case") == "download")
        if int(got["bytes"]) != BIG:
            raise RuntimeError(f"the page got {got['bytes']} bytes of {BIG}")
        results.append(rate("share_http_100m:ours", BIG, float(got["ms"]) / 1000))
        pair.viewer.invoke("p2p_view_stop", {"code": "dl"})
        relay.stop()

        site.beacons.clear()
        site.pages["/"] = ("text/html", SMALL_PAGE)
        _, relay = pair.view("small", f"127.0.0.1:{site.port}")
        got = site.wait_beacon(WAIT, lambda q: q.get("case") == "small")
        results.append(entry("share_http_small:ours", float(got["p50"]), p50_ms=float(got["p50"]),
                             p99_ms=float(got["p99"])))
        pair.viewer.invoke("p2p_view_stop", {"code": "small"})
        relay.stop()

        site.beacons.clear()
        site.pages["/"] = ("text/html", b'<!doctype html><script>location.replace("/page")</script>')
        _, relay = pair.view("page", f"127.0.0.1:{site.port}")
        got = site.wait_beacon(WAIT, lambda q: q.get("case") == "page")
        results.append(entry("share_page_50:ours", float(got["ms"])))
        pair.viewer.invoke("p2p_view_stop", {"code": "page"})
        relay.stop()

        started, relay = pair.view("echo", f"127.0.0.1:{echo.port}", kind="tcp")
        results.append(echo_entry("share_tcp_echo:ours", echo_round_trips(started["port"])))
        results.append(rate("share_tcp_bulk:ours", BULK, bulk_echo(started["port"])))
        pair.viewer.invoke("p2p_view_stop", {"code": "echo"})
        relay.stop()

        started, relay = pair.view("udp", f"127.0.0.1:{udp_echo.port}", kind="udp")
        results.append(echo_entry("share_udp_echo:ours", udp_round_trips(started["port"])))
        pair.viewer.invoke("p2p_view_stop", {"code": "udp"})
        relay.stop()

        results += stalled_growth(pair, site)
    return results


def measure_refs(display, site, echo, udp_echo):
    results = []
    t = time.monotonic()
    subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{site.port}/big/{BIG}"], check=True,
                   timeout=600)
    results.append(rate("share_http_100m:ref:curl", BIG, time.monotonic() - t))
    raw = rtc_bench("rtc_datachannel_64k:ours")
    if raw and "bytes_per_second" in raw:
        results.append(rate("share_http_100m:ref:rtc_channel", BIG, BIG / raw["bytes_per_second"]))
    rtt = rtc_bench("rtc_datachannel_rtt:ours")
    channel_echo = rtc_bench("rtc_datachannel_echo:ours", BULK)
    if channel_echo and "bytes_per_second" in channel_echo:
        results.append(rate("share_tcp_bulk:ref:rtc_channel", BULK, BULK / channel_echo["bytes_per_second"]))
    results.append(echo_entry("share_tcp_echo:ref:direct", echo_round_trips(echo.port)))
    results.append(echo_entry("share_udp_echo:ref:direct", udp_round_trips(udp_echo.port)))
    if rtt and "p50_ms" in rtt:
        for case in ("share_tcp_echo", "share_udp_echo"):
            results.append(entry(f"{case}:ref:rtc_channel", rtt["p50_ms"], p50_ms=rtt["p50_ms"],
                                 p99_ms=rtt["p99_ms"]))
    results.append(rate("share_tcp_bulk:ref:direct", BULK, bulk_echo(echo.port)))
    with SshTunnel(echo.port) as tunnel:
        if tunnel.port:
            results.append(rate("share_tcp_bulk:ref:ssh_L", BULK, bulk_echo(tunnel.port)))
    if os.access(MINIBROWSER, os.X_OK):
        site.beacons.clear()
        site.pages["/dl"] = ("text/html", DOWNLOAD_PAGE)
        site.pages["/small-page"] = ("text/html", SMALL_PAGE)
        inst = Instance("bench-share-ref", display=display, exe=MINIBROWSER, browser_name="MiniBrowser")
        try:
            inst.start()
            inst.driver.get(f"http://127.0.0.1:{site.port}/page")
            got = site.wait_beacon(WAIT, lambda q: q.get("case") == "page")
            results.append(entry("share_page_50:ref:MiniBrowser", float(got["ms"])))
            # The same page download straight from the site: what the browser itself costs.
            inst.driver.get(f"http://127.0.0.1:{site.port}/dl")
            got = site.wait_beacon(WAIT * 5, lambda q: q.get("case") == "download")
            results.append(rate("share_http_100m:ref:MiniBrowser", BIG, float(got["ms"]) / 1000))
            inst.driver.get(f"http://127.0.0.1:{site.port}/small-page")
            got = site.wait_beacon(WAIT, lambda q: q.get("case") == "small")
            results.append(entry("share_http_small:ref:MiniBrowser", float(got["p50"]), p50_ms=float(got["p50"]),
                                 p99_ms=float(got["p99"])))
        finally:
            inst.cleanup()
    return results


def differences(results):
    """Says on stderr how far each round trip's p50 lies above the bare data channel's (goal 0.2 ms)."""
    rows = {r["name"]: r for r in results}
    for case in ("share_tcp_echo", "share_udp_echo"):
        ours, channel = rows.get(f"{case}:ours"), rows.get(f"{case}:ref:rtc_channel")
        if ours and channel:
            print(f"e2e_share: {case}: p50 {ours['p50_ms']:.3f} ms, {ours['p50_ms'] - channel['p50_ms']:+.3f} ms "
                  f"over a bare data channel's {channel['p50_ms']:.3f} ms (goal: at most +0.2 ms)", file=sys.stderr)
    bulk = rows.get("share_tcp_bulk:ours")
    for ref in ("ssh_L", "rtc_channel"):
        other = rows.get(f"share_tcp_bulk:ref:{ref}")
        if bulk and other:
            print(f"e2e_share: share_tcp_bulk: {bulk['bytes_per_second'] / other['bytes_per_second']:.2f} of {ref}'s "
                  f"{other['bytes_per_second'] / 1e6:.0f} MB/s", file=sys.stderr)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_tool("e2e_share", ("xdotool",)):
        return 0
    site = Site(asset_pages())
    echo = TcpEcho()
    udp_echo = UdpEcho()

    def measure(service, display):
        results = []
        try:
            site.start()
            echo.start()
            udp_echo.start()
            for _ in range(args.rounds):
                round_results = measure_ours(service, display, site, echo, udp_echo)
                round_results += measure_refs(display, site, echo, udp_echo)
                differences(round_results)
                results += round_results
            return results
        finally:
            udp_echo.stop()
            echo.stop()
            site.stop()

    results = with_service("e2e_share", measure)
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
