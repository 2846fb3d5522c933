"""A screen to share: a private Xvfb of a given size with RandR monitors, painted by test clients.

```python
screen = MonitorDisplay(1280, 480, [("left", 0, 0, 640, 480), ("right", 640, 0, 640, 480)]).start()
b = Instance("b", ..., display=screen)
screen.paint(0, 0, 640, 480, "0x2060c0")          # a solid colour with a white block moving across it
screen.paint(0, 0, 1920, 1080, "", counter=True)  # moving test picture under a frame-number strip
screen.pointer()                                  # (x, y) of the pointer, from xdotool
screen.stop()
```
The painters are FFmpeg's `ffplay` windows without borders at fixed places (no window manager, so
what is mapped last is on top: paint after the instance's window is up)."""

import os
import shutil
import subprocess
from pathlib import Path

from . import processes
from .display import Display
from .errors import Unavailable

BLOCK = 120           # the moving block's side
BLOCK_Y = 180         # its top row: rows above it show the monitor's colour only
BLOCK_SPEED = 300     # pixels a second
BAR_W, BAR_H, BAR_BITS = 40, 40, 16   # the frame clock's strip


def clock_latency_ms(shown: int, seen_at: float) -> float:
    """Milliseconds from the moment `clock` drew the value `shown` (its wall-clock milliseconds modulo
    2^BAR_BITS) to `seen_at` (a wall-clock time in seconds), for latencies under a minute."""
    return (seen_at * 1000 - shown) % (1 << BAR_BITS)


def bar_number(row, at=0, step=1) -> int:
    """The frame number in one row of grey or RGB samples across the strip (`step` samples a pixel)."""
    n = 0
    for bit in range(BAR_BITS):
        if row[at + (bit * BAR_W + BAR_W // 2) * step] > 127:
            n |= 1 << bit
    return n


class MonitorDisplay(Display):
    def __init__(self, width: int, height: int, monitors, window_manager: bool = False):
        """`window_manager`: openbox runs on it from `start()` to `stop()` (windows placed, moved and
        made full screen as on a desktop)."""
        super().__init__()
        self.name = None  # always a private server, whatever DISPLAY says
        self.width, self.height = width, height
        self.monitors = list(monitors)
        self.window_manager = window_manager
        self._painters = []
        self._wm = None

    @staticmethod
    def check(window_manager: bool = False):
        for tool in ("Xvfb", "xrandr", "xdotool", "ffplay") + (("openbox",) if window_manager else ()):
            if not shutil.which(tool):
                raise Unavailable(f"no {tool}")

    def start(self) -> str:
        if self.name:
            return self.name
        self.check(self.window_manager)
        # -noreset: the monitors set here would go with the server's reset when xrandr leaves.
        self._start_xvfb(shutil.which("Xvfb"), "-noreset", "-nolisten", "tcp", "-screen", "0",
                         f"{self.width}x{self.height}x24")
        for i, (name, x, y, w, h) in enumerate(self.monitors):
            # The first monitor sits on the server's one output, the others on none.
            self.run("xrandr", "--setmonitor", name, f"{w}/{max(1, w // 4)}x{h}/{max(1, h // 4)}+{x}+{y}",
                     "screen" if i == 0 else "none")
        if self.window_manager:
            self._wm = subprocess.Popen([shutil.which("openbox"), "--sm-disable"], env=self.env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.name

    def env(self) -> dict:
        return {**os.environ, "DISPLAY": self.name, "SDL_AUDIODRIVER": "dummy"}

    def run(self, *args) -> str:
        return subprocess.run(list(args), env=self.env(), check=True, capture_output=True, text=True).stdout

    def paint(self, x: int, y: int, w: int, h: int, colour: str, counter: bool = False, rate: int = 30):
        """A borderless window at (x, y) of w x h: the colour with a white block moving across it, or
        with `counter` FFmpeg's moving test picture under a strip of BAR_BITS bars along the top
        (BAR_H high, BAR_W wide each, white for a set bit of the frame number, lowest bit first): a
        frame clock that `bar_number` reads back from any copy of the picture."""
        if counter:
            graph = (f"testsrc2=s={w}x{h}:r={rate}[bg];"
                     f"color=c=black:s={BAR_W * BAR_BITS}x{BAR_H}:r={rate},format=gray,"
                     f"geq=lum='255*mod(floor(N/pow(2\\,floor(X/{BAR_W})))\\,2)'[bar];"
                     "[bg][bar]overlay=0:0[out0]")
        else:
            graph = (f"color=c={colour}:s={w}x{h}:r={rate},"
                     f"drawbox=x='mod(t*{BLOCK_SPEED}\\,{max(1, w - BLOCK)})':y={BLOCK_Y}:"
                     f"w={BLOCK}:h={BLOCK}:color=white:t=fill")
        p = subprocess.Popen(["ffplay", "-loglevel", "error", "-an", "-noborder", "-left", str(x), "-top", str(y),
                              "-x", str(w), "-y", str(h), "-f", "lavfi", graph],
                             env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self._painters.append(p)
        return p

    def clock(self, x: int, y: int):
        """A strip like the frame clock's at (x, y) that shows the wall clock's milliseconds modulo
        2^BAR_BITS, drawn again as fast as the server takes it (clock_painter.py): what any copy of the
        screen shows of it is the time it was on the screen, read back with `bar_number`."""
        script = Path(__file__).with_name("clock_painter.py")
        p = subprocess.Popen(["/usr/bin/python3", "-B", str(script), self.name, str(x), str(y), str(BAR_W),
                              str(BAR_H), str(BAR_BITS)],
                             env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self._painters.append(p)
        return p

    def pointer(self) -> tuple:
        out = self.run("xdotool", "getmouselocation", "--shell")
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def stop(self) -> None:
        for p in self._painters:
            p.terminate()
        for p in self._painters:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self._painters = []
        if self._wm:
            processes.end(self._wm)
            self._wm = None
        super().stop()
