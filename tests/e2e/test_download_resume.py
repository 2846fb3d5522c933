"""A download whose application is killed (SIGKILL) in the middle of the body resumes after a restart:
the next start of the same address to the same destination finds the partial file and its sidecar,
asks only for the rest (Range, If-Range with the stored tag) and puts the whole file in place. A
sign-out in the middle of a body ends the download as cancelled and keeps its partial file."""

import hashlib
import json
import random
import signal
import unittest

from velorn_e2e import Instance
from velorn_e2e import processes
from velorn_e2e.testing import E2ECase

TOKEN = "tok-download"
USER = 7301
SIZE = 3_000_000
HELD = 1_048_576


def server_bytes(size: int, seed: int) -> bytes:
    """The stand-in's file for this size and seed (tests/service/areas/transfer.py)."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(min(size - len(out), 1 << 20))
    return bytes(out)


class DownloadResume(E2ECase):
    def assert_sidecar(self, sidecar, url: str, stored: dict) -> None:
        """The sidecar names the address the part came from, the tag and date the service sent with it
        and the whole size, and nothing else."""
        record = json.loads(sidecar.read_text())
        self.assertEqual(list(record), ["urlSha256", "etag", "lastModified", "total"], record)
        self.assertEqual(record["urlSha256"], hashlib.sha256(url.encode()).hexdigest())
        self.assertEqual(record["etag"], stored["etag"])
        self.assertRegex(record["lastModified"], r"^Mon, 0[1-9] Jan 2024 00:00:00 GMT$")
        self.assertEqual(record["total"], SIZE)

    def held_file(self, name: str, seed: int) -> dict:
        """`name` at the stand-in for the token's user, SIZE bytes of `seed`, whose first answer stops after
        HELD bytes and stays open, as a slow network would; the stand-in's record of it."""
        self.service.add_users({"token": TOKEN, "userId": USER})
        stored = self.service.control("POST", "/__test/transfer/files", {"name": name, "size": SIZE, "seed": seed})
        self.service.control("POST", "/__test/transfer/cut", {"name": name, "after": HELD, "hold": True})
        return stored

    def start_held(self, inst, name: str, download_id: str) -> tuple:
        """`inst` started and downloading `name` into the Downloads folder of its home, once HELD bytes came:
        the folder, the destination, the command's arguments and the call."""
        inst.prepare()
        downloads = inst.folder("home") / "Downloads"
        downloads.mkdir()
        dest = downloads / name
        args = {"args": {"id": download_id, "url": f"{self.service.base_url}/storage/files/{name}",
                         "dest": str(dest), "headers": [["Authorization", f"Bearer {TOKEN}"]]}}
        inst.start()
        mark = inst.event_mark()
        key = inst.start_call("dl_start", args)
        inst.wait_event("download://progress", since=mark, match=lambda p: p["loaded"] >= HELD, timeout=60)
        return downloads, dest, args, key

    def test_a_download_killed_mid_body_resumes_after_a_restart(self):
        stored = self.held_file("big.bin", 5)
        inst = Instance("download", service=self.service, display=self.display)
        try:
            downloads, dest, args, _ = self.start_held(inst, "big.bin", "big")
            partial, sidecar = downloads / "big.bin.vldl", downloads / "big.bin.vldl.json"
            pid = inst.pid
            processes.kill(pid, signal.SIGKILL)
            self.assertTrue(processes.wait_gone(pid, 30))
            inst.stop(check=False)
            self.service.release_delays()
            self.assertEqual(partial.stat().st_size, HELD)
            self.assertEqual(partial.read_bytes(), server_bytes(SIZE, 5)[:HELD])
            self.assert_sidecar(sidecar, args["args"]["url"], stored)
            self.assertFalse(dest.exists())

            inst.start()
            done = inst.invoke("dl_start", args, timeout=60)
            self.assertTrue(done["ok"], done)
            self.assertEqual((done["loaded"], done["total"]), (SIZE, SIZE))
            self.assertEqual(dest.read_bytes(), server_bytes(SIZE, 5))
            self.assertFalse(partial.exists())
            self.assertFalse(sidecar.exists())
            asked = [r for r in self.service.requests() if r["path"] == "/storage/files/big.bin"]
            self.assertEqual(asked[-1]["headers"].get("range"), f"bytes={HELD}-")
            self.assertEqual(asked[-1]["headers"].get("if-range"), stored["etag"])
            inst.stop()
        finally:
            inst.cleanup()

    def test_a_sign_out_ends_a_running_download_and_keeps_its_part(self):
        stored = self.held_file("out.bin", 6)
        inst = Instance("download-signout", service=self.service, display=self.display)
        try:
            downloads, dest, args, key = self.start_held(inst, "out.bin", "out")
            inst.invoke("auth_token_clear")
            # A download the sign-out did not end would go on and finish once the service lets it.
            self.service.release_delays()
            done = inst.wait_call(key)
            self.assertTrue(done["ok"], done)
            self.assertTrue(done["value"]["canceled"], done)
            self.assertFalse(dest.exists())
            self.assertEqual((downloads / "out.bin.vldl").read_bytes(), server_bytes(SIZE, 6)[:HELD])
            self.assert_sidecar(downloads / "out.bin.vldl.json", args["args"]["url"], stored)
            inst.stop()
        finally:
            inst.cleanup()


if __name__ == "__main__":
    unittest.main()
