"""A remote view over a line that loses packets: two instances in two network namespaces joined by a
veth pair whose both ends drop a share of what they send at random (nftables `numgen random`; this
kernel has no netem).

B serves a full-motion 1920 x 1080 screen (FFmpeg's moving test picture under its frame clock), A
views it in its page. On a clean line B sends well above its rate's floor; once the line loses 20 %
of its packets, B hears of the loss from what it has to send again (the peer's receiver report, taken
after the retransmissions arrived, hardly shows it) and lowers its rate to the floor, the rate of the
line as its nftables counter shows it falling to what the floor and its retransmissions take. At the
floor the pictures keep their rate: the lost packets come again on their own stream, and the pictures
behind one are all handed over once it came, so over a whole window the page shows nearly as many
distinct frames a second as on the clean line, and never more than it."""

import time
import unittest

from velorn_e2e.link_pair import connect_ready
from velorn_e2e.netns import NetnsPair
from velorn_e2e.screens import BAR_BITS, BAR_H, BAR_W, MonitorDisplay
from velorn_e2e.testing import RelayedPairCase, skip_if_unavailable

USER = 88
A, B = 8801, 8802
WAIT = 90
W, H = 1920, 1080
# The floor is 500 kbit/s; with a fifth of it sent again and the packets' headers it stays under this.
FLOOR_LINE_MBPS = 1.0
CLEAN_LINE_MBPS = 2.0  # what full motion at this size takes on a clean line, at least
WINDOW = 10  # seconds over which a picture rate is judged
# The share of the clean line's distinct pictures a second that the lossy line keeps, at least.
LOSSY_SHARE = 0.6


class LinkViewLossy(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("viewl-a", "viewl-b")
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
        MonitorDisplay.check()  # a tool it lacks skips the class: E2ECase's set-up makes that a skip
        super().start_instances()
        cls.screen.paint(0, 0, W, H, "", counter=True)
        cls.lan.set_loss(0)
        connect_ready(cls.service, cls.a, cls.b, timeout=WAIT)

    def line_mbps(self, seconds=3.0) -> float:
        """What B sent across the line over the next `seconds`, in Mbit/s."""
        before, t0 = self.lan.sent_bytes(1), time.monotonic()
        time.sleep(seconds)
        return (self.lan.sent_bytes(1) - before) * 8 / (time.monotonic() - t0) / 1e6

    def drawn(self) -> int:
        return self.a.script("return window.__lossy.drawn;")

    def distinct_fps(self) -> float:
        """The distinct frames A's page drew a second over the next WINDOW seconds."""
        self.a.script("window.__lossy.seen.clear();")
        t0 = time.monotonic()
        time.sleep(WINDOW)
        return self.a.script("return window.__lossy.seen.size;") / (time.monotonic() - t0)

    def test_twenty_percent_loss_takes_the_rate_to_its_floor_and_keeps_the_picture_rate(self):
        mark = self.a.event_mark()
        self.a.script("""
            window.__lossy = { drawn: 0, seen: new Set() };
            const box = document.createElement("div");
            box.style.cssText = "position:fixed;left:0;top:0;width:960px;height:540px;z-index:9";
            document.body.append(box);
            const [device, width, barW, barH, bits] = arguments;
            // Each drawn picture's frame number, read from the frame clock along its top (drawn at
            // the screen's scale whatever size the sender encoded it at).
            const view = new velornVideo.FrameView(box, {
              needKey: (monitor) => velorn.invoke("link_view_keyframe", { deviceId: device, monitor }).catch(() => {}),
              drawn: () => {
                window.__lossy.drawn += 1;
                const c = box.querySelector("canvas.view-picture");
                const s = c.width / width;
                const row = c.getContext("2d").getImageData(0, Math.floor((barH >> 1) * s), c.width, 1).data;
                let n = 0;
                for (let b = 0; b < bits; b++) if (row[Math.floor((b * barW + (barW >> 1)) * s) * 4] > 127) n |= 1 << b;
                window.__lossy.seen.add(n);
              },
            });
            window.__lossy.channel = velornVideo.attach(view).id;
        """, B, W, BAR_W, BAR_H, BAR_BITS)
        channel = self.a.script("return window.__lossy.channel;")
        # B's monitor from a view that asks for none, on a channel of its own.
        probe = self.a.script("""const id = velornVideo.channelId();
                                 velornVideo.readChannel(id, () => {}).catch(() => {}); return id;""")
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [], "frames": probe})
        monitors = self.a.wait_event("link:view", since=mark, timeout=WAIT,
                                     match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [monitors["payload"]["remote"][0]["id"]],
                                          "frames": channel})
        deadline = time.monotonic() + WAIT
        while self.drawn() < 30:
            self.assertLess(time.monotonic(), deadline, "no pictures")
            time.sleep(0.1)
        # Full motion on a clean line takes more than the floor once the sender's rate has come up (on a
        # loaded machine the first seconds may be below it).
        deadline = time.monotonic() + WAIT
        clean = []
        while not clean or clean[-1] <= CLEAN_LINE_MBPS:
            self.assertLess(time.monotonic(), deadline, f"B's rate on the clean line stayed low: {clean} Mbit/s")
            clean.append(self.line_mbps())
        clean_fps = self.distinct_fps()
        self.assertGreater(clean_fps, 5, "the clean line's view hardly moves")

        self.lan.set_loss(20)
        deadline = time.monotonic() + WAIT
        rates = []
        while not rates or rates[-1] > FLOOR_LINE_MBPS:
            self.assertLess(time.monotonic(), deadline, f"B's rate over the lossy line stayed up: {rates} Mbit/s")
            rates.append(self.line_mbps())
        # At the floor the view goes on at nearly the clean line's picture rate.
        lossy_fps = self.distinct_fps()
        self.assertGreaterEqual(lossy_fps, LOSSY_SHARE * clean_fps,
                                f"distinct pictures a second: {lossy_fps:.1f} at 20 % loss, {clean_fps:.1f} clean")
        self.assertLessEqual(lossy_fps, 1.1 * clean_fps + 1, f"{lossy_fps:.1f} at 20 % loss, {clean_fps:.1f} clean")
        self.a.invoke("link_view_stop", {"deviceId": B})


def setUpModule():
    with skip_if_unavailable():
        NetnsPair.check("route")


if __name__ == "__main__":
    unittest.main()
