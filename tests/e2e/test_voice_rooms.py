"""Two instances in one voice room through the stand-in's voice service: each one's microphone (a
pipe source of its own sound server, fed with a tone) reaches the other's speaker (a pipe sink the
test reads), and nothing keeps the microphone once they disconnect."""

import array
import math
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase

_PULSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "servers", "pulse")


class SoundServer:
    """A private sound server whose default microphone plays a tone and whose speaker is recorded."""

    def __init__(self, hz: float):
        self.dir = tempfile.mkdtemp(prefix="voice-e2e-")
        self.hz = hz
        self.stop_flag = threading.Event()
        self.heard = array.array("f")
        self.lock = threading.Lock()
        self.loud = threading.Condition(self.lock)
        self.threads = []

    def start(self):
        if not shutil.which("pulseaudio") or not shutil.which("pactl"):
            raise unittest.SkipTest("pulseaudio and pactl are not installed")
        subprocess.run([_PULSE, "start", self.dir], check=True, stdout=subprocess.DEVNULL)
        self.server = f"unix:{self.dir}/native"
        mic, spk = f"{self.dir}/mic.fifo", f"{self.dir}/spk.fifo"
        self.pactl("load-module", "module-pipe-source", "source_name=voice_mic", f"file={mic}",
                   "format=float32le", "rate=48000", "channels=1", "source_properties=device.description=voice_mic")
        self.pactl("load-module", "module-pipe-sink", "sink_name=voice_spk", f"file={spk}", "format=float32le",
                   "rate=48000", "channels=1", "use_system_clock_for_timing=yes",
                   "sink_properties=device.description=voice_spk")
        self.pactl("set-default-source", "voice_mic")
        self.pactl("set-default-sink", "voice_spk")
        self.threads = [threading.Thread(target=self._tone, args=(mic,), daemon=True),
                        threading.Thread(target=self._ear, args=(spk,), daemon=True)]
        for t in self.threads:
            t.start()
        return self

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env={**os.environ, "PULSE_SERVER": self.server}, check=True,
                              capture_output=True, text=True).stdout

    def captures(self) -> int:
        return len([line for line in self.pactl("list", "short", "source-outputs").splitlines() if line.strip()])

    def _tone(self, path):
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        t = 0
        due = time.monotonic()
        try:
            while not self.stop_flag.is_set():
                # a microphone delivers in real time: 10 ms every 10 ms
                block = array.array("f", (0.5 * math.sin(2 * math.pi * self.hz * (t + i) / 48000) for i in range(480)))
                t += 480
                due += 0.01
                pause = due - time.monotonic()
                if pause > 0:
                    self.stop_flag.wait(pause)
                _, ready, _ = select.select([], [fd], [], 0.5)
                if ready:
                    try:
                        os.write(fd, block.tobytes())
                    except BlockingIOError:
                        pass
        finally:
            os.close(fd)

    def _ear(self, path):
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            while not self.stop_flag.is_set():
                ready, _, _ = select.select([fd], [], [], 0.2)
                if not ready:
                    continue
                data = os.read(fd, 19200)
                if not data:
                    break
                data = data[: len(data) - len(data) % 4]
                with self.lock:
                    self.heard.frombytes(data)
                    self.loud.notify_all()
        finally:
            os.close(fd)

    def wait_loud(self, count: int, floor: float, timeout: float = 30) -> bool:
        with self.lock:
            return self.loud.wait_for(lambda: sum(1 for s in self.heard if abs(s) > floor) >= count, timeout)

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(timeout=10)
        subprocess.run([_PULSE, "stop", self.dir], check=False, stdout=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


class VoiceRooms(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.sound = [SoundServer(440).start(), SoundServer(660).start()]
        cls.ann = Instance("voice-ann", service=cls.service, display=cls.display,
                           env={"PULSE_SERVER": cls.sound[0].server})
        cls.ben = Instance("voice-ben", service=cls.service, display=cls.display,
                           env={"PULSE_SERVER": cls.sound[1].server})
        cls.instances += [cls.ann, cls.ben]
        cls.ann.start()
        cls.ben.start()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            for s in getattr(cls, "sound", []):
                s.stop()

    def connect(self, inst, user):
        port = self.service.control("GET", "/__test/voice/info")["port"]
        return inst.invoke("voice_connect", {"host": "127.0.0.1", "port": port, "apiKey": "key",
                                             "apiSecret": "e2e-voice-secret", "userId": user,
                                             "displayName": user.title()})

    def test_two_instances_hear_each_other_through_the_relay(self):
        ann_mark, ben_mark = self.ann.event_mark(), self.ben.event_mark()
        self.assertTrue(self.connect(self.ann, "ann").startswith("session-"))
        self.assertTrue(self.connect(self.ben, "ben").startswith("session-"))
        self.assertIsNone(self.ann.invoke("voice_join", {"roomId": "lobby"}))
        self.assertIsNone(self.ben.invoke("voice_join", {"roomId": "lobby"}))
        self.ann.wait_event("voice:state", since=ann_mark, match=lambda p: p["user_count"] == 2)

        self.ben.wait_event("voice:speaking", since=ben_mark, match=lambda p: p["user_id"] == "ann" and p["speaking"])
        self.ann.wait_event("voice:speaking", since=ann_mark, match=lambda p: p["user_id"] == "ben" and p["speaking"])
        self.assertTrue(self.sound[1].wait_loud(9600, 0.2), "ben's speaker did not carry ann's tone")
        self.assertTrue(self.sound[0].wait_loud(9600, 0.2), "ann's speaker did not carry ben's tone")
        self.assertEqual([s.captures() for s in self.sound], [1, 1])

        for inst in (self.ann, self.ben):
            mark = inst.event_mark()
            self.assertIsNone(inst.invoke("voice_disconnect"))
            inst.wait_event("voice:state", since=mark, match=lambda p: not p["connected"])
        self.assertEqual([s.captures() for s in self.sound], [0, 0])
        self.assertNotIn("e2e-voice-secret", self.ann.log())

    def test_zz_quitting_while_in_a_room_exits_cleanly(self):
        self.connect(self.ann, "ann")
        self.assertIsNone(self.ann.invoke("voice_join", {"roomId": "lobby"}))
        self.assertEqual(self.sound[0].captures(), 1)
        result = self.ann.stop()
        self.assertTrue(result["clean"], result)
        self.assertEqual(self.sound[0].captures(), 0)


if __name__ == "__main__":
    unittest.main()
