"""The main window's Assistant jobs area as a person uses it: a job the assistant sends to this device
(the harness plays the hub connection, handing the job on as the front end does) that asks for
consent shows what it will run and where, and goes once the person closes its dialog; a job this device
cannot run shows as failed with the system's reason; odd connection names show as text. Two reads of
one connection that come together are asked about once: allowed, both run. The assistant
is given a list of this device's connections: refused in the system's question first (nothing reaches
the service, what was typed stays), allowed the second time, then turned off without a question."""

import json
import time

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase
from velorn_e2e.errors import HarnessError
from velorn_e2e.x11 import ask_to_close, xdotool
from velorn_e2e.x11_windows import find_windows, wait_windows

ACCOUNT = {"userId": 8501, "username": "umut", "email": "umut@example.test", "password": "pw"}
DIALOG = "Asistan bu cihazda bir işlem yapmak istiyor"
ENABLE = "Asistan bu cihazı kullanabilsin mi\\?"  # as a pattern: the title ends in a question mark
READ = "Asistan bir bağlantıdan okumak istiyor"


class MainAssistant(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", ACCOUNT)
        cls.app = Instance("assistant", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        sign_in_on_page(cls.page, ACCOUNT["username"], ACCOUNT["password"], ACCOUNT["username"])

    def hub_job(self, job):
        """The assistant's job, handed on from the hub as the front end does."""
        self.assertIsNone(self.app.invoke("agent_run_job", {"job": job}))

    def test_a_job_waits_for_consent_and_a_refused_one_fails(self):
        self.page.go("Asistan işleri")
        main = self.page.wait("main")
        self.assertIn("Onay bekleyen iş yok.", self.page.text(main))
        self.assertIn("Henüz iş yok.", self.page.text(main))
        self.page.screenshot("empty")

        # A kind this device does not know fails at once, with the reason.
        self.hub_job({"jobId": "j-unknown", "kind": "format_disk", "connectionId": 1, "args": {}})
        row = self.page.wait("listitem", "İş: format_disk — Asistan: bağlantı'da iş yapıyor")
        self.page.wait_text(row, "Başarısız")
        self.assertIn("Bilinmeyen iş: format_disk", self.page.text(row))

        # A command that changes data waits for consent, showing what it will run and where.
        name = "Önbellek <b>canlı</b> \u202eters"
        self.service.control("POST", "/__test/device-agent/connections", {"7": {"host": "127.0.0.1", "port": 6390, "db": 2}})
        self.service.control("POST", "/__test/device-agent/names", {"7": name})
        self.service.control("POST", "/__test/device-agent/jobs", {"j-flush": {"connectionId": 7}})
        self.hub_job({"jobId": "j-flush", "kind": "redis_command", "connectionId": 7, "connectionName": "assistant's own name",
                      "args": {"command": "FLUSHALL"}})
        shown = "Önbellek <b>canlı</b> <U+202E>ters"
        pending = self.page.wait("listitem", f"Onay bekliyor: redis_command — {shown}", timeout=30)
        self.page.wait("region", "Onay bekleyen işler (1)")
        text = self.page.text(pending)
        self.assertIn("KomutFLUSHALL", text)
        self.assertIn("(127.0.0.1:6390)", text)
        self.assertIn("açılan sistem penceresinde", text)
        # The connection is named as the user saved it, never as the job calls it.
        self.assertNotIn("assistant's own name", text)
        self.assertEqual(self.app.script("return document.querySelectorAll('main b').length;"), 0)
        self.page.screenshot("waiting-for-consent")

        # Closing the dialog refuses the job: it leaves the waiting list and fails.
        self.assertEqual(ask_to_close(self.display, DIALOG), 1)
        self.page.wait("region", "Onay bekleyen işler (0)", timeout=30)
        flush = self.page.wait("listitem", f"İş: redis_command — Asistan: {shown}", exact=False)
        self.page.wait_text(flush, "Başarısız")
        # The newest job first.
        rows = self.page.find_all("listitem", within=self.page.find("list", "Asistan işleri listesi"))
        self.assertEqual([self.page.name(r).split(" — ")[0] for r in rows], ["İş: redis_command", "İş: format_disk"])
        self.page.wait("status", text="0 çalışıyor · 0 bitti · 2 başarısız")
        results = self.service.control("GET", "/__test/device-agent/results")
        self.assertEqual({r["jobId"]: r["body"]["status"] for r in results if r["jobId"] == "j-flush"}, {"j-flush": "error"})
        self.page.screenshot("refused")

    def test_reads_of_one_connection_are_asked_about_once(self):
        """Two reads of one connection come together: the person is asked once, allows reads for the
        session, and both run (nothing listens at the saved address, so both fail connecting, not
        refused); no second question is left on the screen."""
        self.service.control("POST", "/__test/device-agent/connections", {"9": {"host": "127.0.0.1", "port": 6391, "db": 0}})
        self.service.control("POST", "/__test/device-agent/names", {"9": "Okuma önbelleği"})
        self.service.control("POST", "/__test/device-agent/jobs", {"j-keys": {"connectionId": 9}, "j-get": {"connectionId": 9}})
        self.page.go("Asistan işleri")
        self.hub_job({"jobId": "j-keys", "kind": "redis_keys", "connectionId": 9, "args": {"pattern": "*"}})
        self.hub_job({"jobId": "j-get", "kind": "redis_get", "connectionId": 9, "args": {"key": "k"}})
        question = str(wait_windows(self.display, f"^{READ}$", visible=True)[0])
        self.page.screenshot("read-asked")
        # The question opens with the focus on its cancel button: Tab moves it to "Bu oturumda izin ver".
        xdotool(self.display, "windowfocus", "--sync", question, "key", "Tab", "Return")
        for kind in ("redis_keys", "redis_get"):
            row = self.page.wait("listitem", f"İş: {kind} — Asistan: Okuma önbelleği", exact=False, timeout=60)
            self.page.wait_text(row, "Başarısız", timeout=60)
            self.assertNotIn("okumaya izin vermedi", self.page.text(row))
        self.assertEqual(find_windows(self.display, f"^{READ}$"), [])
        self.page.screenshot("read-once")

    def enable_dialog(self, timeout: float = 30) -> str:
        """The system's question about widening what the assistant reaches, once it is on the screen."""
        return str(wait_windows(self.display, f"^{ENABLE}$", visible=True, timeout=timeout)[0])

    def test_the_assistant_is_given_this_devices_connections_and_turned_off(self):
        self.service.control("POST", "/__test/device-agent/lists", {"ssh": [{"id": 5, "name": "prod", "connectionData": {"host": "10.0.0.5"}}]})
        self.page.go("Asistan işleri")
        card = self.page.wait("region", "Asistan bu cihazda")
        device = self.app.invoke("sync_config")["deviceId"]
        self.page.click("radio", "Yalnız şu bağlantılar", within=card)
        self.page.type("textbox", "Bağlantı numaraları (virgülle)", "5, x7", within=card)
        # Saving waits for this computer's registration, which the sign-in started.
        save = self.page.wait("button", "Kaydet", within=card)
        deadline = time.monotonic() + 60
        while not save.is_enabled():
            self.assertLess(time.monotonic(), deadline, "this computer never became a registered device")
            time.sleep(0.2)
            save = self.page.wait("button", "Kaydet", within=card)
        self.page.click(save)
        self.page.wait("alert", text="“x7” bir bağlantı numarası değil", within=card)
        self.page.type("textbox", "Bağlantı numaraları (virgülle)", "5, 7", within=card)
        # Refused in the question: the page says nothing was sent and keeps what was typed.
        before = len(self.service.control("GET", "/__test/device-agent/puts"))
        self.page.click("button", "Kaydet", within=card)
        try:
            self.enable_dialog()
        except HarnessError:
            self.fail(f"no question on the screen; the page says: {self.page.text(card)}")
        self.page.wait_text(card, "Açılan sistem penceresinde izin verin")
        self.page.screenshot("device-asking")
        self.assertEqual(ask_to_close(self.display, ENABLE), 1)
        refused = self.page.wait("alert", text="cancelled", within=card, timeout=30)
        self.assertIn("hizmete hiçbir şey gönderilmedi", self.page.text(refused))
        self.assertEqual(self.page.find("textbox", "Bağlantı numaraları (virgülle)", within=card).get_attribute("value"), "5, 7")
        self.assertEqual(len(self.service.control("GET", "/__test/device-agent/puts")), before)
        # Allowed: the list goes to the service as it was chosen.
        self.page.click("button", "Kaydet", within=card)
        # The question opens with the focus on its cancel button: Tab moves it to "İzin ver".
        xdotool(self.display, "windowfocus", "--sync", self.enable_dialog(), "key", "Tab", "Return")
        self.page.wait("status", text="yalnız şu bağlantılara ulaşabilir: 5, 7.", within=card, timeout=30)
        puts = self.service.control("GET", "/__test/device-agent/puts")[before:]
        self.assertEqual([(p["deviceId"], json.loads(p["raw"])) for p in puts],
                         [(device, {"enabled": True, "allowAllConnections": False, "connectionIds": [5, 7]})])
        self.page.screenshot("device-list")
        # Turned off: narrowing asks nothing.
        self.page.click("radio", "Kapalı: asistan bu cihazı kullanmaz", within=card)
        self.page.click("button", "Kaydet", within=card)
        self.page.wait("status", text="Kaydedildi: asistan bu cihazı kullanmıyor.", within=card, timeout=30)
        last = self.service.control("GET", "/__test/device-agent/puts")[-1]
        self.assertEqual(json.loads(last["raw"]), {"enabled": False, "allowAllConnections": False, "connectionIds": []})
