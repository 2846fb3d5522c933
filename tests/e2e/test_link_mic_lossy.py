"""The link microphone between two instances in two network namespaces whose line loses packets and
delays them (tc netem on both ends of the veth pair; where the kernel has no netem, the same loss by a
random drop in nftables, without the delay), each instance on a sound server of its own.

A's microphone is a sine source (600 Hz). A sends it to B; B presents it as its own default input and
`parec -d @DEFAULT_SOURCE@` on B's server still hears the tone through the loss (Opus carries its FEC
and the playout conceals what is lost). The line's counters show the voice crossed it and that some
of it was dropped on the way."""

import re
import shutil
import time

from test_link_audio import SoundPairCase
from test_link_mic import TONE, default_input_windows, source_level
from velorn_e2e.sound import describe
from velorn_e2e import Unavailable
from velorn_e2e.link_pair import connect_ready
from velorn_e2e.netns import NetnsPair
from velorn_e2e.testing import skip_if_unavailable

USER = 79
A, B = 7901, 7902
WAIT = 90
# Each way: 5 % of packets lost, 30 ms delay with 10 ms of jitter (tc netem).
NETEM = ["loss", "5%", "delay", "30ms", "10ms"]
LOSS_PERCENT = 5


def shape_line(lan: NetnsPair, side: int) -> str:
    """Makes one end of the line lossy: netem where the kernel has it, else the same loss (without the
    delay) by a random drop in nftables. Answers which of the two it used."""
    dev = lan.interfaces[side]
    done = lan.run(side, ["tc", "qdisc", "add", "dev", dev, "root", "netem", *NETEM], capture_output=True, text=True)
    if done.returncode == 0:
        return "netem"
    if not shutil.which("nft"):
        raise Unavailable(f"no lossy line here: tc netem failed ({done.stderr.strip()}) and nft is not installed")
    rules = (f'table inet velorn_line {{\n chain out {{\n  type filter hook output priority 0\n'
             f'  oifname "{dev}" counter\n  oifname "{dev}" numgen random mod 100 < {LOSS_PERCENT} counter drop\n }}\n}}\n')
    done = lan.run(side, ["nft", "-f", "-"], input=rules, capture_output=True, text=True)
    if done.returncode != 0:
        raise Unavailable(f"no lossy line here: tc netem and nft both failed ({done.stderr.strip()})")
    return "nft"


def line_counters(lan: NetnsPair, side: int, how: str) -> tuple:
    """Packets sent out of one end of the line, and those it dropped."""
    if how == "netem":
        out = lan.run(side, ["tc", "-s", "qdisc", "show", "dev", lan.interfaces[side]],
                      capture_output=True, text=True, check=True).stdout
        found = re.search(r"Sent \d+ bytes (\d+) pkt \(dropped (\d+)", out)
        return (int(found.group(1)), int(found.group(2))) if found else (0, 0)
    out = lan.run(side, ["nft", "list", "chain", "inet", "velorn_line", "out"],
                  capture_output=True, text=True, check=True).stdout
    counts = [int(n) for n in re.findall(r"counter packets (\d+)", out)]
    return (counts[0], counts[1]) if len(counts) == 2 else (0, 0)


class LossySoundPair(SoundPairCase):
    """A SoundPairCase whose A and B are in network namespaces of their own, joined by a lossy line
    (`cls.shaped`: how each end of it was made lossy)."""
    env = {}
    netns = True

    @classmethod
    def prepare_instances(cls):
        cls.shaped = [shape_line(cls.lan, side) for side in (0, 1)]


class LinkMicLossy(LossySoundPair):
    user = USER
    devices = (A, B)
    names = ("micl-a", "micl-b")
    granted = ("mic",)

    @classmethod
    def prepare_sound_a(cls) -> None:
        cls.sound_a.pactl("load-module", "module-sine-source", "source_name=mic_a", f"frequency={int(TONE)}")
        cls.sound_a.pactl("set-default-source", "mic_a")

    def test_the_voice_crosses_a_lossy_line_to_the_peers_default_input(self):
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        sent_before = line_counters(self.lan, 0, self.shaped[0])[0]
        mark_a, mark_b = self.a.event_mark(), self.b.event_mark()
        self.a.invoke("link_mic_set", {"cfg": {"enabled": True, "targets": [B]}})
        self.b.wait_event("link:mic", since=mark_b, timeout=WAIT,
                          match=lambda p: (p.get("serving") or {}).get("deviceId") == A and p["serving"]["live"])
        self.a.wait_event("link:mic", since=mark_a, timeout=WAIT,
                          match=lambda p: any(t["deviceId"] == B and t["state"] == "live" for t in p["targets"]))
        self.assertEqual(self.sound_b.pactl("get-default-source"), f"velorn_vmic_{self.b.pid}_in")
        level = source_level(self.sound_a, "mic_a")
        windows = default_input_windows(self, self.sound_b, 10.0, WAIT)
        report = f"A's source at {level:.1f} dB\n{describe(windows)}"
        self.assertEqual(len(windows), 100, report)
        # Never sharp or flat: every window that carries the tone whole carries it at its pitch; and
        # the holes the loss leaves are few: nine windows in ten carry the tone whole.
        whole = [w for w in windows if w.steady(level, TONE, within_db=1.0, within=0.05)]
        off = [(w.start_s, round(w.hz, 2)) for w in whole if not w.steady(level, TONE, within_db=1.0)]
        self.assertEqual(off, [], report)
        self.assertGreaterEqual(len(whole), 90, report)
        deadline = time.monotonic() + WAIT
        # The voice goes over the lossy line (100 packets a second from A), and the line drops some: the
        # tone can be heard before a hundred packets have gone, so the counters are read until they show it.
        while True:
            sent, dropped = line_counters(self.lan, 0, self.shaped[0])
            if sent - sent_before > 100 and dropped > 0:
                break
            if time.monotonic() > deadline:
                self.fail(f"A's voice did not cross the lossy line: {sent - sent_before} packets, {dropped} dropped")
            time.sleep(0.1)

        mark_b = self.b.event_mark()
        self.a.invoke("link_mic_set", {"cfg": {"enabled": False, "targets": [B]}})
        self.b.wait_event("link:mic", since=mark_b, timeout=WAIT, match=lambda p: p["serving"] is None)


def setUpModule():
    with skip_if_unavailable():
        NetnsPair.check()


if __name__ == "__main__":
    import unittest
    unittest.main()
