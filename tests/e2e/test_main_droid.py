"""A phone of the user's in the main window's Devices area: the tests' scripted Android phone
(tests/link/droid/droid_phone.py) in the service's device list with its key and LAN address, as a phone
of the user's is. Once this computer wants the phone's sound, the companion dials it: the phone's row and
its page say the direct line is up, over the address it listens on; a phone whose key is not the one
listed gets no line, and its row says so with the companion's reason."""

import time
import unittest

from test_link_droid import PhonesCase
from velorn_e2e.page import Page

USER = 9801
COMPUTER = 980101
GOOD, WRONG = 980102, 980103
WAIT = 60


class MainDroid(PhonesCase):
    app_name = "main-droid"
    user = USER
    computer = COMPUTER
    phone_modes = {GOOD: "ok", WRONG: "wrong_key"}

    @classmethod
    def start_instances(cls):
        super().start_instances()
        cls.page = Page(cls.app)

    def test_the_phones_lines_show_on_their_rows_and_page(self):
        # The sound of both phones taken, as the person's choice of sources: the companion dials them.
        self.app.invoke("link_audio_set", {"cfg": {"listen": True, "mode": "mix", "sources": [
            {"deviceId": d, "enabled": True, "volume": 1.0} for d in self.phones]}})
        self.addCleanup(self.app.invoke, "link_audio_set", {"cfg": {"listen": False, "mode": "mix", "sources": []}})
        good = self.phones[GOOD]
        self.page.go("Aygıtlar")
        row = self.page.wait("link", f"Phone {GOOD} aygıtını aç", timeout=WAIT)
        self.page.wait_text(row, f"telefon hattı açık · 127.0.0.1:{good.port}", timeout=WAIT)
        bad = self.page.wait("link", f"Phone {WRONG} aygıtını aç")
        self.page.wait_text(bad, "telefon hattı kurulamadı:", timeout=WAIT)
        self.page.screenshot("phones")
        # The page of the phone whose line is up says so among its facts.
        self.page.click(row)
        self.page.wait("heading", f"Phone {GOOD}")
        facts = self.app.script("return document.querySelector('[data-testid=droid-line]')?.textContent ?? null;")
        deadline = time.monotonic() + WAIT
        while facts != f"telefon hattı açık · 127.0.0.1:{good.port}":
            self.assertLess(time.monotonic(), deadline, f"the page's phone line: {facts!r}")
            time.sleep(0.2)
            facts = self.app.script("return document.querySelector('[data-testid=droid-line]')?.textContent ?? null;")
        self.page.screenshot("phone-page")


if __name__ == "__main__":
    unittest.main()
