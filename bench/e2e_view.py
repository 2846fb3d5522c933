"""Remote view between two instances of the real executable on loopback, beside ffmpeg in the same run.

B's screen is one 1920 x 1080 Xvfb monitor showing FFmpeg's moving test picture under a frame clock
(the frame number as a strip of bars, tests/e2e/velorn_e2e/screens.py), painted at 30 fps, and under
it a wall clock (the same kind of strip showing the time in milliseconds, drawn again as fast as the X
server takes it: `MonitorDisplay.clock`).
Ours: A views B in its page (`velornView`): B captures, encodes and sends; A's page decodes with
WebCodecs and draws; after each drawn picture the page reads both strips from its canvas.
Reference: `ffmpeg -f x11grab … -c:v libx264 -preset ultrafast -tune zerolatency -f mpegts` over
loopback UDP to a decoding `ffmpeg` whose raw pictures this script reads both strips from.
Latency is glass to glass: the wall clock a picture shows is when it was on B's screen, read back on
the same machine's clock when the page drew it (ours) or the decoder handed it over (the reference).
Figures: pictures per second under motion, latency p50 and p99, CPU ms per picture and per distinct
picture (ours: both velorn processes and their web and network processes, not the harness's
WebDriver; the reference: both ffmpeg processes; ours sends every change of the screen, the reference
30 grabs a second, so only the distinct pictures are the same work on both sides) and ours alone: the
first drawn picture after `link_view_start`, and what the sender keeps per view started and stopped
(its resident memory over 50 starts, `--starts`). Raw grabs of the frame strip also give the painter's own
distinct pictures per second, which no copy can exceed (on a loaded machine it is below 30).
Goals: at least ffmpeg's fps, p99 under 120 ms, the first picture within 2 s. Pictures per second
count every picture shown (a page can draw one frame number twice); distinct pictures per second count
each frame number once. VELORN_GL_DRAWING (hardware, software) is handed to both instances.

Writes Google Benchmark JSON for bench/report.py:
    /usr/bin/python3 -B bench/e2e_view.py [--starts N] [--out FILE]
"""

import argparse
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e.link_pair import connect_ready  # noqa: E402
from velorn_e2e.screens import BAR_BITS, BAR_H, BAR_W, MonitorDisplay, bar_number, clock_latency_ms  # noqa: E402
from velorn_e2e.testing import RelayedPairCase  # noqa: E402
from figures import cpu_ms, entry, missing_tool, percentile, run_case, write  # noqa: E402

W, H, FPS = 1920, 1080, 30
SECONDS = 10
WAIT = 60
A, B = 8501, 8502
RESULTS = {}
# Views started and stopped for what the sender keeps per view (--starts).
OPTIONS = {"starts": 50}
STRIP = BAR_W * BAR_BITS


def read_raw(proc, size, seconds, row_of, clock_of=None):
    """(wall time, frame number[, clock]) of each raw picture `proc` writes for `seconds`."""
    seen = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        picture = proc.stdout.read(size)
        if len(picture) < size:
            break
        now = time.time()
        if clock_of:
            seen.append((now, bar_number(row_of(picture)), bar_number(clock_of(picture))))
        else:
            seen.append((now, bar_number(row_of(picture))))
    return seen


def command(pid) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def painter_fps(display, seconds=3.0) -> float:
    """The painter's own distinct pictures a second, from raw 60 fps grabs of its frame strip."""
    proc = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "60",
                             "-video_size", f"{STRIP}x{BAR_H}", "-i", f"{display.name}+0,0",
                             "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                            stdout=subprocess.PIPE, env=display.env())
    try:
        seen = read_raw(proc, STRIP * BAR_H, seconds, lambda p: p[(BAR_H // 2) * STRIP:])
    finally:
        proc.kill()
        proc.wait()
    return len({n for _, n in seen}) / seconds


def latencies(seen):
    """Glass-to-glass ms of each first sighting of a frame number, from (wall time, frame number, clock)
    sightings."""
    out, first = [], set()
    for t, n, clock in seen:
        if n in first:
            continue
        first.add(n)
        out.append(clock_latency_ms(clock, t))
    return out


def rss_mb(pid) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class ViewBench(RelayedPairCase):
    user = 85
    devices = (A, B)
    names = ("bench-view-a", "bench-view-b")
    keyring = True
    granted = ("screen",)
    env = {"VELORN_RTC_NETWORKS": "loopback",
           **({"VELORN_GL_DRAWING": os.environ["VELORN_GL_DRAWING"]} if os.environ.get("VELORN_GL_DRAWING") else {})}

    @classmethod
    def instance_displays(cls):
        cls.screen = MonitorDisplay(W, H, [("only", 0, 0, W, H)])
        return cls.display, cls.screen

    @classmethod
    def start_instances(cls):
        super().start_instances()
        cls.screen.paint(0, 0, W, H, "", counter=True, rate=FPS)
        cls.screen.clock(0, BAR_H)  # under the frame strip, on top of the picture
        connect_ready(cls.service, cls.a, cls.b, timeout=WAIT)

    def pids(self, inst):
        """The instance's own processes: velorn and the engine's web and network processes (not the
        harness's driver, bus or keyring)."""
        return [inst.pid] + [p for p in inst.leftover_processes() if p != inst.pid and command(p).startswith("WebKit")
                             and command(p) != "WebKitWebDriver"]

    def page_wait(self, body, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            value = self.a.script(body)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"page: not within {timeout} s: {body}")
            time.sleep(0.05)

    def ours(self):
        mark = self.a.event_mark()
        # The page's view, with a hook that reads the clock off each drawn picture.
        self.a.script("""
            window.__bench = { seen: [], first: null, started: performance.timeOrigin + performance.now() };
            const box = document.createElement("div");
            box.style.cssText = "position:fixed;left:0;top:0;width:960px;height:540px;z-index:9";
            document.body.append(box);
            const [device, strip, barW, barH, bits] = arguments;
            const view = new velornVideo.FrameView(box, {
              needKey: (monitor) => velorn.invoke("link_view_keyframe", { deviceId: device, monitor }).catch(() => {}),
              drawn: () => {
                const now = performance.timeOrigin + performance.now();
                const c = box.querySelector("canvas.view-picture");
                // The canvas holds the picture at its displayed size (or its own, in older builds).
                const s = c.dataset.picture ? c.width / Number(c.dataset.picture.split("x")[0]) : 1;
                const context = c.getContext("2d");
                // The frame strip's and the wall clock's middle rows.
                const read = (y) => {
                  const row = context.getImageData(0, Math.floor(y * s), Math.ceil(strip * s), 1).data;
                  let n = 0;
                  for (let b = 0; b < bits; b++) if (row[Math.floor((b * barW + (barW >> 1)) * s) * 4] > 127) n |= 1 << b;
                  return n;
                };
                if (window.__bench.first === null) window.__bench.first = now;
                window.__bench.seen.push([now / 1000, read(barH >> 1), read(barH + (barH >> 1))]);
              },
            });
            const ch = velornVideo.attach(view);
            window.__bench.channel = ch.id;
        """, B, STRIP, BAR_W, BAR_H, BAR_BITS)
        channel = self.a.script("return window.__bench.channel;")
        # B's monitor id from a view that asks for none, stopped again: the measured start is a new view.
        probe = self.a.script("""const id = velornVideo.channelId();
                                 velornVideo.readChannel(id, () => {}).catch(() => {}); return id;""")
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [], "frames": probe})
        event = self.a.wait_event("link:view", since=mark, match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
        monitors = [event["payload"]["remote"][0]["id"]]
        mark = self.a.event_mark()
        self.a.invoke("link_view_stop", {"deviceId": B})
        self.a.wait_event("link:view", since=mark, match=lambda p: p.get("kind") == "stopped")
        self.a.script("window.__bench.started = performance.timeOrigin + performance.now();")
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": monitors, "frames": channel})
        self.page_wait("return window.__bench.first !== null;")
        first_ms = self.a.script("return window.__bench.first - window.__bench.started;")
        time.sleep(1)  # past the start
        self.a.script("window.__bench.seen = [];")
        viewer, sender = self.pids(self.a), self.pids(self.b)
        v0, s0 = cpu_ms(viewer), cpu_ms(sender)
        time.sleep(SECONDS)
        viewer_cpu, sender_cpu = cpu_ms(viewer) - v0, cpu_ms(sender) - s0
        cpu = viewer_cpu + sender_cpu
        seen = [tuple(x) for x in self.a.script("return window.__bench.seen;")]
        self.a.invoke("link_view_stop", {"deviceId": B})
        lat = latencies(seen)
        RESULTS["ours"] = {"fps": len(seen) / SECONDS, "distinct_fps": len(lat) / SECONDS, "p50": percentile(lat, 50), "p99": percentile(lat, 99),
                           "cpu_per_frame": cpu / max(1, len(seen)), "cpu_per_distinct": cpu / max(1, len(lat)), "first_ms": first_ms,
                           "sender_cpu_per_s": sender_cpu / SECONDS, "viewer_cpu_per_s": viewer_cpu / SECONDS}

    def reference(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        recv = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                                 "-i", f"udp://127.0.0.1:{port}?fifo_size=100000&overrun_nonfatal=1",
                                 "-f", "rawvideo", "-pix_fmt", "gray", "-"], stdout=subprocess.PIPE)
        send = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", str(FPS),
                                 "-video_size", f"{W}x{H}", "-i", f"{self.screen.name}+0,0", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                                 "-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316"], env=self.screen.env())
        try:
            read_raw(recv, W * H, 2, lambda p: p)  # past the start
            cpu0 = cpu_ms([send.pid, recv.pid])
            seen = read_raw(recv, W * H, SECONDS, lambda p: p[(BAR_H // 2) * W:],
                            lambda p: p[(BAR_H + BAR_H // 2) * W:])
            cpu = cpu_ms([send.pid, recv.pid]) - cpu0
        finally:
            for p in (send, recv):
                p.kill()
                p.wait()
        lat = latencies(seen)
        RESULTS["ref"] = {"fps": len(seen) / SECONDS, "distinct_fps": len(lat) / SECONDS, "p50": percentile(lat, 50), "p99": percentile(lat, 99),
                          "cpu_per_frame": cpu / max(1, len(seen)), "cpu_per_distinct": cpu / max(1, len(lat)),
                          "cpu_per_s": cpu / SECONDS}

    def growth(self):
        """What the sender keeps per view: its resident memory after `starts` views started and stopped,
        over what it held after the first."""
        monitors = [self.a.wait_event("link:view", match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
                    ["payload"]["remote"][0]["id"]]
        starts = OPTIONS["starts"]
        held = []
        for _ in range(starts + 1):
            channel = self.a.script("""const id = velornVideo.channelId();
                                       velornVideo.readChannel(id, () => {}).catch(() => {}); return id;""")
            mark = self.a.event_mark()
            self.a.invoke("link_view_start", {"deviceId": B, "monitors": monitors, "frames": channel})
            self.a.wait_event("link:view", since=mark, match=lambda p: p.get("kind") == "state" and p.get("code") == 0)
            mark = self.a.event_mark()
            self.a.invoke("link_view_stop", {"deviceId": B})
            self.a.wait_event("link:view", since=mark, match=lambda p: p.get("kind") == "stopped")
            held.append(rss_mb(self.b.pid))
        RESULTS["growth_mb_per_start"] = (held[-1] - held[0]) / starts

    def test_view(self):
        RESULTS["painter_distinct_fps"] = painter_fps(self.screen)
        self.ours()
        self.reference()
        self.growth()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--starts", type=int, default=OPTIONS["starts"], help="views started and stopped for the growth")
    args = parser.parse_args()
    OPTIONS["starts"] = args.starts
    if missing_tool("e2e_view", ("ffmpeg", "ffplay", "Xvfb", "xrandr", "xdotool")):
        return 0
    if not run_case(ViewBench) or "ref" not in RESULTS:
        return 1
    results = []

    def add(name, value):
        results.append(entry(name, value))

    for side, label in (("ours", "ours"), ("ref", "ref:ffmpeg")):
        r = RESULTS[side]
        # Lower is better for every figure report.py pairs, so fps goes in as ms per picture.
        add(f"view_ms_per_picture:{label}", 1000 / max(r["fps"], 1e-9))
        add(f"view_ms_per_distinct_picture:{label}", 1000 / max(r["distinct_fps"], 1e-9))
        add(f"view_latency_p50:{label}", r["p50"])
        add(f"view_latency_p99:{label}", r["p99"])
        add(f"view_cpu_per_picture:{label}", r["cpu_per_frame"])
        add(f"view_cpu_per_distinct_picture:{label}", r["cpu_per_distinct"])
    add("view_first_picture:ours", RESULTS["ours"]["first_ms"])
    results.append(entry("view_sender_growth_per_start:ours", RESULTS["growth_mb_per_start"], unit="MB"))
    ours, ref = RESULTS["ours"], RESULTS["ref"]
    print(f"e2e_view: {ours['fps']:.1f} fps / ffmpeg {ref['fps']:.1f} fps ({ours['distinct_fps']:.1f} / {ref['distinct_fps']:.1f}"
          f" distinct); glass to glass p50 {ours['p50']:.0f} ms"
          f" p99 {ours['p99']:.0f} ms / ffmpeg p50 {ref['p50']:.0f} ms p99 {ref['p99']:.0f} ms (goal: p99 under"
          f" 120 ms); CPU {ours['cpu_per_frame']:.1f} ms per picture / ffmpeg {ref['cpu_per_frame']:.1f} ms"
          f" ({ours['cpu_per_distinct']:.1f} / {ref['cpu_per_distinct']:.1f} ms per distinct picture);"
          f" first picture {ours['first_ms']:.0f} ms after link_view_start (goal: under 2000 ms); CPU per second:"
          f" sender {ours['sender_cpu_per_s']:.0f} ms, viewer with its web processes {ours['viewer_cpu_per_s']:.0f} ms,"
          f" ffmpeg {ref['cpu_per_s']:.0f} ms; the painter showed"
          f" {RESULTS['painter_distinct_fps']:.1f} distinct pictures a second (raw 60 fps grabs of its frame strip);"
          f" the sender keeps {RESULTS['growth_mb_per_start']:.2f} MB per view started and stopped",
          file=sys.stderr)
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
