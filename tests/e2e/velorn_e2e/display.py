"""An X display for the instances: the one in DISPLAY, or a private Xvfb started here."""

import os
import shutil
import subprocess

from . import processes
from .errors import Unavailable


class Display:
    def __init__(self, private: bool = False, size: tuple = (1600, 1000)):
        """`private`: a display of its own even when DISPLAY names one (two computers' screens);
        `size`: the screen of an Xvfb started here."""
        self.name = None if private else os.environ.get("DISPLAY") or None
        self.size = size
        self._xvfb = None

    def start(self) -> str:
        if self.name:
            return self.name
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            raise Unavailable("no DISPLAY and no Xvfb (package xvfb)")
        # -noreset: the server stays up when its last client leaves (an instance stopped before the next
        # starts), as a desktop session's does. A server resetting then drops or never answers a client
        # that connected meanwhile: an instance started at that moment waited for ever in XOpenDisplay.
        return self._start_xvfb(xvfb, "-noreset", "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                                "-nolisten", "tcp")

    def _start_xvfb(self, xvfb: str, *args: str) -> str:
        """Starts Xvfb with `args`, which picks a free display number and says it here."""
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            [xvfb, "-displayfd", str(write_end), *args],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise Unavailable("Xvfb did not start")
        self.name = ":" + number
        return self.name

    @property
    def server_pid(self):
        """The process of the Xvfb started here; None for a display named by DISPLAY."""
        return self._xvfb.pid if self._xvfb else None

    def client_env(self) -> dict:
        """What an X client of this display needs: its name and, under xvfb-run, the cookie file."""
        env = {"DISPLAY": self.name}
        if self._xvfb is None and os.environ.get("XAUTHORITY"):
            env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        return env

    def stop(self) -> None:
        if self._xvfb:
            processes.end(self._xvfb)
            self._xvfb = None
            self.name = None
