"""The main window's Voice rooms area as a person uses it, against the stand-in's voice service and a
sound server of the test's own: connect with the server's address and keys, join a room, see the
microphone's level move and another member speak, read the round trip, leave and disconnect; a refused
sign-in, a join the service never confirms, a connect that is never answered (stopped waiting), the
device choice, and names and the service's error text from outside shown as text."""

import contextlib
import threading
import time

from selenium.webdriver.common.keys import Keys

from test_voice_rooms import SoundServer
from velorn_e2e import Instance
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

# Waits until an element's numeric attribute lies within [low, high]; its value.
_ATTR = """
const [el, name, low, high, done] = arguments;
const t = setInterval(() => {
  const v = Number(el.getAttribute(name));
  if (v >= low && v <= high) { clearInterval(t); done(v); }
}, 20);
"""

# Waits until an element's property reads `want`.
_PROP = """
const [el, name, want, done] = arguments;
const t = setInterval(() => {
  if (String(el[name]) === want) { clearInterval(t); done(true); }
}, 20);
"""

# Waits until the rows marked speaking in `region` are exactly the one named `name`.
_ONLY_SPEAKING = """
const [region, name, done] = arguments;
const t = setInterval(() => {
  const on = [...region.querySelectorAll("[data-speaking='1']")];
  if (on.length === 1 && on[0].textContent.includes(name)) { clearInterval(t); done(true); }
}, 50);
"""

# The colours along the middle line of a picture of an element, one every 4 pixels: the driver's PNG
# decoded by the page's own image decoder.
_MIDDLE_LINE = """
const [png, done] = arguments;
const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
createImageBitmap(new Blob([bytes], { type: "image/png" })).then((picture) => {
  const canvas = document.createElement("canvas");
  canvas.width = picture.width;
  canvas.height = picture.height;
  const g = canvas.getContext("2d");
  g.drawImage(picture, 0, 0);
  const line = g.getImageData(0, picture.height >> 1, picture.width, 1).data;
  const out = [];
  for (let x = 0; x < picture.width; x += 4) out.push([x / picture.width, Array.from(line.slice(x * 4, x * 4 + 3))]);
  done(out);
}, (e) => done(String(e)));
"""
TRACK = (0xE3, 0xE7, 0xED)

# The meter's scale: green up to 70 %, amber at 85 %, red at the top.
_METER_STOPS = ((0.0, (0x2E, 0x85, 0x40)), (0.70, (0x2E, 0x85, 0x40)), (0.85, (0xD4, 0xA0, 0x17)), (1.0, (0xC0, 0x39, 0x2B)))


def meter_colour(at: float) -> tuple:
    for (x0, c0), (x1, c1) in zip(_METER_STOPS, _METER_STOPS[1:]):
        if x0 <= at <= x1:
            f = 0.0 if x1 == x0 else (at - x0) / (x1 - x0)
            return tuple(round(a + (b - a) * f) for a, b in zip(c0, c1))
    raise ValueError(at)


def member_audio(user: bytes, samples: int = 480) -> str:
    return (bytes([5, 0, 1, len(user)]) + user + bytes([0x10]) * samples).hex()


class MainVoice(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.sound = SoundServer(440).start()
        cls.app = Instance("main-voice", service=cls.service, display=cls.display, keyring=True,
                           env={"PULSE_SERVER": cls.sound.server})
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if getattr(cls, "sound", None):
                cls.sound.stop()

    def setUp(self):
        self.page.go("Sesli odalar")
        self.server = self.page.wait("form", "Ses sunucusu")
        self.room = self.page.wait("form", "Oda")

    def tearDown(self):
        self.service.control("POST", "/__test/voice/script", {"auth": [], "join": [], "pong": True})
        server = self.page.wait("form", "Ses sunucusu")
        for button in self.page.find_all("button", "Bağlantıyı kes", within=server):
            self.page.click(button)
        self.page.wait_text("status", "Bağlı değil", within=server, timeout=20)

    def voice_port(self) -> int:
        return self.service.control("GET", "/__test/voice/info")["port"]

    def fill(self, port=None, secret="e2e-voice-secret", user="ann"):
        values = [("Sunucu", "127.0.0.1"), ("Bağlantı noktası", str(port or self.voice_port())), ("API anahtarı", "key"),
                  ("API gizli anahtarı", secret), ("Kullanıcı kimliği", user), ("Görünen ad", user.title())]
        for name, value in values:
            self.page.type("textbox", name, value, within=self.server)

    def join_lobby(self):
        self.page.type("textbox", "Oda adı", "lobby", within=self.room)
        self.page.click("button", "Katıl", within=self.room)
        self.page.wait_text("status", "Odadasınız: lobby · 1/16 kişi", within=self.room)

    def in_lobby(self, user: str):
        """Connects as `user`, typing and clicking as a person does, and joins the room "lobby"."""
        self.fill(user=user)
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)
        self.join_lobby()

    def attr(self, el, name, low, high, timeout=20):
        return self.page._async(_ATTR, el, name, low, high, timeout=timeout)

    @contextlib.contextmanager
    def talking(self, to_user: str, member: bytes):
        """A member talking to `to_user` in 10 ms datagrams, every 50 ms, while the block runs."""
        done = threading.Event()

        def talk():
            while not done.wait(0.05):
                self.service.control("POST", "/__test/voice/send", {"toUser": to_user, "hex": [member_audio(member)]})

        speaker = threading.Thread(target=talk, daemon=True)
        speaker.start()
        try:
            yield
        finally:
            done.set()
            speaker.join(timeout=10)

    def test_connect_join_hear_a_member_and_leave(self):
        # A user id of this test's own: the stand-in finds the member by it.
        self.fill(user="hearer")
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)

        # The tone on the test's microphone moves the meter (0.5 amplitude: about -9 dBFS).
        meter = self.page.wait("meter", "Mikrofon düzeyi")
        self.attr(meter, "aria-valuenow", 80, 100)
        # Its colours are the scale's, wherever the level stands: each lit point of the bar shows the
        # scale's colour at that point (green low down, amber and red only near the top).
        near = lambda a, b: all(abs(x - y) <= 24 for x, y in zip(a, b))
        deadline = time.monotonic() + 20
        while True:  # a picture taken while the bar is lit past its first tenth
            line = self.page._async(_MIDDLE_LINE, meter.screenshot_as_base64, timeout=20)
            edge = next((f for f, rgb in line if f > 0.02 and near(rgb, TRACK)), 1.0)
            if edge > 0.1:
                break
            self.assertLess(time.monotonic(), deadline, line)
        lit = [(f, rgb) for f, rgb in line if 0.02 < f < edge - 0.02]
        wrong = [(round(f, 2), rgb, meter_colour(f)) for f, rgb in lit if not near(rgb, meter_colour(f))]
        self.assertEqual(wrong, [])

        self.join_lobby()

        # Another member speaks: their row says so, then falls silent once their audio stops.
        hostile = "<b>ben</b>\u202edlrow"
        with self.talking("hearer", hostile.encode()):
            members = self.page.wait("region", "Odadakiler")
            row = self.page.wait("listitem", "<b>ben</b><U+202E>dlrow", within=members)
            self.attr(row, "data-speaking", 1, 1)
            self.assertIn("konuşuyor", self.app.script("return arguments[0].textContent;", row))
        self.page.find("button", "<b>ben</b><U+202E>dlrow adlı kişiyi sustur", within=row)
        # Markup in a name is text, and the right-to-left override shows as a code, not reordering the row.
        self.assertTrue(self.app.script("return arguments[0].querySelector('b') === null;", row))
        self.assertNotIn("\u202e", self.app.script("return arguments[0].textContent;", row))
        self.attr(row, "data-speaking", 0, 0, timeout=5)
        self.assertIn("sessiz", self.app.script("return arguments[0].textContent;", row))

        # The round trip is measured every five seconds.
        rtt = self.page.wait_text(self.page.wait("region", "Ses"), "Gidiş-dönüş süresi: ", timeout=15)
        self.assertRegex(rtt, r"Gidiş-dönüş süresi: \d+ ms")
        self.page.screenshot("in-room")

        self.page.click("button", "Odadan çık", within=self.room)
        self.page.wait_text("status", "Bir odada değilsiniz.", within=self.room)
        self.page.wait_gone("region", "Odadakiler")
        self.page.click("button", "Bağlantıyı kes", within=self.server)
        self.page.wait_text("status", "Bağlı değil", within=self.server)
        self.assertEqual(self.attr(meter, "aria-valuenow", 0, 0), 0)
        self.assertEqual(self.sound.captures(), 0)

    def test_a_server_that_stops_answering_is_not_shown_connected(self):
        # The service stops answering (here: its pings): the page stops saying connected with the
        # last round trip, and says connected again once the service answers.
        self.fill(user="unanswered")
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)
        sound = self.page.wait("region", "Ses")
        self.assertRegex(self.page.wait_text(sound, "Gidiş-dönüş süresi: ", timeout=15), r"Gidiş-dönüş süresi: \d+ ms")
        self.service.control("POST", "/__test/voice/script", {"pong": False})
        try:
            said = self.page.wait_text("status", "yanıt vermiyor", within=self.server, timeout=30)
            self.assertEqual(said, "127.0.0.1 yanıt vermiyor: 10 saniyeden uzun süredir sunucudan haber yok.")
            self.assertIn("Gidiş-dönüş süresi: yanıt yok", self.page.text(sound))
            self.assertNotRegex(self.page.text(sound), r"\d+ ms")
            self.page.find("button", "Bağlantıyı kes", within=self.server)
            self.page.screenshot("server-not-answering")
        finally:
            self.service.control("POST", "/__test/voice/script", {"pong": True})
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server, timeout=15)
        self.assertRegex(self.page.wait_text(sound, " ms"), r"Gidiş-dönüş süresi: \d+ ms")

    def test_a_members_volume_stays_as_set_in_the_next_room(self):
        # A member's volume holds for the whole connection: turned down in one room, their row shows it
        # turned down when they speak in the next one, as they are played.
        self.fill(user="listener")
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)
        for turn, room in enumerate(("lobby", "hall")):
            self.page.type("textbox", "Oda adı", room, within=self.room)
            self.page.click("button", "Katıl", within=self.room)
            self.page.wait_text("status", f"Odadasınız: {room} · 1/16 kişi", within=self.room)
            with self.talking("listener", b"cem"):
                row = self.page.wait("listitem", "cem", within=self.page.wait("region", "Odadakiler"))
            slider = self.page.find("slider", "cem için ses düzeyi", within=row)
            if turn == 0:
                self.assertEqual(slider.get_attribute("value"), "100")
                self.page.click(slider)
                self.page.keys(Keys.HOME)
                self.page._async(_PROP, slider, "value", "0", timeout=20)
                self.page.click("button", "Odadan çık", within=self.room)
                self.page.wait_gone("region", "Odadakiler")
            else:
                self.assertEqual(slider.get_attribute("value"), "0")
                self.assertEqual(slider.get_attribute("aria-valuetext"), "%0")

    def datagrams(self, since: int, kind: int, wait_ms: int) -> dict:
        return self.service.control("GET", f"/__test/voice/datagrams?since={since}&type={kind}&waitMs={wait_ms}")

    def test_a_page_loaded_anew_leaves_no_microphone_going_out(self):
        # The main window's page loads anew (the window reloads it after its web process ended): the new
        # page knows nothing of the call and shows no connection, so none goes on carrying the
        # microphone to the room where the person can neither see nor end it.
        self.in_lobby("reloaded")
        self.assertTrue(self.datagrams(0, 5, 10000)["datagrams"], "the microphone never went out")
        since = self.datagrams(0, 5, 0)["next"]

        self.app.driver.refresh()
        self.page.go("Sesli odalar")
        server = self.page.wait("form", "Ses sunucusu")
        self.assertEqual(self.page.text(self.page.find("status", within=server)), "Bağlı değil")
        left = self.datagrams(since, 4, 10000)["datagrams"]
        self.assertTrue(left, "the room was not left")
        deadline = time.monotonic() + 20
        while self.sound.captures():
            self.assertLess(time.monotonic(), deadline, "the microphone stayed open")
            time.sleep(0.05)
        self.assertEqual(self.datagrams(left[0]["seq"] + 1, 5, 1000)["datagrams"], [])

    def test_the_microphone_turned_off_stops_reaching_the_room(self):
        # Turned off, the microphone's meter reads nothing and none of it reaches the service; turned
        # on again it does.
        self.in_lobby("muter")
        sound = self.page.wait("region", "Ses")
        meter = self.page.wait("meter", "Mikrofon düzeyi", within=sound)
        self.attr(meter, "aria-valuenow", 80, 100)
        switch = self.page.find("checkbox", "Mikrofonu kapat", within=sound)
        self.page.click(switch)
        self.attr(meter, "aria-valuenow", 0, 0)
        # A frame on its way when the switch moved may still arrive; none after the next ping.
        since = self.datagrams(0, 11, 0)["next"]
        ping = self.datagrams(since, 11, 10000)["datagrams"]
        self.assertTrue(ping, "no ping came")
        self.assertEqual(self.datagrams(ping[0]["seq"] + 1, 5, 2000)["datagrams"], [])
        self.page.click(switch)
        self.attr(meter, "aria-valuenow", 80, 100)
        self.assertTrue(self.datagrams(ping[0]["seq"] + 1, 5, 10000)["datagrams"], "the microphone did not come back")

    def test_the_sound_switches_keep_the_focus_while_their_change_goes_through(self):
        # Each switch turned on and off with the Space bar: the focus stays on it while the change goes
        # to the room and after, so the next Tab goes on from there (a switch disabled meanwhile dropped
        # the focus to the top of the window).
        self.in_lobby("klavyeci")
        sound = self.page.wait("region", "Ses")
        for name in ("Mikrofonu kapat", "Odayı dinleme"):
            box = self.page.tab_to("checkbox", name, within=sound)
            for want in (True, False):
                self.page.keys(" ")
                self.page._async("""
                    const [box, want, done] = arguments;
                    const t = setInterval(() => { if (box.checked === want && !box.hasAttribute("aria-busy")) { clearInterval(t); done(true); } }, 20);
                """, box, want, timeout=15)
                self.assertTrue(self.app.script("return document.activeElement === arguments[0];", box),
                                f"{name}: the focus went to {self.page.name(self.page.focused())!r}")

    def test_a_flood_of_new_members_leaves_the_page_answering_and_right(self):
        # The service sends audio for ever new member ids in bursts while ben talks: the page still
        # answers a click at once, hears no more speaking news than the windows allow, and once the
        # flood stops shows ben alone speaking.
        self.in_lobby("flooded")
        sound = self.page.wait("region", "Ses")
        switch = self.page.find("checkbox", "Mikrofonu kapat", within=sound)

        stop = threading.Event()
        sent = []

        def flood():
            n = 0
            while not stop.is_set():
                burst = [member_audio(f"f{n + k}".encode(), 160) for k in range(40)]
                n += len(burst)
                self.service.control("POST", "/__test/voice/send", {"toUser": "flooded", "hex": burst})
                sent.append(n)
                stop.wait(0.02)

        mark = self.app.event_mark()
        began = time.monotonic()
        with self.talking("flooded", b"ben"):
            flooder = threading.Thread(target=flood, daemon=True)
            flooder.start()
            try:
                members = self.page.wait("region", "Odadakiler")
                self.page.wait("listitem", "ben", within=members)
                while not sent or sent[-1] < 2000:
                    self.assertTrue(flooder.is_alive())
                    time.sleep(0.05)
                # a click in the flood is answered, both ways
                for want in ("true", "false"):
                    self.page.click(switch)
                    self.page._async(_PROP, switch, "checked", want, timeout=5)
            finally:
                stop.set()
                flooder.join(timeout=10)
            # once the flood stops, ben alone is shown speaking (each member's last news arrives)
            self.page._async(_ONLY_SPEAKING, members, "ben", timeout=30)
        took = time.monotonic() - began
        speaking = [e for e in self.app.events()[mark:] if e["name"] == "voice:speaking"]
        # at most 10 in a quarter second, and a second holds at most five such windows
        self.assertLessEqual(len(speaking), 50 * (int(took) + 1), f"{len(speaking)} in {took:.1f} s")
        self.assertIn({"user_id": "ben", "speaking": True}, [e["payload"] for e in speaking])
        self.page.screenshot("after-a-flood")

    def test_the_whole_road_by_keyboard(self):
        self.page.tab_to("textbox", "Sunucu", within=self.server)
        port = str(self.voice_port())
        for text in ["127.0.0.1", port, "key", "e2e-voice-secret", "kim", "Kim"]:
            self.page.keys(text, Keys.TAB)
        self.page.keys(Keys.ENTER)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)
        self.page.tab_to("textbox", "Oda adı", within=self.room)
        self.page.keys("klavye", Keys.ENTER)
        self.page.wait_text("status", "Odadasınız: klavye · 1/16 kişi", within=self.room)
        leave = self.page.tab_to("button", "Odadan çık", within=self.room)
        self.assertNotEqual(self.app.script("return getComputedStyle(arguments[0]).outlineStyle;", leave), "none")
        self.page.keys(Keys.ENTER)
        self.page.wait_text("status", "Bir odada değilsiniz.", within=self.room)

    def test_what_was_typed_is_checked_and_kept(self):
        self.fill(port="70000")
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("alert", "Bağlantı noktası 1 ile 65535 arasında bir sayıdır.", within=self.server)
        field = self.page.find("textbox", "Bağlantı noktası", within=self.server)
        self.assertEqual(field.get_attribute("value"), "70000")
        self.assertEqual(field.get_attribute("aria-invalid"), "true")
        # Joining waits for a connection and says so.
        join = self.page.find("button", "Katıl", within=self.room)
        self.assertFalse(join.is_enabled())
        self.page.wait_text(self.room, "Önce ses sunucusuna bağlanın.")

    def test_a_refused_sign_in_and_an_unanswered_join_show_the_systems_text(self):
        self.service.control("POST", "/__test/voice/script", {"auth": [[{"status": 2}]]})
        self.fill(secret="wrong")
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("alert", "Geçersiz API secret", within=self.server)
        self.assertEqual(self.page.find("textbox", "API gizli anahtarı", within=self.server).get_attribute("value"), "wrong")

        self.service.control("POST", "/__test/voice/script", {"join": [[]]})
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)
        self.page.type("textbox", "Oda adı", "sessiz", within=self.room)
        self.page.click("button", "Katıl", within=self.room)
        self.page.wait("button", "Katılıyor…", within=self.room)
        self.page.wait_text("alert", "Odaya katılınamadı (şifre yanlış olabilir)", within=self.room, timeout=15)
        self.page.wait_text("status", "Bir odada değilsiniz.", within=self.room)
        self.page.screenshot("join-failed")

    def test_the_services_error_text_is_shown_as_text(self):
        # Markup, an override and a byte that is no UTF-8 in the service's complaint: the person reads
        # them as characters, and nothing of them becomes part of the page.
        self.fill(user="warned")
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)
        said = b"<img src=x alt=k\xc3\xb6t\xc3\xbc><b>dur</b>\xe2\x80\xaeabc\xff"
        self.service.control("POST", "/__test/voice/send", {"toUser": "warned", "hex": (bytes([255]) + said).hex()})
        alert = self.page.wait_text("alert", "Sunucu: ", within=self.server)
        self.assertEqual(alert, "Sunucu: <img src=x alt=kötü><b>dur</b><U+202E>abc\ufffd")
        self.assertTrue(self.app.script("return arguments[0].querySelector('img, b') === null;", self.server))

    def test_a_connect_nobody_answers_can_be_stopped_waiting_for(self):
        self.service.control("POST", "/__test/voice/script", {"auth": [[], [], []]})
        self.fill()
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait("button", "Bağlanıyor…", within=self.server)
        self.page.click("button", "Beklemeyi bırak", within=self.server)
        self.page.wait_text("alert", "Beklemeyi bıraktınız", within=self.server)
        self.assertEqual(self.page.text(self.page.find("status", within=self.server)), "Bağlı değil")
        # Trying again: the new connect runs once the unanswered one has given up, and the service
        # (with no silent answers left) takes it.
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server, timeout=20)

    def test_the_devices_are_listed_and_chosen(self):
        devices = self.page.wait("region", "Ses aygıtları")
        mic = self.page.wait("group", "Mikrofon", within=devices)
        self.page.wait("radio", "Sistemin varsayılanı (voice_mic)", within=mic)
        self.page.click("radio", "voice_mic", within=mic)
        self.page.click("button", "Aygıtları kullan", within=devices)
        self.page.wait_text("status", "Seçim bir sonraki bağlantıda kullanılacak.", within=devices)
        self.fill()
        self.page.click("button", "Bağlan", within=self.server)
        self.page.wait_text("status", "Bağlı · 127.0.0.1", within=self.server)
        self.page.click("button", "Aygıtları kullan", within=devices)
        self.page.wait_text("status", "Aygıtlar kullanılıyor.", within=devices)
        self.assertEqual(self.sound.captures(), 1)
        self.page.screenshot("devices")
        self.assertEqual(self.page.overflows(), [])
