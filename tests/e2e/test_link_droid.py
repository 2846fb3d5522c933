"""The phone companion dials a phone: one signed-in instance, and the tests' scripted Android phone
(tests/link/droid/droid_phone.py) listening on loopback and published in the service's device list
with its key and LAN address, as a phone of the user's would be.

A view of the phone asks the companion for the phone's line first: the instance connects, both
preludes and the bound Noise handshake pass, the line is up (`link:droid` "ready" with the address the
phone listens on) and the phone's key is pinned. A phone whose sound the audio settings take is
dialled for it. A hostile phone (another key, a replayed handshake, garbage for a prelude or after the
handshake, a handshake it never answers) gets no line: the view fails at once with the companion's
reason instead of waiting out its 15 s as "peer_offline", and nothing of the phone is pinned."""

import base64
import json
import queue
import subprocess
import threading
import time
import unittest
from pathlib import Path

from velorn_e2e.accounts import sign_in
from velorn_e2e.instance import Instance
from velorn_e2e.link_pair import published_key
from velorn_e2e.processes import end
from velorn_e2e.testing import E2ECase

try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
except ImportError:  # the phone skips with its reason
    X25519PrivateKey = None

ROOT = Path(__file__).resolve().parents[2]
PHONE = ROOT / "tests/link/droid/droid_phone.py"
USER = 91
COMPUTER = 9101
WAIT = 30


class Phone:
    """droid_phone.py in one mode, with a key pair of its own."""

    def __init__(self, device_id: int, mode: str, computer_key: bytes):
        self.device_id = device_id
        self.private = X25519PrivateKey.generate()
        held = X25519PrivateKey.generate() if mode == "wrong_key" else self.private
        raw = held.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
        self.process = subprocess.Popen(["/usr/bin/python3", "-B", str(PHONE), mode, str(device_id), raw.hex(),
                                         computer_key.hex()], stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().strip()
        if first.startswith("skip"):
            self.stop()
            raise unittest.SkipTest(first)
        if not first.startswith("listening "):
            self.stop()
            raise AssertionError(f"the phone did not start: {first!r}")
        self.port = int(first.split()[1])
        self.said = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.said.put(line.strip())

    def public_key(self) -> str:
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    def entry(self) -> dict:
        """The phone in the service's device list: Android, its key, its line on loopback."""
        return {"deviceId": self.device_id, "name": f"Phone {self.device_id}", "platform": "android-14",
                "isThis": False, "online": True, "publicKey": self.public_key(),
                "link": {"platform": {"os": "android"},
                         "features": {"droid_lan": {"lan": [{"ip": "127.0.0.1", "port": self.port}]}}}}

    def lines(self, until: str, timeout: float = WAIT) -> list:
        """What the phone said, up to and including the first line equal to `until`."""
        said = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.said.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the phone never said {until!r}: {said}")
            said.append(line)
            if line == until:
                return said

    def stop(self):
        end(self.process)


# The phones of the cases: device id -> the phone's mode. All of them are in the service's device
# list from the start, as a user's phones are: the companion reads that list at most every 30 s.
PHONES = {9102: "ok", 9103: "ok", 9104: "ok", 9110: "wrong_key", 9111: "garbage", 9112: "stalled", 9120: "replay",
          9121: "garbage_frame"}


class PhonesCase(E2ECase):
    """This computer (`cls.app`, named `app_name`) signed in as device `computer` of `user`, and a started
    scripted phone for each of `phone_modes` (device id -> the phone's mode) in `cls.phones`. The phones
    are in the service's device list beside the computer from the start, as a user's phones are."""

    app_name = "droid"
    user = USER
    computer = COMPUTER
    phone_modes = {}

    @classmethod
    def start_instances(cls):
        if X25519PrivateKey is None:
            raise unittest.SkipTest("python3-cryptography is missing")
        cls.app = Instance(cls.app_name, service=cls.service, display=cls.display, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        sign_in(cls.app, cls.service, cls.user, cls.computer, "Masaüstü")
        own_key = base64.b64decode(published_key(cls.service, cls.computer))
        cls.phones = {}
        for device, mode in cls.phone_modes.items():
            cls.phones[device] = Phone(device, mode, own_key)
        cls.service.control("POST", "/__test/grants/devices", [
            {"deviceId": cls.computer, "name": "Masaüstü", "platform": "linux", "isThis": True, "online": True,
             "publicKey": base64.b64encode(own_key).decode()}] + [p.entry() for p in cls.phones.values()])

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            for phone in getattr(cls, "phones", {}).values():
                phone.stop()


class PhoneLine(PhonesCase):
    phone_modes = PHONES

    def view(self, device: int, wait: bool = True) -> str:
        """velornView.start of the device in the page, as the page's device view does; its failure's
        text, or "" once the view runs (None without `wait`)."""
        self.app.script("""
            const [device] = arguments;
            let box = document.getElementById("droid-view");
            if (box) box.remove();
            box = document.createElement("div");
            box.id = "droid-view";
            box.style.cssText = "position:fixed;left:0;top:0;width:640px;height:360px;display:flex";
            document.body.append(box);
            window.__droid = { done: false };
            velornView.start(device, [], box).then(
                () => { window.__droid = { done: true, error: "" }; },
                (e) => { window.__droid = { done: true, error: String(e && e.message || e) }; });
        """, device)
        if not wait:
            return None
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            got = self.app.script("return window.__droid.done ? window.__droid.error : null;")
            if got is not None:
                return got
            time.sleep(0.05)
        self.fail("the view never answered")

    def statuses(self, device: int, since: int) -> list:
        return [e["payload"] for e in self.app.events("link:droid")
                if e["seq"] >= since and e["payload"]["deviceId"] == device]

    def want_sound_of(self, phone: Phone):
        """The audio settings take the phone's sound, as the user's choice of a source; given up after
        the case."""
        self.app.invoke("link_audio_set", {"cfg": {"listen": True, "mode": "mix", "sources": [
            {"deviceId": phone.device_id, "enabled": True, "volume": 1.0}]}})
        self.addCleanup(self.app.invoke, "link_audio_set", {"cfg": {"listen": False, "mode": "mix", "sources": []}})

    def pinned(self) -> dict:
        path = self.app.data_dir / "kvm_peer_keys.json"
        return json.loads(path.read_text()) if path.exists() else {}

    def test_1_a_view_of_the_phone_brings_its_line_up(self):
        phone = self.phones[9102]
        mark = self.app.event_mark()
        started = time.monotonic()
        answer = self.view(phone.device_id)
        took = time.monotonic() - started
        ready = self.app.wait_event("link:droid", since=mark, timeout=WAIT,
                                    match=lambda p: p["deviceId"] == phone.device_id and p["state"] == "ready")
        address = f"127.0.0.1:{phone.port}"
        self.assertEqual(ready["payload"], {"deviceId": phone.device_id, "state": "ready", "addr": address})
        self.assertEqual(self.statuses(phone.device_id, mark)[:2],
                         [{"deviceId": phone.device_id, "state": "connecting"}, ready["payload"]])
        self.assertEqual(phone.lines("ready"), [f"prelude {COMPUTER}", "ready"])
        self.assertIn(ready["payload"], self.app.invoke("link_droid_status"))
        self.assertIn(f"link droid: {phone.device_id} telefon hattı hazır ({address})", self.app.log())
        # The line carries no pictures in this build: the view says so at once, never "peer_offline".
        self.assertEqual(answer, "transport_too_weak")
        self.assertLess(took, 10, "the view waited as if nothing had been dialled")
        # The phone's key is pinned on its first line.
        pinned = json.dumps(self.pinned())
        self.assertIn(phone.public_key(), pinned)

    def test_2_a_phone_whose_sound_is_wanted_is_dialled(self):
        phone = self.phones[9103]
        mark = self.app.event_mark()
        self.want_sound_of(phone)
        ready = self.app.wait_event("link:droid", since=mark, timeout=WAIT,
                                    match=lambda p: p["deviceId"] == phone.device_id and p["state"] == "ready")
        self.assertEqual(ready["payload"]["addr"], f"127.0.0.1:{phone.port}")
        self.assertEqual(phone.lines("ready"), [f"prelude {COMPUTER}", "ready"])

    def test_2b_a_scene_showing_the_phone_dials_it(self):
        phone = self.phones[9104]
        local = [m["id"] for m in self.app.invoke("link_scenes_get")["local"]]
        self.app.invoke("link_scenes_set", {"config": {"scenes": [
            {"id": 1, "name": "Ev", "hotkey": "Ctrl+Alt+Shift+1", "screens": []},
            {"id": 2, "name": "Telefon", "hotkey": "Ctrl+Alt+Shift+2",
             "screens": [{"localMonitorId": local[0], "deviceId": phone.device_id, "remoteMonitorId": "0"}]},
        ], "audio": False, "mic": False, "prewarm": False}})
        mark = self.app.event_mark()
        self.app.invoke("link_scene_apply", {"id": 2})
        self.addCleanup(self.app.invoke, "link_scene_apply", {"id": 1})
        ready = self.app.wait_event("link:droid", since=mark, timeout=WAIT,
                                    match=lambda p: p["deviceId"] == phone.device_id and p["state"] == "ready")
        self.assertEqual(ready["payload"], {"deviceId": phone.device_id, "state": "ready",
                                            "addr": f"127.0.0.1:{phone.port}"})
        self.assertEqual(phone.lines("ready"), [f"prelude {COMPUTER}", "ready"])

    def test_3_a_hostile_phone_gets_no_line_and_the_view_says_why(self):
        cases = [
            # (mode, the view's answer)
            ("wrong_key", "android_media_key_mismatch"),
            ("garbage", "android_media_lan_only"),
            ("stalled", "android_media_lan_only"),
        ]
        for number, (mode, reason) in enumerate(cases):
            with self.subTest(mode):
                phone = self.phones[9110 + number]
                mark = self.app.event_mark()
                started = time.monotonic()
                answer = self.view(phone.device_id)
                took = time.monotonic() - started
                self.assertEqual(answer, reason)
                # The stalled handshake is given up after 10 s; the others at once.
                self.assertLess(took, 13 if mode == "stalled" else 5)
                failed = self.app.wait_event("link:droid", since=mark, timeout=WAIT,
                                             match=lambda p: p["deviceId"] == phone.device_id and p["state"] != "connecting")
                self.assertEqual(failed["payload"], {"deviceId": phone.device_id, "state": "failed", "reason": reason})
                self.assertNotIn(f'"{phone.device_id}"', json.dumps(self.pinned()))
                self.assertNotIn(phone.public_key(), json.dumps(self.pinned()))
                self.assertFalse([s for s in self.statuses(phone.device_id, mark) if s["state"] == "ready"])

    def test_4_a_replayed_handshake_is_refused(self):
        # The phone's first line is good and the phone ends it; the next dial is answered with the
        # bytes of that first line, which do not fit the computer's fresh nonce.
        phone = self.phones[9120]
        mark = self.app.event_mark()
        self.want_sound_of(phone)
        self.app.wait_event("link:droid", since=mark, timeout=WAIT,
                            match=lambda p: p["deviceId"] == phone.device_id and p["state"] == "failed")
        states = [(s["state"], s.get("reason")) for s in self.statuses(phone.device_id, mark)]
        self.assertEqual(states, [("connecting", None), ("ready", None), ("idle", None), ("connecting", None),
                                  ("failed", "android_media_key_mismatch")])
        self.assertEqual(phone.lines("replayed"),
                         [f"prelude {COMPUTER}", "ready", "closed", f"prelude {COMPUTER}", "replayed"])

    def test_5_garbage_after_the_handshake_ends_the_line(self):
        phone = self.phones[9121]
        mark = self.app.event_mark()
        # The line may be gone again before the view sees it: the view's answer is not waited for.
        self.view(phone.device_id, wait=False)
        self.app.wait_event("link:droid", since=mark, timeout=WAIT,
                            match=lambda p: p["deviceId"] == phone.device_id and p["state"] == "ready")
        idle = self.app.wait_event("link:droid", since=mark, timeout=WAIT,
                                   match=lambda p: p["deviceId"] == phone.device_id and p["state"] == "idle")
        self.assertEqual(idle["payload"], {"deviceId": phone.device_id, "state": "idle"})
        self.assertEqual(phone.lines("closed")[-3:], ["ready", "garbage sent", "closed"])
        self.assertIn(f"link droid: {phone.device_id} telefon hattı kapandı", self.app.log())


if __name__ == "__main__":
    unittest.main()
