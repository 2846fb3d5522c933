"""Two instances signed in as two devices of one user, side by side on one machine."""

import os
import unittest
from pathlib import Path

from velorn_e2e import CommandError, Instance
from velorn_e2e.accounts import sign_in
from velorn_e2e.testing import E2ECase

USER = 41
DEVICES = (4101, 4102)


def open_paths(pid: int) -> list:
    found = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        pass
    return found


class TwoDevices(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.a = Instance("desk", service=cls.service, display=cls.display)
        cls.b = Instance("laptop", service=cls.service, display=cls.display)
        cls.instances += [cls.a, cls.b]
        cls.a.start()
        cls.b.start()
        sign_in(cls.a, cls.service, USER, DEVICES[0], "Desk")
        sign_in(cls.b, cls.service, USER, DEVICES[1], "Laptop")

    @classmethod
    def tearDownClass(cls):
        # One stops cleanly while the other runs on and still answers; then the other stops too.
        try:
            if cls.a.driver:
                cls.a.stop()
                if cls.b.invoke("sync_config")["deviceId"] != DEVICES[1]:
                    raise AssertionError("the second instance lost its device when the first stopped")
        finally:
            super().tearDownClass()

    def test_each_is_its_own_device(self):
        for inst, device in ((self.a, DEVICES[0]), (self.b, DEVICES[1])):
            with self.subTest(inst.name):
                self.assertEqual(inst.invoke("sync_config")["deviceId"], device)

    def test_each_lists_the_other(self):
        try:
            seen_by_a = self.a.invoke("link_devices", {"refresh": True})
        except CommandError as e:
            if e.error == "Command link_devices not found":
                self.skipTest("the device list command link_devices is not built yet")
            raise
        seen_by_b = self.b.invoke("link_devices", {"refresh": True})
        for inst, seen in ((self.a, seen_by_a), (self.b, seen_by_b)):
            self.assertEqual(sorted(seen), ["devices", "publish"])
            self.assertEqual(sorted(seen["publish"]), ["at", "error", "state"])
            # The members in their order, as the page reads them.
            keys = inst.script("return velorn.invoke('link_devices', {refresh: false})"
                               ".then((r) => [Object.keys(r), Object.keys(r.publish)]);")
            self.assertEqual(keys, [["devices", "publish"], ["state", "at", "error"]])
        self.assertIn(DEVICES[1], [d.get("deviceId") for d in seen_by_a["devices"]])
        self.assertIn(DEVICES[0], [d.get("deviceId") for d in seen_by_b["devices"]])

    def test_neither_touches_the_others_files(self):
        for inst, other in ((self.a, self.b), (self.a, self.b)[::-1]):
            with self.subTest(inst.name):
                self.assertIn(f"veri klasörü {inst.data_dir}", inst.log())
                # Its processes (velorn and its web processes) hold nothing open in the other's folders.
                for pid in inst.leftover_processes():
                    for path in open_paths(pid):
                        self.assertFalse(path.startswith(str(other.root)), f"{pid} holds {path}")
                # Nothing it wrote names the other's folders.
                for path in Path(inst.root).rglob("*"):
                    if path.is_file() and not path.is_symlink() and path.stat().st_size < 5_000_000:
                        self.assertNotIn(str(other.root).encode(), path.read_bytes(), str(path))


if __name__ == "__main__":
    unittest.main()
