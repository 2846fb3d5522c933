"""Link audio between two instances, each on a sound server of its own: A listens, B shares its sound.

B's other programs' sound (a 1 kHz tone from `paplay`) is captured on B, silenced there (the capture
takes the other programs' playback onto a silent output of its own) and sent over the audio channel;
A plays it on its own output, where `parec` hears the tone. Both sides show the session in `link:audio`.
A 440 Hz tone keeps its pitch and level over the whole listening time, from its first moment on.
Listening turned off and at once on again, time after time, shows B live and plays its sound each time,
and A's output is silent in between. Then
B is killed (SIGKILL): its guard process, reparented to this harness (a child subreaper), puts B's
sound setup back and exits with 0; `pactl` on B's server shows the user's setup again."""

import ctypes
import math
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

from velorn_e2e.errors import HarnessError
from velorn_e2e.link_pair import connect_ready
from velorn_e2e.sound import Recording, describe, tone_windows
from velorn_e2e.testing import RelayedPairCase

USER = 77
A, B = 7701, 7702
WAIT = 60
ROOT = Path(__file__).resolve().parents[2]
PR_SET_CHILD_SUBREAPER = 36


class SoundServer:
    """scripts/servers/pulse in a folder of its own: one null sink "velorn_out", the default."""

    def __init__(self, name: str):
        self.dir = Path(tempfile.mkdtemp(prefix=f"velorn-e2e-pulse-{name}-"))

    def start(self):
        subprocess.run([str(ROOT / "scripts/servers/pulse"), "start", str(self.dir)], check=True)
        self.address = (self.dir / "env").read_text().strip().split("=", 1)[1]
        return self

    def stop(self):
        subprocess.run([str(ROOT / "scripts/servers/pulse"), "stop", str(self.dir)], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self) -> dict:
        return {"PULSE_SERVER": self.address}

    def pactl(self, *args) -> str:
        return subprocess.run(["pactl", *args], env={**os.environ, **self.env()}, check=True,
                              capture_output=True, text=True).stdout.strip()

    def popen(self, *args, **kw):
        return subprocess.Popen(list(args), env={**os.environ, **self.env()}, **kw)


TONE_AMPLITUDE = 8000
TONE_LEVEL_DB = 20 * math.log10(TONE_AMPLITUDE / 32768 / math.sqrt(2))  # its RMS in dB full scale


def tone_wav(path: Path, hz: float = 1000.0, seconds: int = 60):
    """A stereo tone at 48 kHz; `hz` a whole number of cycles in 100 ms, the block repeated."""
    rate = 48000
    frame = b"".join(struct.pack("<hh", int(TONE_AMPLITUDE * math.sin(2 * math.pi * hz * i / rate)),
                                 int(TONE_AMPLITUDE * math.sin(2 * math.pi * hz * i / rate))) for i in range(rate // 10))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        for _ in range(seconds * 10):
            w.writeframes(frame)


def goertzel(samples, rate: float, hz: float) -> float:
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / max(1, len(samples)) ** 2


def record_monitor(server: SoundServer, sink: str, sample_format: str, want: int) -> bytes:
    """Up to `want` bytes of the sink's monitor, mono at 48 kHz in `sample_format` (fewer if it ends)."""
    rec = server.popen("parec", "--raw", f"--format={sample_format}", "--rate=48000", "--channels=1",
                       f"--device={sink}.monitor", stdout=subprocess.PIPE)
    try:
        data = b""
        while len(data) < want:
            chunk = rec.stdout.read(want - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        rec.kill()
        rec.wait()
    return data


def hears_tone(server: SoundServer, sink: str, hz: float = 1000.0) -> bool:
    """Records 1 s of the sink's monitor (mono s16) and looks for the tone well above its third harmonic."""
    data = record_monitor(server, sink, "s16le", 96000 * 2)
    samples = [v / 32768 for (v,) in struct.iter_unpack("<h", data[96000:96000 * 2])]  # the second half
    p = goertzel(samples, 48000, hz)
    return p > 1e-4 and p > 100 * goertzel(samples, 48000, hz * 3)


def monitor_windows(server: SoundServer, sink: str, hz: float = 1000.0, seconds: float = 1.0) -> list:
    """`seconds` of the sink's monitor after half a second's settling, judged in 100 ms windows."""
    want = int((0.5 + seconds) * 48000) * 4
    data = record_monitor(server, sink, "float32le", want)
    return tone_windows(np.frombuffer(data[24000 * 4:want], dtype="<f4").astype(np.float64), hz)


def plays_tone(server: SoundServer, sink: str, hz: float = 1000.0) -> str:
    """What is wrong with the sink's sound as `tone_wav`'s tone played straight to it ("" for nothing):
    nearly every window (all but one in ten) at its frequency and level, without a gap."""
    windows = monitor_windows(server, sink, hz)
    steady = [w for w in windows if w.steady(TONE_LEVEL_DB, hz)]
    return "" if len(windows) == 10 and len(steady) >= 9 else describe(windows)


def silent(server: SoundServer, sink: str) -> str:
    """What the sink plays ("" for nothing at all): every window below -80 dB full scale."""
    windows = monitor_windows(server, sink)
    loud = [w for w in windows if w.level_db > -80.0]
    return "" if len(windows) == 10 and not loud else \
        f"{len(windows)} windows, sound in {[(w.start_s, round(w.level_db, 1)) for w in loud]}"


class ToneListening:
    """For a pair whose B shares its sound with A (`sound_a`, `sound_b`: their sound servers)."""

    wait = WAIT
    peer = B

    def listen(self, hz: float, seconds: float) -> list:
        """A listens while B plays a tone; the windows of A's output from the tone's first moment on."""
        tone = Path(tempfile.mkdtemp(prefix="velorn-e2e-tone-")) / "tone.wav"
        self.addCleanup(shutil.rmtree, tone.parent, True)
        tone_wav(tone, hz=hz, seconds=int(seconds) + 60)
        player = self.sound_b.popen("paplay", str(tone))
        rec = Recording(self.sound_a, "velorn_out.monitor")
        try:
            mark_a = self.a.event_mark()
            self.a.invoke("link_audio_set", {"cfg": {"listen": True}})
            self.a.wait_event("link:audio", since=mark_a, timeout=self.wait,
                              match=lambda p: any(r["deviceId"] == self.peer and r["state"] == "live"
                                                  for r in p["peers"]))
            # Recorded until `seconds` have passed since the tone was first heard.
            start = None
            deadline = time.monotonic() + self.wait
            while start is None:
                self.assertTrue(rec.wait(rec.seconds() + 0.5, self.wait), "parec of A's output ended")
                heard = [w for w in tone_windows(rec.samples(), hz) if w.clean]
                if heard:
                    start = heard[0].start_s
                elif time.monotonic() > deadline:
                    self.fail(f"A never played B's tone; {self.a.log()[-3000:]}")
            self.assertTrue(rec.wait(start + seconds + 0.2, self.wait + seconds), "parec of A's output ended")
        finally:
            rec.stop()
            player.kill()
            player.wait()
            self.a.invoke("link_audio_set", {"cfg": {"listen": False}})
        # From the first whole window after the tone's onset (its fade-in) on.
        return tone_windows(rec.samples(start + 0.1, start + 0.1 + seconds), hz)


class SoundPairCase(RelayedPairCase):
    """A pair whose instances each play and record on a sound server of their own (`cls.sound_a`,
    `cls.sound_b`, named after the instances), their media on loopback; B grants A `granted` before
    it starts. `prepare_sound_a` readies A's server before A starts."""

    keyring = True
    env = {"VELORN_RTC_NETWORKS": "loopback"}
    sound_a = sound_b = None

    @classmethod
    def prepare_sound_a(cls) -> None:
        pass

    @classmethod
    def instance_envs(cls) -> tuple:
        return {**cls.env, **cls.sound_a.env()}, {**cls.env, **cls.sound_b.env()}

    @classmethod
    def start_instances(cls):
        cls.sound_a = SoundServer(cls.names[0]).start()
        cls.sound_b = SoundServer(cls.names[1]).start()
        cls.prepare_sound_a()
        super().start_instances()

    @classmethod
    def _tear_down(cls, check):
        # Also when the set-up failed half-way: no sound server of the class is left running.
        try:
            super()._tear_down(check)
        finally:
            for server in (cls.sound_a, cls.sound_b):
                if server:
                    server.stop()
            cls.sound_a = cls.sound_b = None

    def guard_of(self, journal: Path):
        """The pid of the guard process that watches `journal`."""
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                args = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if b"--link-audio-guard" in args and str(journal).encode() in args:
                return int(entry.name)
        return None


class LinkAudio(ToneListening, SoundPairCase):
    user = USER
    devices = (A, B)
    names = ("audio-a", "audio-b")
    granted = ("audio",)

    def test_a_tone_keeps_its_pitch_and_level_from_the_start(self):
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        hz = 440.0
        windows = self.listen(hz, 20.0)
        report = describe(windows)
        # The whole signal: the tone in every window, at its frequency and level. A playout that
        # corrects its backlog by dropping or repeating frames is heard up to 1 % sharp or flat
        # meanwhile, window after window. A loaded machine may let the stream run dry for a moment
        # (the playout then fades out and in again): that disturbs a window or two, no more.
        self.assertEqual(len(windows), 200, report)
        disturbed = [w.start_s for w in windows if not w.steady(TONE_LEVEL_DB, hz)]
        self.assertLessEqual(len(disturbed), 3, f"disturbed at {disturbed} s\n{report}")

    def test_listening_turned_off_and_on_again_plays_the_sound_again(self):
        """Each time A turns listening on again at once, its new listen shows B live and plays B's tone;
        each time it turns listening off, its output falls silent."""
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        tone = Path(tempfile.mkdtemp(prefix="velorn-e2e-tone-")) / "tone.wav"
        self.addCleanup(shutil.rmtree, tone.parent, True)
        tone_wav(tone, seconds=180)
        player = self.sound_b.popen("paplay", str(tone))
        try:
            for turn in range(3):
                mark_a = self.a.event_mark()
                self.a.invoke("link_audio_set", {"cfg": {"listen": True}})
                try:
                    self.a.wait_event("link:audio", since=mark_a, timeout=WAIT,
                                      match=lambda p: any(r["deviceId"] == B and r["state"] == "live"
                                                          for r in p["peers"]))
                except HarnessError:
                    told = [e["payload"] for e in self.a.events("link:audio")[-4:]]
                    self.fail(f"turn {turn}: A never showed B live; its last link:audio: {told}; "
                              f"A: {self.a.log()[-3000:]}; B: {self.b.log()[-2000:]}")
                deadline = time.monotonic() + WAIT
                while not hears_tone(self.sound_a, "velorn_out"):
                    if time.monotonic() > deadline:
                        self.fail(f"turn {turn}: A never played B's tone; {self.a.log()[-3000:]}")
                mark_a = self.a.event_mark()
                self.a.invoke("link_audio_set", {"cfg": {"listen": False}})
                self.a.wait_event("link:audio", since=mark_a, timeout=WAIT, match=lambda p: not p["peers"])
                self.assertEqual(silent(self.sound_a, "velorn_out"), "", f"turn {turn}")
        finally:
            player.kill()
            player.wait()
            self.a.invoke("link_audio_set", {"cfg": {"listen": False}})

    def test_share_plays_on_the_listener_and_the_guard_restores_after_a_kill(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        tone = Path(tempfile.mkdtemp(prefix="velorn-e2e-tone-")) / "tone.wav"
        self.addCleanup(shutil.rmtree, tone.parent, True)
        tone_wav(tone)
        player = self.sound_b.popen("paplay", str(tone))
        killed = False
        try:
            mark_a, mark_b = self.a.event_mark(), self.b.event_mark()
            reply = self.a.invoke("link_audio_set", {"cfg": {"listen": True}})
            self.assertTrue(reply["settings"]["listen"])
            self.b.wait_event("link:audio", since=mark_b, timeout=WAIT,
                              match=lambda p: (p.get("sharingTo") or {}).get("deviceId") == A
                              and p["sharingTo"]["sending"])
            try:
                self.a.wait_event("link:audio", since=mark_a, timeout=WAIT,
                                  match=lambda p: any(r["deviceId"] == B and r["state"] == "live" for r in p["peers"]))
            except HarnessError:
                told = [e["payload"] for e in self.a.events("link:audio")[-4:]]
                self.fail(f"A never showed B live; its last link:audio: {told}; A: {self.a.log()[-3000:]}"
                          f"; B: {self.b.log()[-2000:]}")
            # B's own output is silent while shared; A plays B's sound.
            deadline = time.monotonic() + WAIT
            while not hears_tone(self.sound_a, "velorn_out"):
                if time.monotonic() > deadline:
                    self.fail(f"A never played B's tone; {self.a.log()[-3000:]}")
            self.assertEqual(silent(self.sound_b, "velorn_out"), "")
            quiet = f"velorn_quiet_{self.b.pid}"
            self.assertEqual(self.sound_b.pactl("get-default-sink"), quiet)

            journal = next(self.b.data_dir.rglob("link_audio_restore.json"))
            guard = self.guard_of(journal)
            self.assertIsNotNone(guard, "B's capture started no guard")
            # Once B has ended its children are this harness's (the pidfd reads when the exit is done).
            held = os.pidfd_open(self.b.pid)
            os.kill(self.b.pid, signal.SIGKILL)
            killed = True
            select.select([held], [], [], WAIT)
            os.close(held)
            # This harness is the guard's subreaper now; its end is awaited with a deadline.
            guard_fd = os.pidfd_open(guard)
            ready, _, _ = select.select([guard_fd], [], [], WAIT)
            os.close(guard_fd)
            self.assertTrue(ready, "B's guard did not end after B was killed")
            _, status = os.waitpid(guard, 0)
            self.assertTrue(os.WIFEXITED(status))
            self.assertEqual(os.WEXITSTATUS(status), 0)
            self.assertEqual(self.sound_b.pactl("get-default-sink"), "velorn_out")
            self.assertNotIn(quiet, self.sound_b.pactl("list", "short", "sinks"))
            self.assertFalse(journal.exists())
            # The tone plays aloud on B again, at its own level, the whole time.
            self.assertEqual(plays_tone(self.sound_b, "velorn_out"), "")
        finally:
            if killed:
                self.b.stop(check=False)  # no exit sequence to check: it was killed
            player.kill()
            player.wait()
            libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
