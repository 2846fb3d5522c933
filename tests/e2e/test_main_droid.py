"""A phone of the user's in the main window's Devices area: the tests' scripted Android phone
(tests/link/droid/droid_phone.py) in the service's device list with its key and LAN address, as a phone
of the user's is. Once this computer wants the phone's sound, the companion dials it: the phone's row and
its page say the direct line is up, over the address it listens on; a phone whose key is not the one
listed gets no line, and its row says so with the companion's reason."""

import base64
import time
import unittest

from test_link_droid import Phone, X25519PrivateKey
from velorn_e2e.accounts import sign_in
from velorn_e2e.instance import Instance
from velorn_e2e.link_pair import published_key
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

USER = 9801
COMPUTER = 980101
GOOD, WRONG = 980102, 980103
WAIT = 60


class MainDroid(E2ECase):
    @classmethod
    def start_instances(cls):
        if X25519PrivateKey is None:
            raise unittest.SkipTest("python3-cryptography is missing")
        cls.app = Instance("main-droid", service=cls.service, display=cls.display, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        sign_in(cls.app, cls.service, USER, COMPUTER, "Masaüstü")
        own_key = base64.b64decode(published_key(cls.service, COMPUTER))
        cls.phones = {GOOD: Phone(GOOD, "ok", own_key), WRONG: Phone(WRONG, "wrong_key", own_key)}
        cls.service.control("POST", "/__test/grants/devices", [
            {"deviceId": COMPUTER, "name": "Masaüstü", "platform": "linux", "isThis": True, "online": True,
             "publicKey": base64.b64encode(own_key).decode()}] + [p.entry() for p in cls.phones.values()])
        cls.page = Page(cls.app)

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            for phone in getattr(cls, "phones", {}).values():
                phone.stop()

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
