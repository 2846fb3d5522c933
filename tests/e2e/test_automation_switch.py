"""Automation is off unless the command line asks for it."""

import shutil
import unittest

from velorn_e2e import HarnessError, Instance
from velorn_e2e.testing import E2ECase


class AutomationSwitch(E2ECase):
    def test_without_the_switch_no_session_attaches(self):
        inst = Instance("plain", service=self.service, display=self.display, automation=False)
        self.instances.append(inst)
        with self.assertRaises(HarnessError) as caught:
            inst.start(timeout=30)
        self.assertIn("Failed to match capabilities", str(caught.exception))
        self.assertIsNone(inst.driver)
        # The application did start, without automation, and refused the session.
        self.assertIn("app: başladı", inst.log())
        self.assertNotIn("otomasyon açık", inst.log())
        self.assertEqual(inst.leftover_processes(), [])
        self.forget(inst)

    def test_with_the_switch_only_the_applications_name_attaches(self):
        inst = Instance("other-name", service=self.service, display=self.display, browser_name="MiniBrowser")
        self.instances.append(inst)
        with self.assertRaises(HarnessError) as caught:
            inst.start(timeout=30)
        self.assertIn("Failed to match capabilities", str(caught.exception))
        self.assertIn("otomasyon açık", inst.log())
        self.forget(inst)

    def forget(self, inst):
        """A start that failed as this case meant it to: its folders, which a failed start keeps, go."""
        inst.cleanup()
        shutil.rmtree(inst.root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
