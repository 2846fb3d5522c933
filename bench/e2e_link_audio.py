"""Link audio between two instances of the real executable on loopback, beside ffmpeg in the same run.

Ours: B shares its sound with A (A listens). Tone bursts (30 ms of 1 kHz every 500 ms) from `paplay` on
B go through B's capture (its silent output's loopback), Opus, the link and A's playout into A's output.
References, on the same two sound servers:
- the bare pipeline: `opus_loop_ref` (bench/support/opus_loop.cpp, built beside the benchmarks) records
  ref_src.monitor on B's server in 10 ms frames, encodes and decodes each with libopus (128 kbit/s, low
  delay) and plays it into the null sink ref_dst on A's server with a 40 ms buffer (our playout target
  on a direct path): the latency of the sound servers and the codec alone, the reference for ours;
- `ffmpeg -f pulse -i ref_src.monitor -c:a libopus -b:a 128k -f rtp` on B's server (10 ms frames, low
  delay, like ours) sending to a receiving `ffmpeg` that plays into ref_dst: the CPU reference (its
  latency, several hundred ms whatever its options, is reported but compared with nothing).
Each side's latency is the delay of every burst from the sending sink's loopback to the receiving
sink's loopback (both recorded with `parec`), p50 and p99; its CPU per second of audio is the user and
system CPU of its processes over the run (the two velorn processes; the two ffmpeg processes; the
loop), and ours also less what the two velorn processes take while nothing is shared ("above idle").
The goals: our p99 at most 80 ms on this clean line, and our CPU above idle at most 1.2 times
ffmpeg's. Last, B is killed (SIGKILL) and the time until its guard has put B's sound setup back is
measured (goal: under 1 s).

Writes Google Benchmark JSON for bench/report.py:
    PYTHONPATH=tests/e2e /usr/bin/python3 -B bench/e2e_link_audio.py [--out FILE]
"""

import argparse
import ctypes
import math
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e.link_pair import connect_ready  # noqa: E402
from test_link_audio import A, B, PR_SET_CHILD_SUBREAPER, WAIT, LinkAudio  # noqa: E402
from figures import cpu_ms, entry, missing_tool, percentile, run_case, write  # noqa: E402

OPUS_LOOP = Path(os.environ.get("VELORN_BUILD_DIR", Path(__file__).resolve().parent.parent / "build")) / "bench" / "opus_loop_ref"
RATE = 48000
PERIOD_S = 0.5
BURST_S = 0.03
SECONDS = 10
WINDOW = 240  # 5 ms envelope windows
RESULTS = {}


def bursts_wav(path: Path):
    burst = int(BURST_S * RATE)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        period = int(PERIOD_S * RATE)
        frames = bytearray()
        for i in range(period):
            v = int(12000 * math.sin(2 * math.pi * 1000 * i / RATE)) if i < burst else 0
            frames += struct.pack("<hh", v, v)
        for _ in range(int(SECONDS / PERIOD_S)):
            w.writeframes(bytes(frames))


class Recorder:
    """`parec` of one monitor (mono s16) on a thread; sample k was recorded at about epoch + k / RATE,
    the epoch being the earliest arrival less the samples before it (delays only make it later)."""

    def __init__(self, server, device: str):
        self.proc = server.popen("parec", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                                 "--latency-msec=5", f"--device={device}", stdout=subprocess.PIPE)
        self.data = bytearray()
        self.epoch = math.inf
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                return
            now = time.monotonic()
            self.data += chunk
            self.epoch = min(self.epoch, now - (len(self.data) // 2) / RATE)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.thread.join(timeout=10)

    def onsets(self) -> list:
        """Times of the bursts' starts: a 5 ms window well above the quiet after 100 ms of quiet."""
        n = len(self.data) // 2
        samples = struct.unpack(f"<{n}h", bytes(self.data[:n * 2]))
        env = [math.sqrt(sum(x * x for x in samples[i:i + WINDOW]) / WINDOW) for i in range(0, n - WINDOW, WINDOW)]
        if not env or max(env) < 200:
            return []
        high = 0.3 * max(env)
        out, quiet = [], 0
        for i, e in enumerate(env):
            if e >= high and quiet >= 20:
                out.append(self.epoch + i * WINDOW / RATE)
            quiet = 0 if e >= high else quiet + 1
        return out


def delays(src: list, dst: list) -> list:
    """Each sent burst with the first received one after it within a period."""
    out = []
    for t in src:
        later = [d - t for d in dst if 0 <= d - t < PERIOD_S]
        if later:
            out.append(min(later) * 1000)
    return out


class LinkAudioBench(LinkAudio):
    test_share_plays_on_the_listener_and_the_guard_restores_after_a_kill = None
    test_a_tone_keeps_its_pitch_and_level_from_the_start = None

    def measure(self, side, play, src, dst, pids):
        """Plays the bursts with `play` while both loopbacks are recorded; keeps latency and CPU."""
        rec_src, rec_dst = Recorder(*src), Recorder(*dst)
        time.sleep(0.5)
        cpu0, t0 = cpu_ms(pids), time.monotonic()
        player = play()
        try:
            player.wait(timeout=SECONDS + WAIT)
        finally:
            player.kill()
        time.sleep(0.5)
        cpu = cpu_ms(pids) - cpu0
        seconds = time.monotonic() - t0
        rec_src.stop()
        rec_dst.stop()
        sent, got = rec_src.onsets(), rec_dst.onsets()
        d = delays(sent, got)
        self.assertGreaterEqual(len(d), len(sent) // 2, f"{side}: {len(sent)} bursts sent, {len(d)} received")
        RESULTS[side] = {"p50": statistics.median(d), "p99": percentile(d, 99), "cpu_per_s": cpu / seconds,
                         "bursts": len(d)}

    def test_latency_cpu_and_restore(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        work = Path(tempfile.mkdtemp(prefix="velorn-bench-audio-"))
        self.addCleanup(shutil.rmtree, work, True)
        wav = work / "bursts.wav"
        bursts_wav(wav)
        connect_ready(self.service, self.a, self.b, timeout=WAIT)

        # What the two instances take while nothing is shared, as long as a run lasts.
        pids = [self.a.pid, self.b.pid]
        cpu0, t0 = cpu_ms(pids), time.monotonic()
        time.sleep(SECONDS + 1)
        RESULTS["idle_per_s"] = (cpu_ms(pids) - cpu0) / (time.monotonic() - t0)

        # Ours.
        mark_a, mark_b = self.a.event_mark(), self.b.event_mark()
        self.a.invoke("link_audio_set", {"cfg": {"listen": True}})
        self.b.wait_event("link:audio", since=mark_b, timeout=WAIT,
                          match=lambda p: (p.get("sharingTo") or {}).get("sending"))
        self.a.wait_event("link:audio", since=mark_a, timeout=WAIT,
                          match=lambda p: any(r["deviceId"] == B and r["state"] == "live" for r in p["peers"]))
        quiet = self.sound_b.pactl("get-default-sink")
        self.measure("ours", lambda: self.sound_b.popen("paplay", str(wav)),
                     (self.sound_b, f"{quiet}.monitor"), (self.sound_a, "velorn_out.monitor"),
                     [self.a.pid, self.b.pid])

        # The bare pipeline on the same two servers.
        self.sound_b.pactl("load-module", "module-null-sink", "sink_name=ref_src")
        self.sound_a.pactl("load-module", "module-null-sink", "sink_name=ref_dst")
        loop = self.sound_b.popen(str(OPUS_LOOP), self.sound_b.address, "ref_src.monitor", self.sound_a.address,
                                  "ref_dst")
        try:
            time.sleep(1)
            self.assertIsNone(loop.poll(), "opus_loop_ref ended")
            self.measure("loop", lambda: self.sound_b.popen("paplay", "--device=ref_src", str(wav)),
                         (self.sound_b, "ref_src.monitor"), (self.sound_a, "ref_dst.monitor"), [loop.pid])
        finally:
            loop.terminate()
            loop.wait(timeout=10)

        # ffmpeg over RTP on the same two servers.
        sdp = work / "ref.sdp"
        sender = self.sound_b.popen(
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "pulse", "-fragment_size", "1920",
            "-i", "ref_src.monitor", "-c:a", "libopus", "-b:a", "128k", "-application", "lowdelay",
            "-frame_duration", "10", "-f", "rtp", "-sdp_file", str(sdp), "rtp://127.0.0.1:47120")
        receiver = None
        try:
            deadline = time.monotonic() + WAIT
            while not (sdp.exists() and sdp.stat().st_size):
                self.assertLess(time.monotonic(), deadline, "ffmpeg wrote no SDP")
                time.sleep(0.05)
            receiver = self.sound_a.popen(
                "ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                "-fflags", "nobuffer", "-flags", "low_delay", "-i", str(sdp), "-f", "pulse",
                "-device", "ref_dst", "-buffer_duration", "40", "velorn-bench-ref")
            time.sleep(1)
            self.measure("ref", lambda: self.sound_b.popen("paplay", "--device=ref_src", str(wav)),
                         (self.sound_b, "ref_src.monitor"), (self.sound_a, "ref_dst.monitor"),
                         [sender.pid, receiver.pid])
        finally:
            for p in (receiver, sender):
                if p:
                    p.terminate()
                    p.wait(timeout=10)

        # Restore after a kill: from SIGKILL to the guard's end, with B's own output the default again.
        journal = next(self.b.data_dir.rglob("link_audio_restore.json"))
        guard = self.guard_of(journal)
        self.assertIsNotNone(guard)
        held = os.pidfd_open(guard)
        started = time.monotonic()
        os.kill(self.b.pid, signal.SIGKILL)
        try:
            ready, _, _ = select.select([held], [], [], WAIT)
            self.assertTrue(ready, "B's guard did not end")
            RESULTS["restore_ms"] = (time.monotonic() - started) * 1000
        finally:
            os.close(held)
            self.b.stop(check=False)
        os.waitpid(guard, 0)
        self.assertEqual(self.sound_b.pactl("get-default-sink"), "velorn_out")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_tool("e2e_link_audio", ("ffmpeg", "paplay", "parec", "pactl")):
        return 0
    if not OPUS_LOOP.exists():
        print(f"e2e_link_audio: {OPUS_LOOP} is not built", file=sys.stderr)
        return 1
    if not run_case(LinkAudioBench) or "ref" not in RESULTS:
        return 1
    results = []

    def add(name, value):
        results.append(entry(name, value))

    ours, loop, ref = RESULTS["ours"], RESULTS["loop"], RESULTS["ref"]
    above_idle = ours["cpu_per_s"] - RESULTS["idle_per_s"]
    for side, label in (("ours", "ours"), ("loop", "ref:opus_loop")):
        add(f"link_audio_latency_p50:{label}", RESULTS[side]["p50"])
        add(f"link_audio_latency_p99:{label}", RESULTS[side]["p99"])
    add("link_audio_cpu_above_idle_per_audio_s:ours", above_idle)
    add("link_audio_cpu_above_idle_per_audio_s:ref:ffmpeg", ref["cpu_per_s"])
    add("link_audio_cpu_per_audio_s:ours", ours["cpu_per_s"])
    add("link_audio_cpu_per_audio_s:ref:opus_loop", loop["cpu_per_s"])
    add("link_audio_restore_after_kill:ours", RESULTS["restore_ms"])
    print(f"e2e_link_audio: latency p50 {ours['p50']:.1f} ms / bare loop {loop['p50']:.1f} ms, p99"
          f" {ours['p99']:.1f} ms / bare loop {loop['p99']:.1f} ms (goal: p99 at most 80 ms; ffmpeg"
          f" {ref['p50']:.0f}/{ref['p99']:.0f} ms); CPU per second of audio {ours['cpu_per_s']:.1f} ms, above idle"
          f" {above_idle:.1f} ms / ffmpeg {ref['cpu_per_s']:.1f} ms (goal: at most 1.2 times), bare loop"
          f" {loop['cpu_per_s']:.1f} ms; restore after kill {RESULTS['restore_ms']:.0f} ms (goal: under 1000 ms)",
          file=sys.stderr)
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
