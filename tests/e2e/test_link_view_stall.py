"""A remote view whose sender stops answering: B serves a still screen (nothing on it moves), A views
it in its page.

A still screen keeps its view quiet: B sends its picture again every second, and A reports nothing.
B's process stopped (SIGSTOP) freezes the picture: 8 s after its last picture A's view reports the
monitor without picture (`link:view` "state" code 6), and once B runs again (SIGCONT) its pictures
come back ("state" code 0). B's process killed (SIGKILL): the same report first, then the view stops
with "peer_offline" when the link's keep-alive finds the peer silent and closes the session.

B's WebKit processes are left alone (only its application process is signalled) and B is not driven
again after the signals; it is ended with the case."""

import os
import signal
import time
import unittest

from velorn_e2e.link_pair import connect_ready
from velorn_e2e.screens import MonitorDisplay
from velorn_e2e.testing import RelayedPairCase

USER = 89
A, B = 8901, 8902
WAIT = 60
NO_PICTURE_AFTER = 8   # seconds without a picture before a monitor is reported
LINK_SILENCE = 20      # seconds without a frame before the link closes, checked every 5 s
QUIET_WINDOW = 12      # longer than NO_PICTURE_AFTER: a still screen must not be reported in it
# A still screen's last picture left up to a second before the signal and the view looks once a
# second: the report comes at most this long after the signal (a second more for a loaded machine).
REPORTED_WITHIN = NO_PICTURE_AFTER + 3


class LinkViewStall(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("views-a", "views-b")
    keyring = True
    granted = ("screen",)
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @classmethod
    def instance_displays(cls):
        cls.screen = MonitorDisplay(640, 480, [("only", 0, 0, 640, 480)])
        return cls.display, cls.screen

    @classmethod
    def start_instances(cls):
        MonitorDisplay.check()  # a tool it lacks skips the class: E2ECase's set-up makes that a skip
        super().start_instances()
        connect_ready(cls.service, cls.a, cls.b, timeout=WAIT)

    def states(self, since, monitor):
        return [e["payload"]["code"] for e in self.a.events("link:view") if e["seq"] >= since
                and e["payload"].get("kind") == "state" and e["payload"].get("monitor") == monitor]

    def test_a_stopped_sender_is_reported_and_a_killed_one_ends_the_view(self):
        mark = self.a.event_mark()
        probe = self.a.script("""const id = velornVideo.channelId();
                                 velornVideo.readChannel(id, () => {}).catch(() => {}); return id;""")
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [], "frames": probe})
        monitor = self.a.wait_event("link:view", since=mark, timeout=WAIT,
                                    match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
        monitor = monitor["payload"]["remote"][0]["id"]
        channel = self.a.script("""const id = velornVideo.channelId();
                                   window.__stall = { pictures: 0 };
                                   velornVideo.readChannel(id, (m) => { if (m[0] === 1) window.__stall.pictures += 1; })
                                     .catch(() => {});
                                   return id;""")
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": [monitor], "frames": channel})
        deadline = time.monotonic() + WAIT
        while self.a.script("return window.__stall.pictures;") < 2:
            self.assertLess(time.monotonic(), deadline, "no pictures")
            time.sleep(0.1)

        # A still screen: its picture keeps coming, and nothing is reported.
        quiet = self.a.event_mark()
        pictures = self.a.script("return window.__stall.pictures;")
        time.sleep(QUIET_WINDOW)
        self.assertEqual(self.states(quiet, monitor), [])
        self.assertGreaterEqual(self.a.script("return window.__stall.pictures;") - pictures, QUIET_WINDOW // 2)

        # Stopped: reported once its last picture is 8 s old.
        mark = self.a.event_mark()
        os.kill(self.b.pid, signal.SIGSTOP)
        stopped_at = time.monotonic()
        try:
            self.a.wait_event("link:view", since=mark, timeout=NO_PICTURE_AFTER + 10,
                              match=lambda p: p.get("kind") == "state" and p.get("monitor") == monitor
                              and p.get("code") == 6)
            elapsed = time.monotonic() - stopped_at
            self.assertGreaterEqual(elapsed, NO_PICTURE_AFTER - 1)
            self.assertLess(elapsed, REPORTED_WITHIN)
        finally:
            os.kill(self.b.pid, signal.SIGCONT)
        # Running again, well within the link's silence: its pictures come back.
        self.a.wait_event("link:view", since=mark, timeout=WAIT,
                          match=lambda p: p.get("kind") == "state" and p.get("monitor") == monitor
                          and p.get("code") == 0)
        self.assertEqual(self.states(mark, monitor), [6, 0])
        self.assertEqual([e for e in self.a.events("link:view") if e["seq"] >= mark
                          and e["payload"].get("kind") == "stopped"], [])

        # Killed: reported the same way, then the link's keep-alive ends the view.
        mark = self.a.event_mark()
        os.kill(self.b.pid, signal.SIGKILL)
        killed_at = time.monotonic()
        self.a.wait_event("link:view", since=mark, timeout=NO_PICTURE_AFTER + 10,
                          match=lambda p: p.get("kind") == "state" and p.get("code") == 6)
        elapsed = time.monotonic() - killed_at
        self.assertGreaterEqual(elapsed, NO_PICTURE_AFTER - 1)
        self.assertLess(elapsed, REPORTED_WITHIN)
        stopped = self.a.wait_event("link:view", since=mark, timeout=LINK_SILENCE + 20,
                                    match=lambda p: p.get("kind") == "stopped")
        self.assertEqual(stopped["payload"], {"kind": "stopped", "deviceId": B, "reason": "peer_offline"})
        # At the latest when the keep-alive's check (every 5 s) finds the silence.
        self.assertLess(time.monotonic() - killed_at, LINK_SILENCE + 5 + 2)
        # B is gone: it is not stopped with the others.
        self.instances.remove(self.b)
        self.b.cleanup()


if __name__ == "__main__":
    unittest.main()
