"""Where the time of each probed key and motion went: reads a hop trace written by bench/e2e_kvm.py
with VELORN_HOP_TRACE set (lines "<pid> <hop> <ns>" from both instances, "svc <hop> <ns>" from the
stand-in's relay, "probe <kind> <start> <end> <ms>" from the probe) and gives, per kind, the median and p99 of every hop and the worst samples hop
by hop.
    /usr/bin/python3 bench/kvm_hops.py TRACE... [--worst N]   (the samples of several runs pooled)
"""

import argparse
import bisect
import statistics
import sys
from collections import defaultdict

# Hops on the controlling side (A), then on the controlled side (B).
A_HOPS = ["cap_read", "route_send", "loop_cmd", "flush", "sent"]
B_HOPS = ["frame_in", "loop_frame", "inject_q", "inject_x"]
# Thread wakes: "<hop>_rq" right after each gives the thread's wait for a processor since its last wake.
# A mark written just after the effect showed on B (the probe may see it first).
SLACK_NS = 5_000_000
WAKES = {"cap_wake": "cap_read", "inject_take": "inject_x"}
# The link road's WebRTC thread: A's taking the flushed frame, B's receiving it before its session does.
RTC_OUT, RTC_IN = "rtc_out", "rtc_in"
# The relay road's stand-in: its taking the frame from A and its forwarding it to B.
SVC, SVC_IN, SVC_OUT = "svc", "svc_in", "svc_out"


def load(path):
    marks = defaultdict(lambda: defaultdict(list))  # pid -> hop -> [ns]
    server = defaultdict(dict)  # pid -> cap_read ns -> the server's time of that event
    run_queue = {}  # (pid, wake hop, ns) -> ns waited for a processor
    probes = []
    last_x, last_wake = {}, {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "probe":
                # The window ends when the effect showed (the key's release is timed after it).
                start = int(parts[2])
                probes.append((parts[1], start, start + int(float(parts[4]) * 1e6), float(parts[4])))
                continue
            pid, hop, ns = parts[0], parts[1], int(parts[2])
            if hop.endswith("_rq"):
                wake = hop[:-3]
                if (pid, wake) in last_wake:
                    run_queue[(pid, wake, last_wake[(pid, wake)])] = ns
                continue
            if hop in WAKES:
                last_wake[(pid, hop)] = ns
            if hop == "cap_x":
                last_x[pid] = ns
                continue
            if hop == "cap_read" and pid in last_x:
                server[pid][ns] = last_x.pop(pid)
            marks[pid][hop].append(ns)
    for hops in marks.values():
        for times in hops.values():
            times.sort()
    return marks, server, run_queue, probes


def first_at(times, at):
    i = bisect.bisect_left(times, at)
    return times[i] if i < len(times) else None


def side(marks, hop, start):
    """The instance with the first `hop` mark at or after `start` (a trace may hold several runs)."""
    found = [(t, pid) for pid, hops in marks.items() if (t := first_at(hops.get(hop, []), start)) is not None]
    return min(found)[1] if found else None


def last_before(times, at):
    i = bisect.bisect_right(times, at)
    return times[i - 1] if i else None


def wake_of(marks, run_queue, pid, wake, done, since):
    """(ms from the thread's wake to `done`, ms it waited for a processor) for the wake that led to
    `done`, when that wake came after `since`."""
    t = last_before(marks[pid][wake], done)
    if t is None or t < since:
        return []
    rq = run_queue.get((pid, wake, t))
    steps = [(f"{wake}>{WAKES[wake]}", (done - t) / 1e6)]
    if rq is not None:
        steps.append((f"{wake}:run_queue", rq / 1e6))
    return steps


def rtc_hops(marks, a, b, sent, frame_in):
    """The link road's hops through the WebRTC threads between A's send and B's session taking the
    frame: A's thread taking it, the wire to B's thread, B's hand-off to its session (none on the relay
    road)."""
    flush = last_before(marks[a]["flush"], sent)
    out = first_at(marks[a].get(RTC_OUT, []), flush) if flush is not None else None
    got = last_before(marks[b].get(RTC_IN, []), frame_in)
    if out is None or got is None or not flush <= out <= got <= frame_in:
        return []
    return [("flush>rtc_out", (out - flush) / 1e6), ("rtc_out>rtc_in", (got - out) / 1e6),
            ("rtc_in>frame_in", (frame_in - got) / 1e6)]


def relay_hops(marks, a, b, sent, frame_in):
    """The relay road's hops through the stand-in between A's flush and B's session taking the frame:
    A to the relay, the relay's forward, the relay to B."""
    flush = last_before(marks[a]["flush"], sent)
    svc = marks.get(SVC, {})
    got = first_at(svc.get(SVC_IN, []), flush) if flush is not None else None
    out = first_at(svc.get(SVC_OUT, []), got) if got is not None else None
    if got is None or out is None or not flush <= got <= out <= frame_in:
        return []
    return [("flush>svc_in", (got - flush) / 1e6), ("svc_in>svc_out", (out - got) / 1e6),
            ("svc_out>frame_in", (frame_in - out) / 1e6)]


def breakdown(marks, server, run_queue, a, b, start, end, link):
    """(hop, ms) pairs of one sample, each hop the first mark at or after the one before."""
    steps, at = [], start
    read = first_at(marks[a]["cap_read"], start)
    if read is None or read > end:
        return None
    x = server[a].get(read)
    if x is not None:
        steps.append(("probe>x_time", (x - start) / 1e6))
        steps.append(("x_time>cap_read", (read - x) / 1e6))
    else:
        steps.append(("probe>cap_read", (read - start) / 1e6))
    extra = wake_of(marks, run_queue, a, "cap_wake", read, x if x is not None else start)
    at, name = read, "cap_read"
    flushed = None
    for pid, hops in ((a, A_HOPS[1:]), (b, B_HOPS)):
        for hop in hops:
            # B may take the frame before A's send returns: its frame is the first after A's flush.
            t = first_at(marks[pid][hop], flushed if hop == "frame_in" else at)
            if t is None or t > end + SLACK_NS:
                return None
            if hop == "frame_in":
                extra += (rtc_hops if link else relay_hops)(marks, a, b, at, t)
            if hop == "flush":
                flushed = t
            steps.append((f"{name}>{hop}", (t - at) / 1e6))
            if hop == "inject_x":
                extra += wake_of(marks, run_queue, b, "inject_take", t, at)
            at, name = t, hop
    steps.append((f"{name}>probe_seen", (end - at) / 1e6))
    return steps + extra


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("traces", nargs="+")
    parser.add_argument("--worst", type=int, default=5)
    args = parser.parse_args()
    by_kind = defaultdict(list)
    for trace in args.traces:
        marks, server, run_queue, probes = load(trace)
        for kind, start, end, ms in probes:
            a, b = side(marks, "cap_read", start), side(marks, "inject_x", start)
            if not a or not b:
                continue
            steps = breakdown(marks, server, run_queue, a, b, start, end, kind.endswith("_link"))
            if steps:
                by_kind[kind].append((ms, steps))
    for kind, samples in sorted(by_kind.items()):
        samples.sort(key=lambda s: s[0])
        print(f"{kind}: {len(samples)} samples, total p50 {samples[len(samples) // 2][0]:.2f} ms, "
              f"p99 {samples[min(len(samples) - 1, round(0.99 * (len(samples) - 1)))][0]:.2f} ms")
        hops = defaultdict(list)
        for _, steps in samples:
            for hop, ms in steps:
                hops[hop].append(ms)
        for hop, values in hops.items():
            values.sort()
            p99 = values[min(len(values) - 1, round(0.99 * (len(values) - 1)))]
            print(f"  {hop:24} p50 {statistics.median(values):7.2f}  p99 {p99:7.2f}  max {values[-1]:7.2f}")
        tail = samples[len(samples) - max(1, len(samples) // 20):]
        spent = defaultdict(float)
        for ms, steps in tail:
            for hop, v in steps:
                spent[hop] += v / len(tail)
        print(f"  the worst {len(tail)} (5%), mean {statistics.mean(ms for ms, _ in tail):.2f} ms: " +
              ", ".join(f"{hop} {v:.2f}" for hop, v in sorted(spent.items(), key=lambda kv: -kv[1]) if v >= 0.5))
        for ms, steps in samples[len(samples) - args.worst:] if args.worst else []:
            print(f"  worst {ms:7.2f}: " + ", ".join(f"{hop} {v:.2f}" for hop, v in steps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
