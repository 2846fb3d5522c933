"""The harness's start: the application's inspector port is held by the harness from its choice until
the application listens on it, so no other socket is given it meanwhile (a port chosen free and let
go before the application opened it was at times taken, by the application's own listeners among
others, and the session never came); a start that cannot reach the application fails at once saying
where the application got to, its folders kept."""

import errno
import os
import shutil
import socket
import threading
import time

from velorn_e2e import HarnessError, Instance
from velorn_e2e.instance import BUNDLE_ID, START_FAILED
from velorn_e2e.testing import E2ECase

# Run in velorn's place: hands the test the inspector port it was given ("asked") and goes on once the
# test has tried to take that port ("tried", a pipe).
_HAND_OVER = """#!/bin/sh
folder=$1
shift
echo "${WEBKIT_INSPECTOR_SERVER##*:}" > "$folder/asked.new" && mv "$folder/asked.new" "$folder/asked"
read _ < "$folder/tried"
exec "$@"
"""


def wait_for(done, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(0.02)


class HarnessStart(E2ECase):
    def test_the_inspector_port_is_held_until_the_application_listens_on_it(self):
        inst = Instance("port-held", display=self.display).prepare()
        folder = inst.root / "hand-over"
        folder.mkdir()
        os.mkfifo(folder / "tried")
        launcher = folder / "launch"
        launcher.write_text(_HAND_OVER)
        launcher.chmod(0o700)
        inst.launch_under = [str(launcher), str(folder)]
        tried = {}

        def take_the_port():
            try:
                wait_for(lambda: (folder / "asked").exists(), 60, "the launcher's hand-over")
                port = int((folder / "asked").read_text())
                tried["port"] = port
                with socket.socket() as sock:
                    try:
                        sock.bind(("127.0.0.1", port))
                        tried["bound"] = True
                    except OSError as e:
                        tried["errno"] = e.errno
            except BaseException as e:
                tried["error"] = e
            finally:
                # The launcher goes on whatever came of the try: the start then says how it went.
                try:
                    pipe = os.open(folder / "tried", os.O_WRONLY | os.O_NONBLOCK)
                    os.write(pipe, b"tried\n")
                    os.close(pipe)
                except OSError:
                    pass  # no launcher waits
        taker = threading.Thread(target=take_the_port, daemon=True)
        taker.start()
        try:
            inst.start()
            taker.join(60)
            self.assertNotIn("error", tried, tried.get("error"))
            self.assertEqual(tried.get("errno"), errno.EADDRINUSE,
                             f"another socket could take the inspector port {tried.get('port')} before velorn listened")
            self.assertEqual(inst.invoke("app_platform"), "linux-x86_64")
            self.assertTrue(inst.stop()["clean"])
        finally:
            inst.cleanup()

    def test_an_application_that_does_not_open_its_inspector_port_fails_the_start_saying_so(self):
        inst = Instance("deaf", display=self.display).prepare()
        # Started without the inspector's address, velorn starts but opens no inspector server.
        inst.launch_under = ["env", "-u", "WEBKIT_INSPECTOR_SERVER"]
        try:
            with self.assertRaises(HarnessError) as raised:
                inst.start(timeout=5)
            said = str(raised.exception)
            self.assertRegex(said, r"velorn did not listen on its inspector port \d+ within 5 s")
            self.assertRegex(said, r"velorn \(\d+\) still runs; main thread: ")
            self.assertIn("its log since the launch (", said)
            self.assertIn(f"(folders kept: {inst.root})", said)
            self.assertFalse(inst.alive())
            self.assertEqual(inst.leftover_processes(), [])
            self.assertTrue((inst.root / START_FAILED).exists(), "the failed start's folders were removed")
        finally:
            inst.cleanup()
            shutil.rmtree(inst.root, ignore_errors=True)

    def test_an_application_that_ends_before_its_session_fails_the_start_at_once_saying_so(self):
        inst = Instance("ends", display=self.display).prepare()
        # The single-instance lock cannot be opened: the application says so and ends at once.
        (inst.folder("runtime") / BUNDLE_ID / "instance.lock").mkdir(parents=True)
        try:
            with self.assertRaises(HarnessError) as raised:
                inst.start()
            said = str(raised.exception)
            self.assertIn("ended before a WebDriver session", said)
            self.assertIn("[velorn] tek örnek denetimi başarısız: open ", said)
            self.assertIn(f"(folders kept: {inst.root})", said)
            self.assertFalse(inst.alive())
            self.assertEqual(inst.leftover_processes(), [])
            inst.cleanup()
            self.assertTrue((inst.root / START_FAILED).exists(), "the failed start's folders were removed")
        finally:
            shutil.rmtree(inst.root, ignore_errors=True)
