"""The Secure Area between two computers of one account, as a person uses it: the second computer,
locked and without a key of its own, asks for access and shows its fingerprint (a request withdrawn
there or declined on the first leaves the service's document); the first, unlocked, sees the request, refuses a fingerprint typed one digit off, and gives access after the system's
question once the right one is typed; the second then opens with its own key after the person compared
the code both show. The recovery key read from a picture of its QR code (a picked file), and a picture
without one refused beside the field."""

from selenium.webdriver.remote.file_detector import UselessFileDetector

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.qr_picture import blank_png, qr_png
from velorn_e2e.share_pair import allow_viewer as approve_dialog
from velorn_e2e.testing import E2ECase

ACCOUNT = {"userId": 8351, "username": "deniz", "email": "deniz@example.test", "password": "pw"}
PASSWORD = "Uzun-Parola-42"
GRANT_TITLE = "Başka cihaza Güvenli Alan erişimi verilsin mi?"


class MainSecureDevices(E2ECase):
    recovery = None

    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", ACCOUNT)
        cls.a = Instance("secure-a", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.b = Instance("secure-b", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances += [cls.a, cls.b]
        cls.a.start()
        cls.b.start()
        cls.pa, cls.pb = Page(cls.a), Page(cls.b)
        for page in (cls.pa, cls.pb):
            sign_in_on_page(page, ACCOUNT["username"], ACCOUNT["password"], ACCOUNT["username"])

    def state(self, page: Page, want: str) -> None:
        page.wait("status", text=f"Güvenli Alan durumu: {want}", timeout=60)

    def keys_doc(self) -> dict:
        token = self.a.invoke("auth_token_get")["token"]
        return self.a.invoke("secure_api", {"token": token, "method": "GET", "path": "/secure-area/keys"})["body"]

    def set_up_on_a(self) -> None:
        pa = self.pa
        pa.go("Güvenli Alan")
        self.state(pa, "Kurulmadı")
        pa.type("textbox", "Güvenli Alan parolası", PASSWORD)
        pa.type("textbox", "Parola (yeniden)", PASSWORD)
        pa.click("button", "Devam")
        card = pa.wait("region", "Kurtarma anahtarınız", timeout=60)
        MainSecureDevices.recovery = pa.text(pa.find("status", "Kurtarma anahtarı", within=card))
        pa.click("checkbox", "Kurtarma anahtarını sakladım", within=card)
        pa.click("button", "Kurulumu bitir", within=card)
        self.state(pa, "Açık")

    def test_a_the_second_computer_gets_in_after_the_first_admits_it(self):
        pa, pb = self.pa, self.pb
        self.set_up_on_a()
        a_id = self.a.invoke("secure_info")["deviceId"]
        b_id = self.b.invoke("secure_info")["deviceId"]
        self.assertNotEqual(a_id, b_id)
        requests = pa.wait("region", "Erişim isteyen cihazlar")
        self.assertIn("Başka bir cihazınız Güvenli Alan'a erişim istediğinde burada görünür.", pa.text(requests))

        # B: locked, no key of its own yet; it asks and shows its fingerprint.
        pb.go("Güvenli Alan")
        self.state(pb, "Kilitli")
        self.assertEqual(pb.find_all("button", "Bu bilgisayarla aç"), [])
        ask = pb.wait("region", "Başka bir cihazınızdan erişim isteyin")
        pb.click("button", "Erişim iste", within=ask)
        fingerprint = pb.text(pb.wait("status", "Bu bilgisayarın anahtar parmak izi", within=ask, timeout=60))
        self.assertRegex(fingerprint, r"^\d{3} \d{3} \d{3} \d{3}$")
        self.assertEqual(fingerprint, self.b.invoke("secure_device_public_key")["fingerprint"])
        self.assertEqual(list(self.keys_doc()["requests"]), [str(b_id)])
        pb.screenshot("asked-for-access")
        # Withdrawn, the request leaves the service's document; declined on A, too; asked again, it is back.
        pb.click("button", "İsteği geri çek", within=ask)
        pb.wait("button", "Erişim iste", within=ask, timeout=60)
        self.assertNotIn("requests", self.keys_doc())
        pb.click("button", "Erişim iste", within=ask)
        pb.wait("status", "Bu bilgisayarın anahtar parmak izi", within=ask, timeout=60)
        pa.click("button", "Yenile", within=requests)
        name = f"{self.b.invoke('sync_config')['name']} (no. {b_id})"
        pa.click("button", f"{name} isteğini reddet", within=pa.wait("listitem", name, within=requests))
        pa.wait_gone("listitem", name, within=requests, timeout=60)
        self.assertNotIn("requests", self.keys_doc())
        pb.click("button", "Yeniden bak", within=ask)
        pb.click("button", "Erişim iste", within=ask)
        self.assertEqual(pb.text(pb.wait("status", "Bu bilgisayarın anahtar parmak izi", within=ask, timeout=60)), fingerprint)

        # A: the request, answered by the fingerprint typed there. One digit off is refused by the
        # system without a question; the right one, grouped by dashes, after the person approves.
        pa.click("button", "Yenile", within=requests)
        row = pa.wait("listitem", name, within=requests)
        field = f"{name} cihazında gösterilen parmak izi"
        wrong = fingerprint[:-1] + str((int(fingerprint[-1]) + 1) % 10)
        pa.type("textbox", field, wrong, within=row)
        pa.click("button", "Erişim ver", within=row)
        self.assertEqual(pa.text(pa.wait("alert", within=row, timeout=60)), "fingerprint_mismatch")
        pa.type("textbox", field, "12345", within=row)
        pa.click("button", "Erişim ver", within=row)
        self.assertEqual(pa.text(pa.wait("alert", within=row)), "Diğer cihazda gösterilen 12 haneli parmak izini yazın.")
        pa.screenshot("request-refused-fingerprint")
        pa.type("textbox", field, fingerprint.replace(" ", "-"), within=row)
        pa.click("button", "Erişim ver", within=row)
        approve_dialog(self.display, GRANT_TITLE)
        granted = pa.wait("group", f"{name} cihazına erişim verildi", within=requests, timeout=60)
        code = pa.text(pa.find("status", "Doğrulama kodu", within=granted))
        self.assertRegex(code, r"^\d{3} \d{3} \d{3} \d{3}$")
        pa.wait_gone("listitem", name, within=requests)
        doc = self.keys_doc()
        self.assertEqual(sorted(doc["devices"]), sorted([str(a_id), str(b_id)]))
        self.assertNotIn("requests", doc)
        pa.screenshot("access-given")
        pa.click("button", "Tamam", within=granted)

        # B: once it looked again, its own key opens it, after the codes were compared.
        pb.click("button", "Yeniden bak", within=ask)
        pb.click("button", "Bu bilgisayarla aç", timeout=60)
        verify = pb.wait("region", "Kodu karşılaştırın", timeout=60)
        self.assertEqual(pb.text(pb.find("status", "Kodu karşılaştırın", within=verify)), code)
        pb.screenshot("compare-code")
        pb.click("button", "Aynı", within=verify)
        self.state(pb, "Açık")
        self.assertTrue(self.b.invoke("secure_info")["unlocked"])
        pb.wait_gone("region", "Başka bir cihazınızdan erişim isteyin")
        # From now on B opens by itself, with no code to compare.
        pb.click("button", "Kilitle", within=pb.wait("region", "Güvenli Alan açık"))
        self.state(pb, "Kilitli")
        pb.click("button", "Bu bilgisayarla aç")
        self.state(pb, "Açık")

    def test_b_the_recovery_key_read_from_its_qr_picture(self):
        pb = self.pb
        self.assertIsNotNone(self.recovery, "the set-up case runs first")
        pb.go("Güvenli Alan")
        self.state(pb, "Açık")
        pb.click("button", "Kilitle", within=pb.wait("region", "Güvenli Alan açık"))
        self.state(pb, "Kilitli")
        pb.click("button", "Parolamı unuttum")
        form = pb.wait("form", "Kurtarma anahtarıyla aç")
        # The paths go to the driver as they are: it runs on this machine, nothing is copied over.
        self.b.driver.file_detector = UselessFileDetector()
        picker = form.find_element("css selector", "input[type=file]")
        self.assertEqual(pb.name(picker), "QR resminden oku")
        # A picture with no code: the system's word beside the field, nothing typed lost.
        pb.type("textbox", "Kurtarma anahtarı", "yarım", within=form)
        blank = self.b.root / "bos.png"
        blank.write_bytes(blank_png())
        picker.send_keys(str(blank))
        self.assertEqual(pb.text(pb.wait("alert", within=form, timeout=60)), "Görselde QR kod bulunamadı")
        self.assertEqual(pb.find("textbox", "Kurtarma anahtarı", within=form).get_property("value"), "yarım")
        # The key's own picture fills the field; the person then unlocks.
        picture = self.b.root / "kurtarma.png"
        picture.write_bytes(qr_png(self.recovery))
        picker.send_keys(str(picture))
        pb.wait("status", text="Kurtarma anahtarı resimden okundu", within=form, timeout=60)
        self.assertEqual(pb.find("textbox", "Kurtarma anahtarı", within=form).get_property("value"), self.recovery)
        pb.screenshot("recovery-from-qr")
        pb.click("button", "Kurtarma anahtarıyla aç", within=form)
        self.state(pb, "Açık")
