"""Scenes between two instances of the real executable on loopback, beside ffmpeg in the same run.

B's screen is one 1920 x 1080 Xvfb monitor showing FFmpeg's moving test picture under a frame clock
(tests/e2e/velorn_e2e/screens.py). A has two 1920 x 1080 monitors under openbox and two scenes: one
shows B's monitor in one viewer window, the other in two (one on each of A's monitors).
Ours, for each scene: pictures per second drawn in each window, glass-to-window latency (the clock
read off each window's canvas right after the picture is drawn), CPU ms per drawn picture (both
velorn processes and A's web processes). Reference: `ffmpeg -f x11grab … -c:v libx264 -preset
ultrafast -tune zerolatency` over loopback UDP to one decoding ffmpeg, then to two (one sender per
receiver, as each window would need its own stream), the clock read off the decoded pictures.
Last, the hotkey of the two-window scene while the one-window scene shows (the device is already
held): the time until every window of the new scene has drawn a picture.
Goals: the second window adds under 20 % CPU and no latency; the switch under 300 ms.

Writes Google Benchmark JSON for bench/report.py:
    /usr/bin/python3 -B bench/e2e_scenes.py [--out FILE]
"""

import argparse
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_view import FPS, STRIP, Glass, latencies, read_raw  # noqa: E402
from figures import cpu_ms, entry, missing_tool, percentile, run_case, write  # noqa: E402
from velorn_e2e.link_pair import connect_ready  # noqa: E402
from velorn_e2e.screens import BAR_BITS, BAR_H, BAR_W, MonitorDisplay  # noqa: E402
from velorn_e2e.testing import RelayedPairCase  # noqa: E402

W, H = 1920, 1080
SECONDS = 8
WAIT = 60
A, B = 8601, 8602
RESULTS = {}

# Wraps the canvas's drawImage in a scene window: after each picture the clock is read off it.
HOOK = """
if (!window.__clock) {
  window.__clock = [];
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  const [strip, barW, barH, bits] = arguments;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    draw.apply(this, args);
    if (this.canvas.className !== "view-picture" || !this.canvas.width) return;
    // The canvas holds the picture at its displayed size (or its own, in older builds).
    const c = this.canvas;
    const s = c.dataset.picture ? c.width / Number(c.dataset.picture.split("x")[0]) : 1;
    const row = this.getImageData(0, Math.floor((barH >> 1) * s), Math.ceil(strip * s), 1).data;
    let n = 0;
    for (let b = 0; b < bits; b++) if (row[Math.floor((b * barW + (barW >> 1)) * s) * 4] > 127) n |= 1 << b;
    window.__clock.push([(performance.timeOrigin + performance.now()) / 1000, n]);
  };
}
return true;
"""


class ScenesBench(RelayedPairCase):
    user = 86
    devices = (A, B)
    names = ("bench-scenes-a", "bench-scenes-b")
    keyring = True
    granted = ("screen",)
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @classmethod
    def instance_displays(cls):
        cls.served = MonitorDisplay(W, H, [("only", 0, 0, W, H)])
        cls.shown = MonitorDisplay(2 * W, H, [("one", 0, 0, W, H), ("two", W, 0, W, H)], window_manager=True)
        return cls.shown, cls.served

    @classmethod
    def start_instances(cls):
        super().start_instances()
        cls.served.paint(0, 0, W, H, "", counter=True, rate=FPS)
        connect_ready(cls.service, cls.a, cls.b, timeout=WAIT)

    def pids(self, inst):
        return [inst.pid] + [p for p in inst.leftover_processes() if p != inst.pid]

    def in_windows(self, body, *args):
        """`body` run in every scene window's page: local monitor -> its answer."""
        out = {}
        inst = self.a
        with inst._lock:
            try:
                for handle in inst.driver.window_handles:
                    inst.driver.switch_to.window(handle)
                    if not inst.driver.current_url.split("?", 1)[0].endswith("/scene-view"):
                        continue
                    visible = inst.driver.execute_script("return document.visibilityState === 'visible';")
                    if visible:
                        monitor = inst.driver.execute_script("return new URLSearchParams(location.search).get('m');")
                        out[monitor] = inst.driver.execute_script(body, *args)
            finally:
                inst._main()
        return out

    def remote_monitor(self):
        probe = self.a.script("""const id = velornVideo.channelId();
                                 velornVideo.readChannel(id, () => {}).catch(() => {}); return id;""")
        mark = self.a.event_mark()
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [], "frames": probe})
        event = self.a.wait_event("link:view", since=mark, match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
        self.a.invoke("link_view_stop", {"deviceId": B})
        return event["payload"]["remote"][0]["id"]

    def wait_windows(self, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            seen = self.in_windows("return Number(document.body.dataset.decoded || 0);")
            if len(seen) == count and all(n > 0 for n in seen.values()):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"scene windows: {seen}")
            time.sleep(0.1)

    def measure_ours(self, label, count, t0_of):
        self.wait_windows(count)
        self.in_windows(HOOK, STRIP, BAR_W, BAR_H, BAR_BITS)
        time.sleep(2)  # past the start
        self.in_windows("window.__clock = []; return true;")
        pids = self.pids(self.a) + self.pids(self.b)
        cpu0 = cpu_ms(pids)
        time.sleep(SECONDS)
        cpu = cpu_ms(pids) - cpu0
        clocks = self.in_windows("return window.__clock;")
        t0 = t0_of()
        drawn = sum(len(c) for c in clocks.values())
        lat = [x for c in clocks.values() for x in latencies([tuple(v) for v in c], t0)]
        RESULTS[label] = {"fps": drawn / SECONDS / max(1, count), "p50": percentile(lat, 50),
                          "p99": percentile(lat, 99), "cpu_per_frame": cpu / max(1, drawn),
                          "cpu_per_s": cpu / SECONDS}

    def measure_ref(self, label, count, t0_of):
        pairs = []
        for _ in range(count):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            recv = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                                     "-i", f"udp://127.0.0.1:{port}?fifo_size=100000&overrun_nonfatal=1",
                                     "-f", "rawvideo", "-pix_fmt", "gray", "-"], stdout=subprocess.PIPE)
            send = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", str(FPS),
                                     "-video_size", f"{W}x{H}", "-i", f"{self.served.name}+0,0", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                                     "-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316"], env=self.served.env())
            pairs.append((send, recv))
        try:
            seen = [[] for _ in pairs]

            def reader(i, proc, seconds):
                seen[i] = read_raw(proc, W * H, seconds, lambda p: p[(BAR_H // 2) * W:])

            warm = [threading.Thread(target=reader, args=(i, r, 2)) for i, (_, r) in enumerate(pairs)]
            for t in warm:
                t.start()
            for t in warm:
                t.join()
            pids = [p.pid for pair in pairs for p in pair]
            cpu0 = cpu_ms(pids)
            runs = [threading.Thread(target=reader, args=(i, r, SECONDS)) for i, (_, r) in enumerate(pairs)]
            for t in runs:
                t.start()
            for t in runs:
                t.join()
            cpu = cpu_ms(pids) - cpu0
        finally:
            for pair in pairs:
                for p in pair:
                    p.kill()
                    p.wait()
        t0 = t0_of()
        drawn = sum(len(s) for s in seen)
        lat = [x for s in seen for x in latencies(s, t0)]
        RESULTS[label] = {"fps": drawn / SECONDS / count, "p50": percentile(lat, 50), "p99": percentile(lat, 99),
                          "cpu_per_frame": cpu / max(1, drawn), "cpu_per_s": cpu / SECONDS}

    def test_scenes(self):
        glass = Glass(self.served)
        remote = self.remote_monitor()
        local = [m["id"] for m in self.a.invoke("link_scenes_get")["local"]]
        one = [{"localMonitorId": local[0], "deviceId": B, "remoteMonitorId": remote}]
        two = one + [{"localMonitorId": local[1], "deviceId": B, "remoteMonitorId": remote}]
        self.a.invoke("link_scenes_set", {"config": {"scenes": [
            {"id": 1, "name": "Home", "hotkey": "Ctrl+Alt+Shift+1", "screens": []},
            {"id": 2, "name": "One", "hotkey": "Ctrl+Alt+Shift+2", "screens": one},
            {"id": 3, "name": "Two", "hotkey": "Ctrl+Alt+Shift+3", "screens": two}],
            "audio": False, "mic": False, "prewarm": True}})
        self.a.invoke("link_scene_apply", {"id": 2})
        self.measure_ours("ours1", 1, glass.t0)
        # The switch to the two-window scene by its hotkey, timed to a picture drawn in every window: the
        # new window's first (its page's own stamp), the kept one's next.
        started = time.time()
        self.shown.run("xdotool", "key", "ctrl+alt+shift+3")
        deadline = time.monotonic() + WAIT
        while True:
            seen = self.in_windows("""
                const first = Number(document.body.dataset.firstDrawn || 0) / 1000;
                if (first > arguments[0]) return first;
                const next = (window.__clock || []).find((c) => c[0] > arguments[0]);
                return next ? next[0] : null;""", started)
            if len(seen) == 2 and all(seen.values()):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"no picture in both windows after the switch: {seen}")
            time.sleep(0.02)
        RESULTS["switch_ms"] = (max(seen.values()) - started) * 1000
        self.measure_ours("ours2", 2, glass.t0)
        self.a.invoke("link_scene_apply", {"id": 1})
        self.measure_ref("ref1", 1, glass.t0)
        self.measure_ref("ref2", 2, glass.t0)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_tool("e2e_scenes", ("ffmpeg", "ffplay", "Xvfb", "xrandr", "xdotool", "openbox")):
        return 0
    if not run_case(ScenesBench) or "ref2" not in RESULTS:
        return 1
    results = []

    def add(name, value):
        results.append(entry(name, value))

    for windows in (1, 2):
        for side, label in ((f"ours{windows}", "ours"), (f"ref{windows}", "ref:ffmpeg")):
            r = RESULTS[side]
            add(f"scenes_{windows}w_ms_per_picture:{label}", 1000 / max(r["fps"], 1e-9))
            add(f"scenes_{windows}w_latency_p50:{label}", r["p50"])
            add(f"scenes_{windows}w_latency_p99:{label}", r["p99"])
            add(f"scenes_{windows}w_cpu_per_s:{label}", r["cpu_per_s"])
    add("scenes_hotkey_switch:ours", RESULTS["switch_ms"])
    o1, o2, r1, r2 = (RESULTS[k] for k in ("ours1", "ours2", "ref1", "ref2"))
    print(f"e2e_scenes: one window {o1['fps']:.1f} fps, p50 {o1['p50']:.0f} ms p99 {o1['p99']:.0f} ms, CPU"
          f" {o1['cpu_per_s']:.0f} ms/s; two windows {o2['fps']:.1f} fps each, p50 {o2['p50']:.0f} ms p99"
          f" {o2['p99']:.0f} ms, CPU {o2['cpu_per_s']:.0f} ms/s (+{100 * (o2['cpu_per_s'] / o1['cpu_per_s'] - 1):.0f} %,"
          f" goal under 20 %); ffmpeg one {r1['fps']:.1f} fps p99 {r1['p99']:.0f} ms {r1['cpu_per_s']:.0f} ms/s,"
          f" two {r2['fps']:.1f} fps p99 {r2['p99']:.0f} ms {r2['cpu_per_s']:.0f} ms/s; hotkey switch to the"
          f" two-window scene {RESULTS['switch_ms']:.0f} ms (goal: under 300 ms)", file=sys.stderr)
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
