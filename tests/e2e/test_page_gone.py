"""The harness when the page's web process ends under a test: the WebDriver command waiting on that
page fails at once with the application's log line, and so does every later one, instead of each
waiting out the driver's time-out."""

import os
import signal
import threading
import unittest

from velorn_e2e import HarnessError, Instance
from velorn_e2e import processes
from velorn_e2e.testing import E2ECase


def web_processes(pid: int) -> list:
    return [p for p in processes.descendants(pid)
            if os.path.basename(processes.exe_of(p) or "") == "WebKitWebProcess"]


class PageGone(E2ECase):
    def test_a_crashed_page_fails_the_waiting_command_and_the_next_ones(self):
        inst = Instance("gone", service=self.service, display=self.display)
        try:
            inst.start()
            self.assertEqual(inst.invoke("app_platform"), "linux-x86_64")
            web = web_processes(inst.pid)
            self.assertTrue(web, "no web process under velorn")

            # A wait for an event that never comes, under way when the page goes.
            mark = inst.event_mark()
            outcome = {}

            def wait():
                try:
                    outcome["event"] = inst.wait_event("e2e:never", since=mark, timeout=120)
                except Exception as e:  # the outcome is checked below
                    outcome["error"] = e
            waiter = threading.Thread(target=wait)
            waiter.start()
            for pid in web:
                processes.kill(pid, signal.SIGABRT)
            waiter.join()

            self.assertIsInstance(outcome.get("error"), HarnessError, outcome)
            self.assertIn("the page's web process ended", str(outcome["error"]))
            self.assertIn("web süreci sona erdi", str(outcome["error"]))
            with self.assertRaises(HarnessError) as caught:
                inst.invoke("app_platform")
            self.assertIn("the page's web process ended", str(caught.exception))
            self.assertFalse(inst.stop(check=False)["clean"])
        finally:
            inst.cleanup()


if __name__ == "__main__":
    unittest.main()
