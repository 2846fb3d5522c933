"""Keyboard-and-mouse sharing speed in the real executable, beside Debian's barrier (TLS on) between the
same two X displays (private Xvfbs on this machine) and the same two network namespaces joined by a veth
pair (the LAN road: A in one, B in the other), one probe timing both (bench/kvm_probe.py: XTest on
display A, display B watched until the effect shows):

- "kvm_connect": from `kvm_connect` with a link session up to the session ready (the "kvm:state" event
  the page gets), both taken in the page, beside barrier's client from its start to "connected to
  server";
- "kvm_edge_switch": from the pointer pushed past A's right edge to the first motion on B
  (`edgeDelayMs` 0), over the link road, beside barrier's switch;
- "kvm_key_link", "kvm_motion_link", "kvm_key_relay", "kvm_motion_relay": a key down and a motion on A
  to the key held and the pointer moved on B, over the link road and the service's relay;
- "kvm_stream_link", "kvm_stream_relay": 50 motions on A 2 ms apart (a mouse while a hand moves it), from
  the last one to B's pointer having moved by all of them;
- "kvm_cpu_per_crossing_link", "kvm_cpu_per_crossing_relay": the CPU both sides' processes (our two
  application processes; barrier's server and client) used per crossing with its motion, key and
  stream, one figure a run.

The stand-in (the service, its relay among it) runs on this machine's loopback. By default the
namespaces reach it by the kernel alone, as a service is reached over a network: a veth pair from each
namespace to this one, 127.0.0.1:<its port> NATed across it (NetnsPair.route_service), so the instances
keep the same URL and TLS name and no process but the stand-in carries a relayed frame.
`--service-road bridge` takes the e2e tests' road instead: each instance's launcher carries its
connections to the stand-in through a Python port bridge (two more user-space hops a relayed frame).

Each case gives one Google Benchmark entry per run (its p50 in ms, counters p50_ms and p99_ms) for
bench/report.py.
    PYTHONPATH=tests/e2e /usr/bin/python3 -B bench/e2e_kvm.py [--crossings N] [--connects N] [--out FILE]
        [--privileged] [--samples FILE] [--service-road route|bridge] [--gap-ms MS]

`--samples` writes every sample (ms) of every case and side as JSON, to pool several runs.

By default the probe sends each motion and key as soon as the previous effect showed on B, so each one
reaches A less than 4 ms after the last flush and waits out the flush spacing; `--gap-ms` pauses that
long first (as between a hand's moves and keys), so input after a pause of at least the spacing is
timed as it leaves at once.

By default everything (both instances, barrier, the probe) runs as an ordinary desktop user's
processes would: without CAP_SYS_NICE (dropped from the bounding set) and with RLIMIT_NICE 0, so
threads may lower their nice value only through the system's RealtimeKit where one runs;
`--privileged` keeps the caller's privileges. The nice values below 0 of both instances' threads are
printed once the first session is up.

With VELORN_HOP_TRACE naming a file, both instances stamp each event's hops into it beside the
probe's windows; bench/kvm_hops.py reads it.
"""

import argparse
import json
import os
import resource
import sys
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "tests" / "e2e"))
sys.path.insert(0, str(here))

from barrier_ref import BarrierPair, available  # noqa: E402
from kvm_probe import XProbe, percentile  # noqa: E402
from test_kvm_pair import WAIT, WIDTH, KvmLanPairCase  # noqa: E402
from velorn_e2e import Unavailable, processes  # noqa: E402
from velorn_e2e.link_pair import connect_ready  # noqa: E402
from velorn_e2e.netns import NetnsPair  # noqa: E402
from figures import entry, missing_tool, run_case, write  # noqa: E402

COUNTS = {"crossings": 200, "connects": 50}
# Seconds between the previous effect showing on B and the next motion or key (--gap-ms).
GAP = {"seconds": 0.0}
CAP_SYS_NICE = 23


def may_lower_nice() -> bool:
    """True when this process holds CAP_SYS_NICE."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) >> CAP_SYS_NICE & 1)
    return False


def unprivileged_argv() -> list:
    """This run again without CAP_SYS_NICE, for it and all it starts, and with RLIMIT_NICE 0."""
    return ["prlimit", "--nice=0:0", "setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", "--",
            sys.executable, "-B", *sys.argv]


def lowered_threads(pid: int) -> dict:
    """The threads of process `pid` whose nice value is below 0: name -> nice."""
    lowered = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
        except OSError:
            continue  # ended meanwhile
        name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if int(fields[16]) < 0:
            lowered[name] = int(fields[16])
    return lowered

# In the page: kvm_connect, then the first "kvm:state" with a ready session; the milliseconds between,
# or null on a refusal or past the time-out. The harness's event recorder is installed by then.
CONNECT_TIMED = """
const [device, timeoutMs, done] = arguments;
const rec = window.__e2e;
let since = rec.events.length, finished = false;
const finish = (v) => { if (!finished) { finished = true; clearTimeout(timer); done(v); } };
const timer = setTimeout(() => finish(null), timeoutMs);
const start = performance.now();
const ready = (e) => e.name === "kvm:state" && (e.payload.sessions || []).some((s) => s.state === "ready");
(function wake() {
  for (; since < rec.events.length; since++) {
    if (ready(rec.events[since])) return finish(performance.now() - start);
  }
  rec.waiters.push(wake);
})();
window.velorn.invoke("kvm_connect", { deviceId: device }).then(
  (v) => { if (v && v.ok === false) finish(null); }, () => finish(null));
"""
SAMPLES = {}  # case -> {"ours": [ms], "ref:barrier": [ms]}
# The client's sliding window for its "link-write" requests, a channel's among them
# (core/src/link/api/rate_limit).
LINK_WINDOW_S = 60
LINK_WRITE_BUDGET = 54


def link_write_times(service) -> list:
    """Wall-clock seconds of the logged requests in the client's "link-write" bucket."""
    times = []
    for entry in service.requests():
        method, path = entry["method"], entry["path"].split("?", 1)[0].rstrip("/")
        if not path.startswith("/api/link") or path == "/api/link/relay" or method == "GET":
            continue
        if method == "POST" and (path == "/api/link/sessions" or path.endswith("/ticket")):
            continue
        times.append(entry["time"] / 1000)
    return times


def record(case: str, side: str, ms) -> None:
    if ms is not None:
        SAMPLES.setdefault(case, {}).setdefault(side, []).append(ms)


def traced(kind: str, measure):
    """`measure()`, its window written to the hop trace (bench/kvm_hops.py) when there is one."""
    path = os.environ.get("VELORN_HOP_TRACE")
    start = time.monotonic_ns()
    ms = measure()
    if path and ms is not None:
        with open(path, "a") as f:
            f.write(f"probe {kind} {start} {time.monotonic_ns()} {ms:.3f}\n")
    return ms


def cpu_ms(pids: list) -> float:
    """User and system CPU the processes have used so far (all their threads), in ms."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total * 1000 / tick


def drive(probe: XProbe, back, crossings: int, road: str, edge: bool, pids: list) -> None:
    """Crossings from A to B, each with a motion, a key and a stream of motions while on B, then back
    to A by `back()`; the CPU the two sides' processes (`pids`) used over them, per crossing."""
    used = cpu_ms(pids)
    for _ in range(crossings):
        probe.warp(probe.a, WIDTH - 40, 500)
        probe.warp(probe.b, 800, 500)
        crossed = probe.cross(WIDTH)
        if crossed is None:
            raise RuntimeError(f"{road}: no crossing")
        if edge:
            record("kvm_edge_switch", "ours" if road != "barrier" else "ref:barrier", crossed)
        side = "ref:barrier" if road == "barrier" else "ours"
        time.sleep(GAP["seconds"])
        motion = traced(f"motion_{road}", probe.motion)
        time.sleep(GAP["seconds"])
        key = traced(f"key_{road}", probe.key)
        # The reference has one road: its figures stand beside both of ours.
        time.sleep(GAP["seconds"])
        stream = traced(f"stream_{road}", probe.stream)
        for name in (["link", "relay"] if road == "barrier" else [road]):
            record(f"kvm_motion_{name}", side, motion)
            record(f"kvm_key_{name}", side, key)
            record(f"kvm_stream_{name}", side, stream)
        back()
    for name in (["link", "relay"] if road == "barrier" else [road]):
        record(f"kvm_cpu_per_crossing_{name}", side, (cpu_ms(pids) - used) / crossings)


def measure_only(cls):
    """Runs only the measurement, none of the pair's cases: they are the e2e suite's, and one that
    stops the instances or drops the link would spoil the figures."""
    for name in dir(KvmLanPairCase):
        if name.startswith("test_") and name not in vars(cls):
            setattr(cls, name, None)
    return cls


@measure_only
class KvmSpeed(KvmLanPairCase):
    service_road = "route"

    def leave_clean(self):
        if self.a.driver and self.b.driver:
            super().leave_clean()

    def connect_timed(self) -> float:
        """Milliseconds from the page's `kvm_connect` to the "kvm:state" event with the session ready,
        both taken in the page (the harness's own polling is not in the figure)."""
        with self.a._lock:
            self.a.set_script_limit(WAIT + 5)
            ms = self.a.driver.execute_async_script(CONNECT_TIMED, self.devices[1], WAIT * 1000)
        return ms

    def wait_link_window(self) -> None:
        """Until one more link request fits A's window: while it is full, until 60 s after the first
        request in it. Both instances' requests count (the service's log does not tell them apart), so
        the wait is never too short."""
        while True:
            now = time.time()
            recent = sorted(t for t in link_write_times(self.service) if t > now - LINK_WINDOW_S)
            if len(recent) < LINK_WRITE_BUDGET:
                return
            time.sleep(recent[0] + LINK_WINDOW_S - now + 0.05)

    def disconnect(self) -> None:
        self.a.invoke("kvm_disconnect", {"deviceId": self.devices[1]})
        self.wait_status(self.a, lambda s: not s["sessions"], "A's sessions to end")
        self.wait_status(self.b, lambda s: not s["sessions"], "B's sessions to end")

    def back_home(self) -> None:
        self.a.invoke("kvm_switch", {"deviceId": None})
        self.wait_status(self.a, lambda s: s["state"] != "remote", "A back home", timeout=10)

    def test_speed(self):
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        super().connect()  # registrations, grants, the first session
        for name, inst in (("A", self.a), ("B", self.b)):
            print(f"e2e_kvm: {name}'s threads below nice 0: {lowered_threads(inst.pid) or 'none'}", file=sys.stderr)
        self.disconnect()

        probe = XProbe(self.display_a.name, self.display_b.name)
        try:
            # The road and the "via" word its session shows: a link between the namespaces' host
            # addresses is "lan".
            for mode, road, via in (("auto", "link", "lan"), ("relay", "relay", "relay")):
                self.a.invoke("kvm_settings_set", {"settings": {**self.settings, "mode": mode}})
                if self.connect_timed() is None:
                    self.fail(f"no session on the {road} road: {self.diagnostics()}")
                self.assertEqual({s["via"] for s in self.a.invoke("kvm_status")["sessions"]}, {via})
                drive(probe, self.back_home, COUNTS["crossings"], road, edge=road == "link", pids=[self.a.pid, self.b.pid])
                self.disconnect()
        finally:
            probe.close()

        # Each connect over the link asks the service for its channel, and A spends at most 54 such
        # requests a minute (a refused one fails the connect "not_granted"): each timed connect waits
        # for room in that window.
        self.a.invoke("kvm_settings_set", {"settings": self.settings})
        for i in range(COUNTS["connects"]):
            self.wait_link_window()
            ms = self.connect_timed()
            if ms is None:
                self.fail(f"no session on timed connect {i + 1}: {self.diagnostics()}")
            record("kvm_connect", "ours", ms)
            self.disconnect()

        # The reference on the same two displays, once ours is gone from them.
        if available():
            print(f"e2e_kvm: no reference: {available()}", file=sys.stderr)
            return
        for inst in (self.a, self.b):
            inst.stop()
        pair = BarrierPair(self.display_a.name, self.display_b.name, processes.free_port(), self.lan).prepare()
        probe = XProbe(self.display_a.name, self.display_b.name)
        try:
            pair.start_server()
            for _ in range(COUNTS["connects"]):
                record("kvm_connect", "ref:barrier", pair.connect())
                pair.disconnect()
            pair.connect()

            def back():
                # Pushed back over B's left edge: barrier holds A's pointer in the middle while on B and
                # puts it back at A's right edge.
                # Pushed until it shows, for as long as our own way back may take on a loaded machine.
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    probe.move_a(-200, 0)
                    if probe.until(lambda: probe.pointer(probe.a)[0] > WIDTH // 2 + 100, timeout=0.01) is not None:
                        return
                raise RuntimeError("barrier: no way back to A")

            drive(probe, back, COUNTS["crossings"], "barrier", edge=True, pids=[pair.server.pid, pair.client.pid])
        finally:
            probe.close()
            pair.stop()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--crossings", type=int, default=COUNTS["crossings"])
    parser.add_argument("--connects", type=int, default=COUNTS["connects"])
    parser.add_argument("--out")
    parser.add_argument("--gap-ms", type=float, default=0,
                        help="a pause before each motion and key, after the previous effect showed on B")
    parser.add_argument("--privileged", action="store_true", help="keep CAP_SYS_NICE and RLIMIT_NICE")
    parser.add_argument("--samples", help="write every sample here (JSON: case -> side -> [ms])")
    parser.add_argument("--service-road", choices=("route", "bridge"), default="route",
                        help="how the namespaces reach the stand-in: the kernel, or the launchers' bridges")
    args = parser.parse_args()
    if not args.privileged and may_lower_nice():
        os.execvp("prlimit", unprivileged_argv())
    print(f"e2e_kvm: CAP_SYS_NICE {'held' if may_lower_nice() else 'dropped'}, RLIMIT_NICE "
          f"{resource.getrlimit(resource.RLIMIT_NICE)[0]}", file=sys.stderr)
    COUNTS.update(crossings=args.crossings, connects=args.connects)
    GAP["seconds"] = args.gap_ms / 1000
    KvmSpeed.service_road = args.service_road
    print(f"e2e_kvm: service road {args.service_road}", file=sys.stderr)
    if missing_tool("e2e_kvm", ("xdotool",)):
        return 0
    try:
        NetnsPair.check(args.service_road)
    except Unavailable as e:
        print(f"e2e_kvm: skipped: {e}", file=sys.stderr)
        return 0
    if not run_case(KvmSpeed) or not SAMPLES:
        return 1
    if args.samples:
        Path(args.samples).write_text(json.dumps(SAMPLES))
    results = []
    for case, sides in sorted(SAMPLES.items()):
        for side, samples in sorted(sides.items()):
            p50, p99 = percentile(samples, 50), percentile(samples, 99)
            results.append(entry(f"{case}:{side}", p50, iterations=len(samples), p50_ms=p50, p99_ms=p99))
            print(f"e2e_kvm: {case} {side}: p50 {p50:.2f} ms, p99 {p99:.2f} ms over {len(samples)}",
                  file=sys.stderr)
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
