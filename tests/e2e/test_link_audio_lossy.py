"""Link audio between two instances in two network namespaces whose line drops 5 % of its packets each
way (a random drop in nftables on both ends of the veth pair; tc netem where the kernel has it), each
instance on a sound server of its own: B shares a 440 Hz tone, A listens.

The link carries the sound on a reliable channel: a lost packet holds back those behind it until it
is sent again, and they then arrive together. The listener's playout rides the holes out and gives up
the backlog they leave without changing the pitch: every window of A's output that carries the tone
carries it at 440 Hz, over the whole listening time, and most windows carry it."""

import time

from test_link_audio import TONE_LEVEL_DB, SoundServer, ToneListening
from test_link_mic_lossy import line_counters, shape_line
from velorn_e2e import Unavailable
from velorn_e2e.accounts import sign_in
from velorn_e2e.hub_relay import HubRelay
from velorn_e2e.instance import Instance
from velorn_e2e.link_pair import connect_ready, grant_before_start, published_key
from velorn_e2e.netns import NetnsPair
from velorn_e2e.sound import describe
from velorn_e2e.testing import RelayedPairCase, skip_if_unavailable

USER = 80
A, B = 8001, 8002
WAIT = 90


class LinkAudioLossy(ToneListening, RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("audl-a", "audl-b")
    keyring = True
    lan = None
    wait = WAIT
    peer = B

    @classmethod
    def start_instances(cls):
        cls.lan = NetnsPair().create()
        try:
            cls.shaped = [shape_line(cls.lan, side) for side in (0, 1)]
        except Unavailable:
            cls.lan.remove()
            raise
        cls.sound_a = SoundServer("audl-a").start()
        cls.sound_b = SoundServer("audl-b").start()
        cls.a = Instance(cls.names[0], service=cls.service, display=cls.display, keyring=True,
                         netns=cls.lan.names[0], env=cls.sound_a.env())
        cls.b = Instance(cls.names[1], service=cls.service, display=cls.display, keyring=True,
                         netns=cls.lan.names[1], env=cls.sound_b.env())
        cls.instances += [cls.a, cls.b]
        cls.a.start()
        sign_in(cls.a, cls.service, cls.user, A, None)
        grant_before_start(cls.b, cls.service, B, A, cls.names[0], published_key(cls.service, A), ["audio"])
        cls.b.start()
        sign_in(cls.b, cls.service, cls.user, B, None)
        cls.relay = HubRelay(cls.service, {A: cls.a, B: cls.b}).start()

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            for s in ("sound_a", "sound_b"):
                if hasattr(cls, s):
                    getattr(cls, s).stop()
            if cls.lan:
                cls.lan.remove()

    def test_a_tone_keeps_its_pitch_and_level_from_the_start(self):
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        sent_before, dropped_before = line_counters(self.lan, 1, self.shaped[1])
        hz = 440.0
        windows = self.listen(hz, 20.0)
        sent, dropped = line_counters(self.lan, 1, self.shaped[1])
        report = describe(windows)
        # B's sound crossed the lossy line, and the line dropped some of it.
        self.assertGreater(sent - sent_before, 1000, report)
        self.assertGreater(dropped - dropped_before, 0, report)
        self.assertEqual(len(windows), 200, report)
        # Never sharp or flat: every window that carries the tone whole (clean, at its level, without
        # a gap) carries it at 440 Hz.
        whole = [w for w in windows if w.steady(TONE_LEVEL_DB, hz, within=0.05)]
        off = [(w.start_s, round(w.hz, 2)) for w in whole if not w.steady(TONE_LEVEL_DB, hz)]
        self.assertEqual(off, [], report)
        # The holes the line makes are few and short: nine windows in ten carry the tone whole.
        self.assertGreaterEqual(len(whole), 180, report)

def setUpModule():
    with skip_if_unavailable():
        NetnsPair.check()


if __name__ == "__main__":
    import unittest
    unittest.main()
