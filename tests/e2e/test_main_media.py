"""A device's screens, sound, microphone and scenes in the main window, as a person uses them between
two instances of one account, each on a sound server of its own.

B serves a screen of two RandR monitors, each painted a known colour; A opens Devices, B's page,
connects, and on B's tabs: views B's screen (the viewer's pixels carry B's colours) and stops; turns
listening on (the state shows the sound live and A's output plays B's tone) and off; sends its
microphone to B (B's default input carries A's tone) and stops; lists the scenes that show B and
runs one (a scene window on A shows B's picture), then closes the scenes. The microphone road is
done with the keyboard only. B's name holds markup and right-to-left text, shown as text."""

import shutil
import tempfile
import time
import unittest
from pathlib import Path

from selenium.webdriver.common.keys import Keys

from test_link_audio import SoundServer, hears_tone, silent, tone_wav
from velorn_e2e.accounts import sign_in
from velorn_e2e.errors import Unavailable
from velorn_e2e.hub import ServiceHub
from velorn_e2e.instance import Instance
from velorn_e2e.link_pair import grant_before_start, published_key
from velorn_e2e.page import Page
from velorn_e2e.screens import MonitorDisplay
from velorn_e2e.sound import Recording, tone_windows
from velorn_e2e.testing import RelayedPairCase

def default_input_hears(server: SoundServer, hz: float) -> bool:
    """Whether a second of the server's default input carries the tone, clean in most of its windows."""
    rec = Recording(server, "@DEFAULT_SOURCE@")
    try:
        if not rec.wait(1.5, 10):
            return False
    finally:
        rec.stop()
    windows = tone_windows(rec.samples(0.5, 1.5), hz)
    return bool(windows) and sum(w.clean for w in windows) >= 0.8 * len(windows)


USER = 9601
A, B = 960101, 960102
B_NAME = "<i>Stüdyo</i> استوديو"
WAIT = 60
MONITORS = [("left", 0, 0, 640, 480), ("right", 640, 0, 640, 480)]
COLOURS = {"left": (0x20, 0x60, 0xC0), "right": (0xC0, 0x20, 0x20)}
TOLERANCE = 28   # per channel: limited-range YUV there and back
TONE = 600.0     # A's microphone


def entry_label(inst, device: int, remote_id: str) -> str:
    """How the scene editor names one of the device's monitors: its name in the device's map, else its id."""
    entries = inst.invoke("link_screen_map_get", {"deviceId": device})["map"]["entries"]
    e = next(x for x in entries if x["remoteMonitorId"] == remote_id)
    size = f" ({e['w']}×{e['h']})" if e["w"] and e["h"] else ""
    return f"{e['name'] or remote_id}{size}"


def close_to(rgb, want) -> bool:
    return rgb is not None and all(abs(a - b) <= TOLERANCE for a, b in zip(rgb, want))


class MediaPair(RelayedPairCase):
    """A and B, each on a sound server of its own, B serving a screen of two painted monitors."""

    user = USER
    devices = (A, B)
    names = ("media-a", "media-b")
    device_names = ("Masaüstü", B_NAME)
    keyring = True
    granted = ("screen", "input", "audio", "mic")
    # The user's account at the stand-in, with sync bound to it on both instances (None: neither).
    account = None

    @classmethod
    def start_instances(cls):
        try:
            MonitorDisplay.check()
        except Unavailable as e:
            raise unittest.SkipTest(str(e))
        for tool in ("paplay", "parec", "pactl"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"no {tool}")
        # Each instance on a sound server of its own; B on a screen of its own to serve.
        cls.sound_a = SoundServer("media-a").start()
        cls.sound_b = SoundServer("media-b").start()
        cls.sound_a.pactl("load-module", "module-sine-source", "source_name=mic_a", f"frequency={int(TONE)}")
        cls.sound_a.pactl("set-default-source", "mic_a")
        cls.screen = MonitorDisplay(1280, 480, MONITORS)
        cls.screen.start()
        env = {"VELORN_RTC_NETWORKS": "loopback"}
        cls.a = Instance(cls.names[0], service=cls.service, page_service=True, display=cls.display, keyring=True,
                         env={**env, **cls.sound_a.env()})
        cls.b = Instance(cls.names[1], service=cls.service, page_service=True, display=cls.screen, keyring=True,
                         env={**env, **cls.sound_b.env()})
        cls.instances += [cls.a, cls.b]
        username = cls.account["username"] if cls.account else None
        if cls.account:
            cls.service.control("POST", "/__test/accounts", cls.account)
        cls.a.start()
        sign_in(cls.a, cls.service, cls.user, A, cls.device_names[0], username=username)
        grant_before_start(cls.b, cls.service, B, A, cls.names[0], published_key(cls.service, A),
                           list(cls.granted))
        cls.b.start()
        sign_in(cls.b, cls.service, cls.user, B, B_NAME, username=username)
        cls.hub = ServiceHub(cls.service, {A: cls.a, B: cls.b}).start()
        published_key(cls.service, B, WAIT)
        # Painted after B's window is up, so they are on top of it.
        for name, x, y, w, h in MONITORS:
            r, g, b = COLOURS[name]
            cls.screen.paint(x, y, w, h, f"0x{r:02x}{g:02x}{b:02x}")
        # B's tone plays on B's server all along: what A hears while it listens.
        cls.tone_dir = Path(tempfile.mkdtemp(prefix="velorn-e2e-tone-"))
        tone_wav(cls.tone_dir / "tone.wav", seconds=600)
        cls.player = cls.sound_b.popen("paplay", str(cls.tone_dir / "tone.wav"))
        # B's monitors as it lists them -> the colour painted on each.
        cls.remote = {m["id"]: name for m, (name, *_) in zip(cls.b.invoke("link_scenes_get")["local"], MONITORS)}
        cls.page = Page(cls.a)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if getattr(cls, "player", None):
                cls.player.kill()
                cls.player.wait()
            for s in ("sound_a", "sound_b", "screen"):
                if hasattr(cls, s):
                    getattr(cls, s).stop()
            if hasattr(cls, "tone_dir"):
                shutil.rmtree(cls.tone_dir, ignore_errors=True)

    # --- reaching B's page as a person does -------------------------------------------------------

    def open_b(self):
        """Devices, B's row, and a connection to B from its page."""
        self.page.go("Aygıtlar")
        self.page.click("link", f"{B_NAME} aygıtını aç", timeout=WAIT)
        self.page.wait("heading", B_NAME, within=self.page.wait("main"))
        link = self.page.wait("img", "ile bağlantı:", exact=False, timeout=WAIT)
        if "ile bağlantı: Bağlı" not in self.page.name(link):  # an earlier road may have left it up
            self.page.click("button", f"{B_NAME} aygıtına bağlan", timeout=WAIT)
        self.page.wait("img", "ile bağlantı: Bağlı", exact=False, timeout=WAIT)

    def tab(self, name: str):
        self.page.click("tab", name)
        return self.page.wait("tabpanel")

    def viewer_pixels(self) -> dict:
        """Each monitor the viewer draws -> the colour of its picture near the top-left corner (None
        before its first picture)."""
        return self.a.script("""
            const out = {};
            for (const el of document.querySelectorAll(".media-view [data-monitor]")) {
              const c = el.querySelector("canvas.view-picture");
              let rgb = null;
              if (c && c.width && c.dataset.picture) {
                const s = c.width / Number(c.dataset.picture.split("x")[0]);
                rgb = Array.from(c.getContext("2d").getImageData(Math.floor(20 * s), Math.floor(20 * s), 1, 1).data.slice(0, 3));
              }
              out[el.dataset.monitor] = rgb;
            }
            return out;
        """)

    def statuses(self, panel) -> list:
        return [self.page.text(el) for el in self.page.find_all("status", within=panel)]

    def until(self, what, probe, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() > deadline:
                page = self.a.script("""return {view: Array.from(document.querySelectorAll(".media-view, .media-view *"),
                    (e) => e.tagName + JSON.stringify(Object.assign({}, e.dataset))).slice(0, 20),
                    decode: document.body.dataset.viewDecodeError || null, at: location.hash,
                    heading: (document.querySelector("main h1") || {}).textContent || null};""")
                # The LAN road's retries say nothing here and would push what does out of the message.
                log = "\n".join(line for line in self.a.log().splitlines() if "mdns yok" not in line)
                self.fail(f"not within {timeout} s: {what}; page: {page}; A: {log[-4000:]}")
            time.sleep(0.2)

    def view_b_in_colours(self):
        """Views B's screen from its page and waits until each monitor is drawn in its own colour."""
        self.open_b()
        panel = self.tab("Ekranlar")
        self.page.click("button", "Ekranı görüntüle", within=panel, timeout=WAIT)
        self.page.wait("img", f"{B_NAME} ekranının resmi", within=panel, timeout=WAIT)
        pixels = self.until("the viewer shows B's monitors in their colours", lambda: (
            lambda p: p if p and all(close_to(rgb, COLOURS[self.remote.get(m, "left")]) and m in self.remote
                                     for m, rgb in p.items()) else None)(self.viewer_pixels()))
        return panel, pixels


class MainMedia(MediaPair):
    # --- the roads --------------------------------------------------------------------------------

    def test_the_screen_is_viewed_with_its_colours_and_stopped(self):
        self.open_b()
        panel = self.tab("Ekranlar")
        self.page.wait("heading", f"{B_NAME} ekranları", within=panel)
        self.assertEqual(self.a.script("return document.querySelectorAll('main i').length;"), 0)
        self.page.click("button", "Ekranı görüntüle", within=panel)
        picture = self.page.wait("img", f"{B_NAME} ekranının resmi", within=panel, timeout=WAIT)
        pixels = self.until("the viewer shows B's monitors in their colours", lambda: (
            lambda p: p if p and all(rgb is not None for rgb in p.values()) else None)(self.viewer_pixels()))
        # Each monitor drawn in its own colour, none in another's.
        self.assertTrue(set(pixels) <= set(self.remote), (pixels, self.remote))
        for monitor, rgb in pixels.items():
            self.assertTrue(close_to(rgb, COLOURS[self.remote[monitor]]), (monitor, rgb))
        # The picture is in sight whole, below the page's top bar, at the window's size.
        top, bottom, height, bar = self.a.script("""
            const r = arguments[0].getBoundingClientRect();
            return [r.top, r.bottom, innerHeight, document.querySelector("main").getBoundingClientRect().top];""", picture)
        self.assertGreaterEqual(top, bar)
        self.assertLessEqual(bottom, height)
        self.assertGreater(bottom - top, 200)
        self.assertEqual(self.page.overflows(), [])
        self.page.screenshot("screens-viewing")
        mark = self.a.event_mark()
        self.page.click("button", "Görüntülemeyi durdur", within=panel)
        self.page.wait("button", "Ekranı görüntüle", within=panel)
        self.page.wait_gone("img", f"{B_NAME} ekranının resmi", within=panel)
        self.a.wait_event("link:view", since=mark, timeout=WAIT,
                          match=lambda p: p.get("deviceId") == B and p.get("kind") == "stopped")
        self.assertEqual(self.a.script("return document.querySelectorAll('.media-view canvas').length;"), 0)
        self.page.screenshot("screens-stopped")

    def test_sound_from_the_device_on_and_off_with_its_state(self):
        self.open_b()
        panel = self.tab("Ses ve mikrofon")
        listen = self.page.wait("checkbox", "Bağlı aygıtların sesini dinle", within=panel, timeout=WAIT)
        self.page.wait_text("status", "Bu aygıttan ses alınmıyor.", within=panel)
        self.page.click(listen)
        self.page.wait_text("status", "Durum: açık", within=panel, timeout=WAIT)
        self.assertTrue(self.a.script("return arguments[0].checked;", listen))
        self.until("A plays B's tone", lambda: hears_tone(self.sound_a, "velorn_out"))
        self.page.screenshot("sound-listening")
        self.page.click(listen)
        self.until("listening off in the page", lambda: not self.a.script("return arguments[0].checked;", listen))
        self.until("the state leaves live", lambda: not any("Durum: açık" in t for t in self.statuses(panel)))
        self.until("A's output falls silent", lambda: silent(self.sound_a, "velorn_out") == "")
        self.page.screenshot("sound-off")

    def test_the_microphone_goes_to_the_device_and_stops_by_keyboard_alone(self):
        self.open_b()
        before = self.sound_b.pactl("get-default-source")
        # Tab to the device's tabs (the chosen one is their stop), Home and arrows to the sound tab,
        # Tab into the panel.
        chosen = self.a.script("return document.querySelector('[role=tab][aria-selected=true]').textContent;")
        self.page.tab_to("tab", chosen)
        self.page.keys(Keys.HOME, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        first = self.page.wait("tab", "Yetenekler")
        self.page.wait("tab", "Ses ve mikrofon")
        self.assertEqual(self.page.name(self.page.focused()), "Ses ve mikrofon")
        self.assertEqual(self.a.script("return arguments[0].getAttribute('aria-selected');", first), "false")
        panel = self.page.wait("tabpanel")
        send = self.page.tab_to("checkbox", "Mikrofonumu bu aygıta gönder", within=panel)
        # The focus is visible where it stands.
        ring = self.a.script("const s = getComputedStyle(arguments[0]); return [s.outlineStyle, s.outlineWidth];", send)
        self.assertNotEqual(ring[0], "none", ring)
        self.page.keys(Keys.SPACE)
        self.page.wait_text("status", "Mikrofon: açık", within=panel, timeout=WAIT)
        self.until("B's default input is A's microphone", lambda: self.sound_b.pactl("get-default-source") != before)
        self.until("B's default input carries A's tone", lambda: default_input_hears(self.sound_b, TONE))
        self.page.screenshot("microphone-sending")
        self.assertTrue(self.a.script("return document.activeElement === arguments[0];", send))
        self.page.keys(Keys.SPACE)
        self.until("the microphone off in the page", lambda: not self.a.script("return arguments[0].checked;", send))
        self.until("B's default input is its own again", lambda: self.sound_b.pactl("get-default-source") == before)
        self.until("the state leaves live", lambda: not any("Mikrofon: açık" in t for t in self.statuses(panel)))

    def test_scenes_showing_the_device_are_listed_and_one_runs(self):
        local = [m["id"] for m in self.a.invoke("link_scenes_get")["local"]]
        remote = list(self.remote)
        self.assertTrue(local and len(remote) == 2, (local, remote))
        # The scenes as the KVM layout saved them: one showing B's right monitor, one showing nothing of B.
        self.a.invoke("link_scenes_set", {"config": {"scenes": [
            {"id": 1, "name": "Home", "hotkey": "Ctrl+Alt+Shift+1", "screens": []},
            {"id": 2, "name": "<b>Masa</b> مكتب", "hotkey": "Ctrl+Alt+Shift+2",
             "screens": [{"localMonitorId": local[0], "deviceId": B, "remoteMonitorId": remote[1]}]},
        ], "audio": False, "mic": False, "prewarm": False}})
        self.addCleanup(self.a.invoke, "link_scene_apply", {"id": 1})
        self.open_b()
        panel = self.tab("Sahneler")
        listed = self.page.wait("list", f"{B_NAME} gösteren sahneler", within=panel, timeout=WAIT)
        rows = self.page.find_all("listitem", within=listed)
        self.assertEqual([self.page.name(r) for r in rows], ["<b>Masa</b> مكتب"])
        self.assertIn("1 ekran · kısayol Ctrl+Alt+Shift+2", self.page.text(rows[0]))
        self.assertEqual(self.a.script("return document.querySelectorAll('main b').length;"), 0)
        self.page.screenshot("scenes-listed")
        self.page.click("button", "<b>Masa</b> مكتب sahnesini çalıştır", within=panel)
        self.page.wait_text(rows[0], "çalışıyor", timeout=WAIT)
        colour = COLOURS[self.remote[remote[1]]]
        self.until("a scene window shows B's right monitor", lambda: any(
            close_to(w["rgb"], colour) for w in self.scene_windows()))
        self.page.screenshot("scenes-running")
        self.page.click("button", "Sahneleri kapat", within=panel)
        self.page.wait_gone("button", "Sahneleri kapat", within=panel, timeout=WAIT)
        self.assertNotIn("çalışıyor", self.page.text(rows[0]))
        self.until("no scene window is shown", lambda: not any(
            w["visible"] == "visible" for w in self.scene_windows()))

    def test_the_monitor_map_leaves_a_monitor_out_and_the_open_view_follows(self):
        self.open_b()
        panel = self.tab("Ekranlar")
        self.page.click("button", "Ekranı görüntüle", within=panel)
        self.until("the viewer shows both of B's monitors", lambda: (
            lambda p: len(p) == 2 and all(rgb is not None for rgb in p.values()))(self.viewer_pixels()))
        # The monitors B reported during the view fill the map, one row each.
        rows = self.page.wait("list", f"{B_NAME} monitörleri", within=panel, timeout=WAIT)
        self.until("both monitors in the map", lambda: len(self.page.find_all("listitem", within=rows)) == 2)
        entries = self.a.invoke("link_screen_map_get", {"deviceId": B})["map"]["entries"]
        right = next(e for e in entries if self.remote.get(e["remoteMonitorId"]) == "right")
        left = next(e for e in entries if self.remote.get(e["remoteMonitorId"]) == "left")
        self.addCleanup(self.a.invoke, "link_screen_map_set", {"deviceId": B, "map": {"entries": [
            {"remoteMonitorId": e["remoteMonitorId"], "mode": "show"} for e in entries], "active": None}})
        row = self.page.wait("listitem", right["name"] or right["remoteMonitorId"], within=rows)
        modes = self.page.wait("group", f"{right['name'] or right['remoteMonitorId']}: görünüm", within=row)
        self.page.click("radio", "Gösterme", within=modes)
        self.page.wait_text(panel, "Görünüm 1 monitör gösterir.")
        self.page.click("button", "Eşlemeyi kaydet", within=panel)
        self.page.wait("status", text="Eşleme kaydedildi; açık görünüm ona göre değişti.", within=panel, timeout=WAIT)
        stored = {e["remoteMonitorId"]: e["mode"] for e in self.a.invoke("link_screen_map_get", {"deviceId": B})["map"]["entries"]}
        self.assertEqual(stored, {left["remoteMonitorId"]: "show", right["remoteMonitorId"]: "exclude"})
        # The open view drops the monitor left out and keeps drawing the other in its colour.
        pixels = self.until("the viewer shows B's left monitor alone", lambda: (
            lambda p: p if list(p) == [left["remoteMonitorId"]] and p[left["remoteMonitorId"]] is not None else None)(self.viewer_pixels()))
        self.assertTrue(close_to(pixels[left["remoteMonitorId"]], COLOURS["left"]), pixels)
        self.assertEqual(self.page.overflows(), [])
        self.page.screenshot("screens-map")
        self.page.click("button", "Görüntülemeyi durdur", within=panel)
        self.page.wait("button", "Ekranı görüntüle", within=panel)

    def test_scenes_are_made_changed_and_deleted_from_the_device_page(self):
        local = self.a.invoke("link_scenes_get")["local"]
        remote = list(self.remote)
        self.a.invoke("link_scenes_set", {"config": {"scenes": [
            {"id": 1, "name": "Home", "hotkey": "Ctrl+Alt+Shift+1", "screens": []}], "audio": False, "mic": False, "prewarm": False}})
        # B's monitors as a view of it recorded them in its map.
        self.a.invoke("link_screen_map_set", {"deviceId": B, "map": {"entries": [
            {"remoteMonitorId": m, "mode": "show"} for m in remote], "active": None}})
        self.addCleanup(self.a.invoke, "link_scene_apply", {"id": 1})
        self.open_b()
        panel = self.tab("Sahneler")
        self.page.wait_text(panel, "Bu aygıtı gösteren sahne yok.", timeout=WAIT)
        self.page.click("button", "Yeni sahne", within=panel)
        form = self.page.wait("form", "Yeni sahne", within=panel)
        name = "Ön <b>izleme</b>"
        self.page.type("textbox", "Sahnenin adı", name, within=form)
        on_first = self.page.wait("group", f"{local[0].get('name') or local[0]['id']} monitöründe", within=form, timeout=WAIT)
        self.page.click("radio", f"{B_NAME}: {entry_label(self.a, B, remote[0])}", within=on_first)
        # A hotkey is needed; one another scene holds is refused by the back end with its code and what to do.
        self.page.click("button", "Sahneyi kaydet", within=form)
        self.page.wait("alert", text="Bir kısayol yazın.", within=form)
        self.page.type("textbox", "Kısayol", "Ctrl+Alt+Shift+1", within=form)
        self.page.click("button", "Sahneyi kaydet", within=form)
        refused = self.page.wait("alert", text="duplicate_hotkey", within=form, timeout=WAIT)
        self.assertIn("başka bir sahne kullanıyor", self.page.text(refused))
        self.assertEqual(self.page.find("textbox", "Sahnenin adı", within=form).get_attribute("value"), name)
        self.page.screenshot("scenes-refused")
        self.page.type("textbox", "Kısayol", "Ctrl+Alt+Shift+5", within=form)
        self.page.click("button", "Sahneyi kaydet", within=form)
        self.page.wait("status", text="Sahne kaydedildi.", within=panel, timeout=WAIT)
        row = self.page.wait("listitem", name, within=self.page.wait("list", f"{B_NAME} gösteren sahneler", within=panel))
        self.assertEqual(self.a.script("return document.querySelectorAll('main b').length;"), 0)
        scenes = self.a.invoke("link_scenes_get")["config"]["scenes"]
        made = [s for s in scenes if s["name"] == name]
        self.assertEqual(len(made), 1, scenes)
        self.assertEqual((made[0]["hotkey"], made[0]["screens"]), ("Ctrl+Alt+Shift+5", [
            {"localMonitorId": local[0]["id"], "deviceId": B, "remoteMonitorId": remote[0]}]))
        # Changed: the other monitor of B, and the microphone with the scene.
        self.page.click("button", f"{name} sahnesini düzenle", within=row)
        form = self.page.wait("form", f"{name} sahnesi", within=panel)
        on_first = self.page.wait("group", f"{local[0].get('name') or local[0]['id']} monitöründe", within=form)
        self.page.click("radio", f"{B_NAME}: {entry_label(self.a, B, remote[1])}", within=on_first)
        self.page.click("checkbox", "Sahne çalışırken mikrofon aygıtlarına gitsin", within=form)
        self.page.click("button", "Sahneyi kaydet", within=form)
        self.page.wait("status", text="Sahne kaydedildi.", within=panel, timeout=WAIT)
        changed = next(s for s in self.a.invoke("link_scenes_get")["config"]["scenes"] if s["id"] == made[0]["id"])
        self.assertEqual((changed["mic"], changed["screens"]), (True, [
            {"localMonitorId": local[0]["id"], "deviceId": B, "remoteMonitorId": remote[1]}]))
        # The scenes' switches, stored as the person set them.
        keys = self.page.wait("switch", "Sistem tuşları (Super) sahne penceresinde aygıta gitsin", within=panel)
        was = self.a.invoke("link_scenes_get")["config"]["superKeys"]
        self.page.click(keys)
        self.until("superKeys changed", lambda: self.a.invoke("link_scenes_get")["config"]["superKeys"] is (not was))
        self.page.click("button", "Sistem kısayollarını ayarla", within=panel)
        note = self.page.wait("alert", text="unsupported", within=panel)
        self.assertIn("doğrudan kaydedilir", self.page.text(note))
        self.page.screenshot("scenes-edited")
        # Deleted after the question that says what goes.
        self.page.click("button", f"{name} sahnesini sil", within=row)
        dialog = self.page.wait("dialog", f"{name} sahnesi silinsin mi?")
        self.page.click("button", "Sahneyi sil", within=dialog)
        self.page.wait_gone("listitem", name, within=panel, timeout=WAIT)
        self.assertEqual([s["id"] for s in self.a.invoke("link_scenes_get")["config"]["scenes"]], [1])

    def scene_windows(self) -> list:
        """What each scene window's page shows: its visibility and the colour near its top-left."""
        found = []
        inst = self.a
        with inst._lock:
            try:
                for handle in inst.driver.window_handles:
                    inst.driver.switch_to.window(handle)
                    if not inst.driver.current_url.split("?", 1)[0].endswith("/scene-view"):
                        continue
                    found.append(inst.driver.execute_script("""
                        const c = document.querySelector("canvas.view-picture");
                        const picture = c && c.dataset.picture ? c.dataset.picture.split("x").map(Number) : null;
                        const s = picture ? c.width / picture[0] : 1;
                        const rgb = c && c.width ? Array.from(c.getContext("2d").getImageData(Math.floor(20 * s), Math.floor(20 * s), 1, 1).data.slice(0, 3)) : null;
                        return {visible: document.visibilityState, rgb};"""))
            finally:
                inst._main()
        return found


# A pair of its own: the stand-in holds no account for the user, so the reloaded page's stored session
# is refused and the page is signed out; the pair is of no use after.
class MainMediaPageReload(MediaPair):
    def test_a_reload_of_the_page_mid_view_ends_the_view_with_its_link(self):
        self.view_b_in_colours()
        # The refused session signs the page out, which ends the link session; the view on it ends with
        # it, as for a lost link, rather than stay on the dead link and take the next start as its own.
        self.a.driver.refresh()
        self.a.wait_log(f"link view: cihaz {B} görünümü durdu (peer_offline)", timeout=WAIT)
        self.page.go("Aygıtlar")
        self.page.wait("link", f"{B_NAME} aygıtını aç", timeout=WAIT)


# A pair of its own, the stand-in as above: the refused session signs the page out and ends the link
# session while A listens to B and sends B its microphone.
class ReloadMidSound:
    # A rule of the stand-in's for the reloaded page's first question about its session (None: answered).
    first_check = None

    def test_a_reload_of_the_page_mid_sound_ends_the_listen_and_the_microphone_with_the_link(self):
        before = self.sound_b.pactl("get-default-source")
        self.open_b()
        panel = self.tab("Ses ve mikrofon")
        self.page.click("checkbox", "Bağlı aygıtların sesini dinle", within=panel, timeout=WAIT)
        self.page.wait_text("status", "Durum: açık", within=panel, timeout=WAIT)
        self.page.click("checkbox", "Mikrofonumu bu aygıta gönder", within=panel)
        self.page.wait_text("status", "Mikrofon: açık", within=panel, timeout=WAIT)
        self.until("A plays B's tone", lambda: hears_tone(self.sound_a, "velorn_out"))
        self.until("B's default input carries A's tone", lambda: default_input_hears(self.sound_b, TONE))
        if self.first_check:
            self.service.set_faults({"path": "/api/auth/me", **self.first_check})
        self.a.driver.refresh()
        if self.first_check:
            # The page took the unanswered question for the service being away, and the refusal when it
            # asked again for the end of the session: it says so where the person signs in again.
            self.page.wait("status", text="Oturumunuz sona erdi (süresi doldu ya da başka bir yerden kapatıldı); "
                                          "yeniden giriş yapın.", timeout=WAIT)
        # The listen and the microphone target end with their link session: nothing of B is listened
        # to or sent to on A, A's output falls silent and B's default input is its own again.
        self.until("A's listen of B ended", lambda: not any(
            p["deviceId"] == B for p in self.a.invoke("link_audio_get")["status"]["peers"]))
        self.until("A's microphone target B ended", lambda: not any(
            t["deviceId"] == B for t in self.a.invoke("link_mic_get")["status"]["targets"]))
        self.until("A's output falls silent", lambda: silent(self.sound_a, "velorn_out") == "")
        self.until("B's default input is its own again", lambda: self.sound_b.pactl("get-default-source") == before)


class MainMediaPageReloadSound(ReloadMidSound, MediaPair):
    pass


# The same, with the reloaded page's first question about its session left unanswered: the page starts
# as signed in while the service is away, and learns of the end of the session when it asks again.
class MainMediaPageReloadSoundUnanswered(ReloadMidSound, MediaPair):
    # Twice: a question the line dropped may be sent again at once by the page's engine.
    first_check = {"drop": True, "times": 2}


# A pair whose stand-in holds the user's account: the reloaded page's stored session holds, the page
# comes back signed in as the sync device the link was set up with, and its hub opens under that id.
class MainMediaPageReloadSignedIn(MediaPair):
    account = {"userId": USER, "username": "medya", "email": "medya@example.test", "password": "e2e-medya-parola"}

    def hub_connects(self, device: int) -> int:
        return sum(1 for c in self.hub.connections()["connects"] if c["deviceId"] == device and c["accepted"])

    def both_monitors_in_colours(self):
        return self.until("the viewer shows both of B's monitors in their colours", lambda: (
            lambda p: p if set(p) == set(self.remote) and all(close_to(rgb, COLOURS[self.remote[m]]) for m, rgb in p.items())
            else None)(self.viewer_pixels()))

    def test_after_a_reload_of_the_page_the_screen_is_viewed_again_in_its_colours(self):
        panel, _ = self.view_b_in_colours()
        # B's second monitor is shown too (a new map shows the primary one alone), as the person sets it.
        rows = self.page.wait("list", f"{B_NAME} monitörleri", within=panel, timeout=WAIT)
        self.until("both monitors in the map", lambda: len(self.page.find_all("listitem", within=rows)) == 2)
        modes = self.page.wait("group", "right: görünüm", within=self.page.wait("listitem", "right", within=rows))
        self.page.click("radio", "Göster", within=modes)
        self.page.click("button", "Eşlemeyi kaydet", within=panel)
        self.page.wait("status", text="Eşleme kaydedildi; açık görünüm ona göre değişti.", within=panel, timeout=WAIT)
        self.both_monitors_in_colours()
        connects = self.hub_connects(A)
        self.a.driver.refresh()
        # The page comes back signed in as the link's device: its hub connects as A again.
        self.until("A's reloaded page connects its hub as A again", lambda: self.hub_connects(A) > connects)
        self.hub.wait_connected(A, timeout=WAIT)
        self.assertEqual(self.a.invoke("sync_config", {})["deviceId"], A)
        self.open_b()
        panel = self.tab("Ekranlar")
        self.page.click("button", "Ekranı görüntüle", within=panel, timeout=WAIT)
        self.page.wait("img", f"{B_NAME} ekranının resmi", within=panel, timeout=WAIT)
        self.both_monitors_in_colours()
        self.page.screenshot("screens-viewed-after-reload")
        self.page.click("button", "Görüntülemeyi durdur", within=panel)
        self.page.wait("button", "Ekranı görüntüle", within=panel)

if __name__ == "__main__":
    unittest.main()
