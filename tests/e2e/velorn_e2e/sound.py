"""Sound on the tests' private sound servers: a device recorded with `parec` on a thread, and a tone
judged over the whole of a recording, window by window: whether the window carries the tone clean,
at which frequency and at which level. A check of the whole signal, not of its best moment."""

import math
import os
import subprocess
import threading
from dataclasses import dataclass

import numpy as np

RATE = 48000


class Recording:
    """`parec` of one device as mono 32-bit float at 48 kHz, read on a thread. `wait(seconds)` waits
    until that much sound has arrived (the reader signals each chunk)."""

    def __init__(self, server, device: str, latency_ms: int = 20):
        self.proc = server.popen("parec", "--raw", "--format=float32le", f"--rate={RATE}", "--channels=1",
                                 f"--latency-msec={latency_ms}", f"--device={device}", stdout=subprocess.PIPE)
        self._data = bytearray()
        self._cv = threading.Condition()
        self._ended = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._cv:
                if not chunk:
                    self._ended = True
                    self._cv.notify_all()
                    return
                self._data += chunk
                self._cv.notify_all()

    def seconds(self) -> float:
        with self._cv:
            return len(self._data) / 4 / RATE

    def wait(self, seconds: float, timeout: float) -> bool:
        """Until `seconds` of sound were recorded in all; False when `timeout` passed first or parec ended."""
        want = round(seconds * RATE) * 4
        with self._cv:
            return self._cv.wait_for(lambda: len(self._data) >= want or self._ended, timeout) and \
                len(self._data) >= want

    def samples(self, start_s: float = 0.0, end_s: float = None) -> np.ndarray:
        with self._cv:
            data = bytes(self._data)
        x = np.frombuffer(data[:len(data) // 4 * 4], dtype="<f4").astype(np.float64)
        # Rounded, not truncated: 0.2 s to 10.2 s would otherwise be a sample short of 10 s, and cut
        # into 0.1 s windows one window short.
        a = round(start_s * RATE)
        b = len(x) if end_s is None else min(len(x), round(end_s * RATE))
        return x[a:b]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        finally:
            self._thread.join(timeout=10)


@dataclass
class ToneWindow:
    start_s: float
    clean: bool      # the tone holds most of the window's energy, above the level floor
    hz: float        # the strongest frequency near the tone (nan without sound)
    level_db: float  # RMS in dB full scale
    dip_db: float    # how far its quietest 5 ms fall below the whole window: a gap shows here

    def steady(self, level_db: float, hz: float, within_db: float = 1.0, within: float = 0.0005) -> bool:
        """Clean, without a gap, at `level_db` and at `hz` (to within the fraction `within`)."""
        return self.clean and self.dip_db <= within_db and abs(self.level_db - level_db) <= within_db \
            and abs(self.hz - hz) <= hz * within


def tone_windows(x: np.ndarray, hz: float, window_s: float = 0.1, floor_db: float = -50.0,
                 purity: float = 0.9) -> list:
    """Cuts `x` into windows and judges each: clean when at least `purity` of its energy lies within
    5 % of `hz` and its level is above `floor_db`; its frequency from the spectral peak (Hann window,
    zero-padded eightfold, the peak refined on the log magnitudes of its neighbours); its dip from the
    levels of its 5 ms pieces."""
    n = int(window_s * RATE)
    hann = np.hanning(n)
    pad = 8 * n
    out = []
    for i in range(len(x) // n):
        w = x[i * n:(i + 1) * n]
        rms = math.sqrt(float(np.mean(w * w)))
        level = 20 * math.log10(rms) if rms > 0 else -math.inf
        spec = np.abs(np.fft.rfft((w - np.mean(w)) * hann, pad))
        freqs = np.fft.rfftfreq(pad, 1 / RATE)
        band = (freqs > hz * 0.95) & (freqs < hz * 1.05)
        total = float(np.sum(spec ** 2))
        near = float(np.sum(spec[band] ** 2))
        f = math.nan
        if total > 0 and np.any(band):
            k = int(np.argmax(np.where(band, spec, 0)))
            if 0 < k < len(spec) - 1 and spec[k - 1] > 0 and spec[k + 1] > 0 and spec[k] > 0:
                a, b, c = (math.log(spec[k - 1]), math.log(spec[k]), math.log(spec[k + 1]))
                shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
                f = (k + shift) * RATE / pad
        clean = total > 0 and near >= purity * total and level > floor_db
        piece = RATE // 200
        quietest = min(float(np.mean(w[k:k + piece] ** 2)) for k in range(0, n - piece + 1, piece))
        dip = level - 10 * math.log10(quietest) if quietest > 0 else math.inf
        out.append(ToneWindow(i * window_s, clean, f, level, dip))
    return out


def describe(windows: list) -> str:
    """One line per window that is not clean, and the frequency and level spread of the clean ones."""
    clean = [w for w in windows if w.clean]
    lines = [f"{len(clean)} of {len(windows)} windows clean"]
    if clean:
        hz = [w.hz for w in clean]
        db = [w.level_db for w in clean]
        lines.append(f"frequency {min(hz):.2f}..{max(hz):.2f} Hz, level {min(db):.1f}..{max(db):.1f} dB")
    for w in windows:
        if not w.clean or w.dip_db > 1 or (clean and abs(w.hz - np.median([c.hz for c in clean])) > 0.2):
            lines.append(f"  {w.start_s:6.2f} s: clean={w.clean} {w.hz:.2f} Hz {w.level_db:.1f} dB,"
                         f" dip {w.dip_db:.1f} dB")
    return "\n".join(lines[:80])
