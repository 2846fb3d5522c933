"""A program's page signs the user in through the application: its view asks the sign-in API of its
own vlprog origin with a user code, the application finds the request at the service, sees that the
user's grant covers it and approves it silently, and the page gets the granted scopes. The page then
lists the account's devices through the remote API of the same origin."""

import json
import time
import urllib.parse

from velorn_e2e.accounts import sign_in
from velorn_e2e.program_ui import ProgramUiCase

PROG = "acme.web"


class ProgramApis(ProgramUiCase):
    INSTANCE = "progapis"
    PAGE = "/login.html"

    @classmethod
    def started(cls):
        sign_in(cls.app, cls.service, 71, 7101, "Desk")
        cls.app.invoke("ext_session", {"token": cls.app.token, "api": cls.service.base_url, "userId": 71})
        cls.service.control("POST", "/__test/programs", {"store": {PROG: {"body": {"login": {"clientId": "cl-web"}}}}})
        cls.service.control("POST", "/__test/oauth/requests", [{
            "userCode": "BCDF-2345", "kind": "device", "client": {"clientId": "cl-web"},
            "scopes": [{"id": "openid"}, {"id": "profile"}], "grant": {"coversScopes": True}}])


    def test_the_page_is_signed_in_silently(self):
        self.assertEqual(self.app.invoke("program_open", {"id": PROG}), "embedded")
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        deadline = time.monotonic() + 30
        while not any(p.startswith("/login-result?") for p in self.requested()):
            self.assertLess(time.monotonic(), deadline, f"the page did not report back: {self.requested()}")
            time.sleep(0.05)
        line = next(p for p in self.requested() if p.startswith("/login-result?"))
        answer = json.loads(urllib.parse.unquote(line.split("?", 1)[1]))
        self.assertEqual(answer, {"status": "approved", "scopes": ["openid", "profile"]})
        record = self.service.control("GET", "/__test/oauth/requests/BCDF-2345")
        self.assertEqual(record["state"], "approved")
        self.assertEqual(record["approval"]["device"], "7101")
        while not any(p.startswith("/remote-result?") for p in self.requested()):
            self.assertLess(time.monotonic(), deadline, f"the page did not report back: {self.requested()}")
            time.sleep(0.05)
        line = next(p for p in self.requested() if p.startswith("/remote-result?"))
        devices = json.loads(urllib.parse.unquote(line.split("?", 1)[1]))
        self.assertEqual(devices, {"devices": [{"deviceId": 7101, "name": "Desk", "platform": "linux", "online": True,
                                                "remoteEnabled": False}], "thisDeviceId": 7101})
