"""Link audio between two instances in two network namespaces whose line drops 5 % of its packets each
way (a random drop in nftables on both ends of the veth pair; tc netem where the kernel has it), each
instance on a sound server of its own: B shares a 440 Hz tone, A listens.

The link carries the sound on a reliable channel: a lost packet holds back those behind it until it
is sent again, and they then arrive together. The listener's playout rides the holes out and gives up
the backlog they leave without changing the pitch: every window of A's output that carries the tone
carries it at 440 Hz, over the whole listening time, and most windows carry it."""

from test_link_audio import TONE_LEVEL_DB, ToneListening
from test_link_mic_lossy import LossySoundPair, line_counters
from velorn_e2e.link_pair import connect_ready
from velorn_e2e.netns import NetnsPair
from velorn_e2e.sound import describe
from velorn_e2e.testing import skip_if_unavailable

USER = 80
A, B = 8001, 8002
WAIT = 90


class LinkAudioLossy(ToneListening, LossySoundPair):
    user = USER
    devices = (A, B)
    names = ("audl-a", "audl-b")
    granted = ("audio",)
    wait = WAIT
    peer = B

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
