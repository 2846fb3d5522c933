"""The main window's Assistant jobs area as a person uses it: a job the assistant sends to this device
(the harness plays the hub connection, handing the job on as the front end does) that asks for
consent shows what it will run and where, and goes once the person closes its dialog; a job this device
cannot run shows as failed with the system's reason; odd connection names show as text."""

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase
from velorn_e2e.x11 import ask_to_close

ACCOUNT = {"userId": 8501, "username": "umut", "email": "umut@example.test", "password": "pw"}
DIALOG = "Asistan bu cihazda bir işlem yapmak istiyor"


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
