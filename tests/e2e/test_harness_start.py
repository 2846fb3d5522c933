"""The harness when a start cannot reach the application: the driver answers no session request whose
application ended before it, nor one whose inspector port another process took between the driver's
choice and the application's listen (the application could not open it, or the driver's connection
went to that process, which cut it as it let the port go); either waited out the request's whole
time-out, then said only that it timed out. Now an application that ended fails the
start at once with what it wrote, its folders kept, and a lost inspector port starts it again."""

import contextlib
import io
import os
import select
import shutil
import socket
import threading
import time

from velorn_e2e import HarnessError, Instance
from velorn_e2e.instance import APP_STARTED, BUNDLE_ID, START_FAILED
from velorn_e2e.testing import E2ECase

# Run by the driver as the application's launcher: the first start hands the test the inspector port
# the driver chose ("asked") and goes on once the test holds it ("held", a pipe); later starts go on
# at once.
_HAND_OVER = """#!/bin/sh
folder=$1
shift
if [ ! -e "$folder/asked" ]; then
  echo "${WEBKIT_INSPECTOR_SERVER##*:}" > "$folder/asked.new" && mv "$folder/asked.new" "$folder/asked"
  read _ < "$folder/held"
fi
exec "$@"
"""


def wait_for(done, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(0.02)


class HarnessStart(E2ECase):
    def test_a_start_whose_inspector_port_another_process_took_meanwhile_is_started_again(self):
        # Another process's socket on the port while the application starts, given up once it has (as
        # a short-lived server does), or listening when the driver connects, then gone before the
        # application listens: nobody holds the port by the time a request would have timed out.
        # The driver whose connection was cut either waits (the harness sees velorn listening unreached)
        # or answers the request with its failure at once, before velorn has started.
        for listens, said in ((False, ("velorn started but does not listen on the inspector port {} the driver chose",)),
                              (True, ("velorn listens on the inspector port {} the driver chose, but the driver's "
                                      "connection did not come to it",
                                      "the driver's connection to the inspector port failed before velorn had started"))):
            with self.subTest(listens=listens):
                self.start_with_the_inspector_port_taken(listens, said)

    def start_with_the_inspector_port_taken(self, listens: bool, expected: tuple):
        inst = Instance("port-lost", display=self.display).prepare()
        folder = inst.root / "hand-over"
        folder.mkdir()
        os.mkfifo(folder / "held")
        launcher = folder / "launch"
        launcher.write_text(_HAND_OVER)
        launcher.chmod(0o700)
        inst.launch_under = [str(launcher), str(folder)]
        held = {}

        def take_the_port():
            told = False
            try:
                wait_for(lambda: (folder / "asked").exists(), 60, "the launcher's hand-over")
                port = int((folder / "asked").read_text())
                sock = socket.socket()
                sock.bind(("127.0.0.1", port))
                held["port"] = port
                if listens:
                    # The driver's connection waits in the queue until the listener goes, which cuts it.
                    sock.listen(1)
                    ready, _, _ = select.select([sock], [], [], 60)
                    if not ready:
                        raise AssertionError("the driver did not connect")
                    sock.close()
                with open(folder / "held", "w") as pipe:
                    pipe.write("held\n")
                told = True
                if not listens:
                    wait_for(lambda: inst.log_file.exists() and APP_STARTED in inst.log_file.read_text(errors="replace"),
                             60, "the application's start")
                    sock.close()
            except BaseException as e:
                held["error"] = e
            finally:
                if not told:  # a launcher that waits goes on all the same: the start then fails saying why
                    try:
                        pipe = os.open(folder / "held", os.O_WRONLY | os.O_NONBLOCK)
                        os.write(pipe, b"not held\n")
                        os.close(pipe)
                    except OSError:
                        pass  # no launcher waits
        taker = threading.Thread(target=take_the_port, daemon=True)
        taker.start()
        said = io.StringIO()
        try:
            with contextlib.redirect_stderr(said):
                inst.start()
            taker.join(60)
            self.assertNotIn("error", held, held.get("error"))
            self.assertTrue(any(e.format(held["port"]) in said.getvalue() for e in expected), said.getvalue())
            self.assertIn("starting again", said.getvalue())
            self.assertEqual(inst.invoke("app_platform"), "linux-x86_64")
            self.assertTrue(inst.stop()["clean"])
        finally:
            inst.cleanup()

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
