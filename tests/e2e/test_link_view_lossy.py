"""A remote view over a line that loses packets: two instances in two network namespaces joined by a
veth pair whose both ends drop a share of what they send at random (nftables `numgen random`; this
kernel has no netem).

B serves a full-motion 1920 x 1080 screen (FFmpeg's moving test picture), A views it in its page. On
a clean line B sends well above its rate's floor; once the line loses 20 % of its packets, B hears of
the loss from what it has to send again (the peer's receiver report, taken after the retransmissions
arrived, hardly shows it) and lowers its rate to the floor, the rate of the line as its nftables
counter shows it falling to what the floor and its retransmissions take. The pictures keep coming
all along."""

import time
import unittest

from velorn_e2e.link_pair import connect_ready
from velorn_e2e.netns import NetnsPair
from velorn_e2e.screens import MonitorDisplay
from velorn_e2e.testing import RelayedPairCase, skip_if_unavailable

USER = 88
A, B = 8801, 8802
WAIT = 90
W, H = 1920, 1080
# The floor is 500 kbit/s; with a fifth of it sent again and the packets' headers it stays under this.
FLOOR_LINE_MBPS = 1.0
CLEAN_LINE_MBPS = 2.0  # what full motion at this size takes on a clean line, at least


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
        try:
            MonitorDisplay.check()
        except Exception as e:
            raise unittest.SkipTest(str(e))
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

    def test_twenty_percent_loss_takes_the_rate_to_its_floor_and_the_pictures_go_on(self):
        mark = self.a.event_mark()
        self.a.script("""
            window.__lossy = { drawn: 0 };
            const box = document.createElement("div");
            box.style.cssText = "position:fixed;left:0;top:0;width:960px;height:540px;z-index:9";
            document.body.append(box);
            const device = arguments[0];
            const view = new velornVideo.FrameView(box, {
              needKey: (monitor) => velorn.invoke("link_view_keyframe", { deviceId: device, monitor }).catch(() => {}),
              drawn: () => { window.__lossy.drawn += 1; },
            });
            window.__lossy.channel = velornVideo.attach(view).id;
        """, B)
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

        self.lan.set_loss(20)
        deadline = time.monotonic() + WAIT
        rates = []
        while not rates or rates[-1] > FLOOR_LINE_MBPS:
            self.assertLess(time.monotonic(), deadline, f"B's rate over the lossy line stayed up: {rates} Mbit/s")
            rates.append(self.line_mbps())
        # At the floor the view goes on.
        before = self.drawn()
        deadline = time.monotonic() + WAIT
        while self.drawn() < before + 30:
            self.assertLess(time.monotonic(), deadline, f"the pictures stopped at the floor ({self.drawn() - before})")
            time.sleep(0.1)
        self.a.invoke("link_view_stop", {"deviceId": B})


def setUpModule():
    with skip_if_unavailable():
        NetnsPair.check("route")


if __name__ == "__main__":
    unittest.main()
