"""The link microphone between two instances, each on a sound server of its own: A sends its
microphone to B, B presents it as its own recording device.

A's microphone is a sine source (600 Hz), the default input of A's server. A lists B as a target; B,
which granted A the microphone, loads a silent mono output and an input on its loopback named after A,
makes that input the default, and plays A's voice into it: `parec -d @DEFAULT_SOURCE@` on B's server
hears the whole tone, at its pitch and as loud as A's source gives it. Both sides show it in
`link:mic`, and B's indicator shows A with the "mic" scope. When A stops sending, B puts its default
input back and removes both modules; after A sends again, B is killed (SIGKILL) and its guard process
does the same."""

import ctypes
import os
import select
import signal
import time

from test_link_audio import PR_SET_CHILD_SUBREAPER, SoundPairCase, SoundServer
from velorn_e2e.sound import Recording, describe, tone_windows
from velorn_e2e.link_pair import connect_ready

USER = 78
A, B = 7801, 7802
WAIT = 60
TONE = 600.0


def source_level(server: SoundServer, source: str, hz: float = TONE) -> float:
    """The tone's level on `source` itself (its median over 1 s), in dB full scale."""
    rec = Recording(server, source)
    try:
        assert rec.wait(1.5, 30), f"parec of {source} ended"
    finally:
        rec.stop()
    levels = sorted(w.level_db for w in tone_windows(rec.samples(0.5, 1.5), hz) if w.clean)
    assert levels, f"{source} carries no tone"
    return levels[len(levels) // 2]


def default_input_windows(case, server: SoundServer, seconds: float, wait: float, hz: float = TONE) -> list:
    """The windows of `seconds` of the default input from the tone's first clean window on."""
    rec = Recording(server, "@DEFAULT_SOURCE@")
    try:
        start = None
        deadline = time.monotonic() + wait
        while start is None:
            case.assertTrue(rec.wait(rec.seconds() + 0.5, wait), "parec of the default input ended")
            heard = [w for w in tone_windows(rec.samples(), hz) if w.clean]
            if heard:
                start = heard[0].start_s
            elif time.monotonic() > deadline:
                case.fail("the default input never carried the tone")
        case.assertTrue(rec.wait(start + 0.1 + seconds, wait + seconds), "parec of the default input ended")
    finally:
        rec.stop()
    return tone_windows(rec.samples(start + 0.1, start + 0.1 + seconds), hz)


class LinkMic(SoundPairCase):
    user = USER
    devices = (A, B)
    names = ("mic-a", "mic-b")
    granted = ("mic",)

    @classmethod
    def prepare_sound_a(cls) -> None:
        cls.sound_a.pactl("load-module", "module-sine-source", "source_name=mic_a", f"frequency={int(TONE)}")
        cls.sound_a.pactl("set-default-source", "mic_a")

    def test_microphone_reaches_the_peers_default_input_and_the_guard_undoes_it(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        before = self.sound_b.pactl("get-default-source")
        killed = False
        try:
            # Hostile forms of the command are refused before anything changes.
            settings = self.a.invoke("link_mic_get")["settings"]
            for bad in ({"enabled": "yes"}, {"targets": [1.5]}, {"targets": "7802"}):
                self.a.invoke_error("link_mic_set", {"cfg": bad})
                self.assertEqual(self.a.invoke("link_mic_get")["settings"], settings, bad)
            self.assertEqual(self.sound_b.pactl("get-default-source"), before)
            mark_a, mark_b = self.a.event_mark(), self.b.event_mark()
            reply = self.a.invoke("link_mic_set", {"cfg": {"enabled": True, "targets": [B]}})
            self.assertEqual(reply["settings"]["targets"], [B])
            self.b.wait_event("link:mic", since=mark_b, timeout=WAIT,
                              match=lambda p: (p.get("serving") or {}).get("deviceId") == A
                              and p["serving"]["live"] and p["serving"]["via"] == "pulse_null_sink")
            # The user sees who uses this device's microphone slot while it lasts.
            self.b.wait_event("link:indicator", since=mark_b, timeout=WAIT,
                              match=lambda p: any(r["deviceId"] == A and "mic" in r["scopes"] for r in p["rows"]))
            self.a.wait_event("link:mic", since=mark_a, timeout=WAIT,
                              match=lambda p: any(t["deviceId"] == B and t["state"] == "live"
                                                  and t["via"] == "pulse_null_sink" for t in p["targets"]))
            ours = f"velorn_vmic_{self.b.pid}_in"
            self.assertEqual(self.sound_b.pactl("get-default-source"), ours)
            modules = self.sound_b.pactl("list", "short", "modules")
            self.assertIn("module-null-sink", modules)
            self.assertIn("module-remap-source", modules)
            self.assertRegex(self.sound_b.pactl("list", "sources"), r"Description: Velorn — .+ mikrofonu")
            # The whole of A's tone, as loud as on A's own microphone and at its pitch, window after
            # window. The sine source hands its sound over in blocks of up to seconds: none of it may
            # be lost. A loaded machine may disturb a window or two, no more.
            level = source_level(self.sound_a, "mic_a")
            windows = default_input_windows(self, self.sound_b, 10.0, WAIT)
            report = f"A's source at {level:.1f} dB\n{describe(windows)}"
            self.assertEqual(len(windows), 100, report)
            disturbed = [w.start_s for w in windows if not w.steady(level, TONE, within_db=1.0)]
            self.assertLessEqual(len(disturbed), 2, f"disturbed at {disturbed} s\n{report}")

            # A stops sending: B ends the serving and puts its sound setup back in order.
            mark_b = self.b.event_mark()
            self.a.invoke("link_mic_set", {"cfg": {"enabled": False, "targets": [B]}})
            self.b.wait_event("link:mic", since=mark_b, timeout=WAIT, match=lambda p: p["serving"] is None)
            deadline = time.monotonic() + WAIT
            while self.sound_b.pactl("get-default-source") != before:
                if time.monotonic() > deadline:
                    self.fail("B's default input was not put back")
                time.sleep(0.05)
            self.assertNotIn(ours, self.sound_b.pactl("list", "short", "sources"))
            self.assertFalse(any(self.b.data_dir.rglob("link_mic_restore.json")))

            # Again, then B is killed mid-serve.
            mark_b = self.b.event_mark()
            self.a.invoke("link_mic_set", {"cfg": {"enabled": True, "targets": [B]}})
            self.b.wait_event("link:mic", since=mark_b, timeout=WAIT,
                              match=lambda p: (p.get("serving") or {}).get("live"))
            journal = next(self.b.data_dir.rglob("link_mic_restore.json"))
            guard = self.guard_of(journal)
            self.assertIsNotNone(guard, "B's virtual microphone started no guard")
            held = os.pidfd_open(self.b.pid)
            os.kill(self.b.pid, signal.SIGKILL)
            killed = True
            select.select([held], [], [], WAIT)
            os.close(held)
            _, status = os.waitpid(guard, 0)
            self.assertTrue(os.WIFEXITED(status))
            self.assertEqual(os.WEXITSTATUS(status), 0)
            self.assertEqual(self.sound_b.pactl("get-default-source"), before)
            modules = self.sound_b.pactl("list", "short", "modules")
            self.assertNotIn("module-remap-source", modules)
            self.assertNotIn(f"velorn_vmic_{self.b.pid}", self.sound_b.pactl("list", "short", "sinks"))
            self.assertFalse(journal.exists())
        finally:
            if killed:
                self.b.stop(check=False)
            libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
