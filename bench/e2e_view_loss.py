"""A remote view over a lossy line: two instances of the real executable in two network namespaces
joined by a veth pair, whose both ends drop a share of the packets at random (nftables `numgen random`:
this kernel has no netem).

B's screen is one 1920 x 1080 Xvfb monitor showing FFmpeg's moving test picture under a frame clock
(tests/e2e/velorn_e2e/screens.py), painted at 30 fps: full motion. A views B in its page
(`velornView`'s FrameView): B captures, encodes and sends; A's page decodes and draws, and reads the
frame number back from each drawn picture. For each loss (0, 5 and 20 %), after the sender has had
time to follow the line: pictures drawn a second, distinct frame numbers a second (the pictures that
show something new), the rate B sends at across the line (the nftables counter of its end, in
Mbit/s, retransmissions included), and, printed only, the frames A's page handed its decoder a second
(key frames among them) and the pictures' size.

`--still` paints a still screen with a moving block (one colour, a white square crossing it) instead.
VELORN_EXE names the executable (default build/app/velorn); run the same script against another build
to compare.

    /usr/bin/python3 -B bench/e2e_view_loss.py [--still] [--seconds N] [--settle N] [--out FILE]
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e.link_pair import connect_ready  # noqa: E402
from velorn_e2e.screens import BAR_BITS, BAR_H, BAR_W, MonitorDisplay  # noqa: E402
from velorn_e2e.testing import RelayedPairCase  # noqa: E402
from figures import entry, missing_tool, run_case, write  # noqa: E402

W, H, FPS = 1920, 1080, 30
WAIT = 90
A, B = 8601, 8602
LOSSES = (0, 5, 20)
STRIP = BAR_W * BAR_BITS
OPTIONS = {"still": False, "seconds": 15, "settle": 20, "losses": LOSSES}
RESULTS = {}


class LossBench(RelayedPairCase):
    user = 86
    devices = (A, B)
    names = ("bench-loss-a", "bench-loss-b")
    keyring = True
    granted = ("screen",)
    netns = True
    service_road = "route"

    @classmethod
    def instance_displays(cls):
        cls.screen = MonitorDisplay(W, H, [("only", 0, 0, W, H)])
        return cls.display, cls.screen

    @classmethod
    def start_instances(cls):
        super().start_instances()
        if OPTIONS["still"]:
            cls.screen.paint(0, 0, W, H, "0x2060c0", rate=FPS)
        else:
            cls.screen.paint(0, 0, W, H, "", counter=True, rate=FPS)
        cls.lan.set_loss(0)
        connect_ready(cls.service, cls.a, cls.b, timeout=WAIT)

    def page_wait(self, body, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            value = self.a.script(body)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"page: not within {timeout} s: {body}")
            time.sleep(0.1)

    def start_view(self):
        mark = self.a.event_mark()
        self.a.script("""
            window.__bench = { seen: [] };
            const box = document.createElement("div");
            box.style.cssText = "position:fixed;left:0;top:0;width:960px;height:540px;z-index:9";
            document.body.append(box);
            const [device, strip, barW, barH, bits, width] = arguments;
            const view = new velornVideo.FrameView(box, {
              needKey: (monitor) => velorn.invoke("link_view_keyframe", { deviceId: device, monitor }).catch(() => {}),
              drawn: () => {
                const now = performance.timeOrigin + performance.now();
                const c = box.querySelector("canvas.view-picture");
                const s = c.width / width;  // the strip is in the screen's pixels, whatever size was encoded
                const row = c.getContext("2d").getImageData(0, Math.floor((barH >> 1) * s), Math.ceil(strip * s), 1).data;
                let n = 0;
                for (let b = 0; b < bits; b++) if (row[Math.floor((b * barW + (barW >> 1)) * s) * 4] > 127) n |= 1 << b;
                window.__bench.seen.push([now / 1000, n]);
              },
            });
            window.__bench.channel = velornVideo.attach(view).id;
        """, B, STRIP, BAR_W, BAR_H, BAR_BITS, W)
        channel = self.a.script("return window.__bench.channel;")
        # B's monitor id from a view that asks for none, on a channel of its own: the view then asks
        # for that monitor on the measured channel.
        probe = self.a.script("""const id = velornVideo.channelId();
                                 velornVideo.readChannel(id, () => {}).catch(() => {}); return id;""")
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [], "frames": probe})
        event = self.a.wait_event("link:view", since=mark, timeout=WAIT,
                                  match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
        monitor = event["payload"]["remote"][0]["id"]
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [monitor], "frames": channel})
        self.page_wait("return window.__bench.seen.length > 0;")

    def measure(self, loss):
        self.lan.set_loss(loss)
        time.sleep(OPTIONS["settle"])  # the sender follows the line
        self.a.script("window.__bench.seen = [];")
        counts0 = self.page_counts()
        bytes0, t0 = self.lan.sent_bytes(1), time.monotonic()
        time.sleep(OPTIONS["seconds"])
        seen = self.a.script("return window.__bench.seen;")
        sent = self.lan.sent_bytes(1) - bytes0
        elapsed = time.monotonic() - t0
        counts = {k: (v - counts0[k]) / elapsed for k, v in self.page_counts().items()}
        RESULTS[loss] = {"fps": len(seen) / elapsed, "distinct_fps": len({n for _, n in seen}) / elapsed,
                         "mbps": sent * 8 / elapsed / 1e6, "keys_per_s": counts["keys"],
                         "pushed_fps": counts["pushed"], "decoded_fps": counts["decoded"],
                         "size": self.a.script("return document.querySelector('canvas.view-picture')?.dataset.picture;")}
        r = RESULTS[loss]
        print(f"e2e_view_loss: {loss} % loss: {r['fps']:.1f} pictures/s ({r['distinct_fps']:.1f} distinct),"
              f" sent {r['mbps']:.2f} Mbit/s; the page's decoder took {r['pushed_fps']:.1f} a second"
              f" ({r['keys_per_s']:.1f} key frames) and gave {r['decoded_fps']:.1f}; pictures of {r['size']}",
              file=sys.stderr)

    def page_counts(self) -> dict:
        """The frames the page's decoder took so far (key frames among them) and the pictures it gave."""
        d = self.a.script("return Object.assign({}, document.querySelector('[data-pushed]')?.dataset || {});")
        return {k: int(d.get(k) or 0) for k in ("pushed", "keys", "decoded")}

    def test_loss(self):
        self.start_view()
        for loss in OPTIONS["losses"]:
            self.measure(loss)
        self.a.invoke("link_view_stop", {"deviceId": B})


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--still", action="store_true")
    parser.add_argument("--seconds", type=int, default=OPTIONS["seconds"])
    parser.add_argument("--settle", type=int, default=OPTIONS["settle"])
    parser.add_argument("--losses", default=",".join(str(n) for n in LOSSES), help="percentages, comma-separated")
    args = parser.parse_args()
    losses = tuple(int(n) for n in args.losses.split(","))
    OPTIONS.update(still=args.still, seconds=args.seconds, settle=args.settle, losses=losses)
    if missing_tool("e2e_view_loss", ("ffplay", "Xvfb", "xrandr", "xdotool", "nft", "ip")):
        return 0
    if os.geteuid() != 0:
        print("e2e_view_loss: skipped: network namespaces need root", file=sys.stderr)
        return 0
    if not run_case(LossBench) or len(RESULTS) != len(losses):
        return 1
    kind = "still" if args.still else "motion"
    results = []
    for loss, r in RESULTS.items():
        # Lower is better for every figure report.py pairs, so pictures a second go in as ms per picture.
        # The still screen has no frame clock to read: every picture drawn counts (each shows the block
        # moved on).
        if args.still:
            results.append(entry(f"view_loss_{kind}_ms_per_picture:{loss}%", 1000 / max(r["fps"], 1e-9)))
        else:
            results.append(entry(f"view_loss_{kind}_ms_per_distinct_picture:{loss}%", 1000 / max(r["distinct_fps"], 1e-9)))
        results.append(entry(f"view_loss_{kind}_sent_mbps:{loss}%", r["mbps"], unit="Mbit/s"))
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
