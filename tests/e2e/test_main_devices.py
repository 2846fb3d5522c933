"""The main window's Devices area as a person uses it, between two instances of one account: what this
computer can do, feature by feature, and checked again; the device list with the other computer in its
group, its page with the link drawn as it stands, connect and disconnect, the capability table, the
clipboard switch for the device, a tunnel form that refuses a bad port, the permissions and audit log,
the keyboard and mouse layout moved by keys and saved and this computer's monitors read again, the other
computer's published layout taken over, and the emergency stop whose pause of edge switching is lifted
from the header and which the keyboard and mouse log lists, and the list of ten thousand devices that
keeps few rows in the page. B's name holds markup and right-to-left text, which the page shows as text."""

import os
import re
import subprocess
import time
from pathlib import Path

from selenium.webdriver.common.keys import Keys

from velorn_e2e.errors import HarnessError
from velorn_e2e.testing import MainPairCase
from velorn_e2e.x11 import xdotool
from velorn_e2e.x11_windows import find_windows

ROOT = Path(__file__).resolve().parents[2]
OWNER = ROOT / "tests/platform/clip_owner.py"
USER = 9501
A, B = 950101, 950102
B_NAME = "<b>Ofis</b> مكتب"
WAIT = 60

def clipboard_text(display) -> str:
    """The display's clipboard text as another program reads it ("" when there is none)."""
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=20,
                          env=dict(os.environ, **display.client_env()))
    return done.stdout.decode() if done.returncode == 0 else ""


def own_clipboard(display, *targets: str):
    """A GTK program owning the clipboard with `targets` (tests/platform/clip_owner.py's forms)."""
    owner = subprocess.Popen(["/usr/bin/python3", "-B", str(OWNER), *targets], env=dict(os.environ, **display.client_env()),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if owner.stdout.readline().strip() != "ready":
        end_owner(owner)
        raise HarnessError("the clipboard owner never took the clipboard")
    return owner


def end_owner(owner) -> None:
    if owner.poll() is None:
        owner.stdin.close()
        try:
            owner.wait(timeout=10)
        except subprocess.TimeoutExpired:
            owner.kill()
            owner.wait()


def png_of(width: int, height: int) -> bytes:
    """A PNG of its own pixels, written with GdkPixbuf as a picture program would save it."""
    code = ("import sys, gi; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf; "
            "w, h = map(int, sys.argv[1:3]); "
            "data = bytes((x * 7 + y * 13) % 256 for y in range(h) for x in range(w * 3)); "
            "p = GdkPixbuf.Pixbuf.new_from_data(data, GdkPixbuf.Colorspace.RGB, False, 8, w, h, w * 3); "
            "ok, buf = p.save_to_bufferv('png', [], []); sys.stdout.buffer.write(buf)")
    return subprocess.run(["/usr/bin/python3", "-c", code, str(width), str(height)], check=True,
                          capture_output=True, timeout=60).stdout


# Whether the panel is in view in the area (main) once the page has scrolled, waited for on the area's
# scroll events: the tabs' row wholly inside it, the panel's top just under the row and at least 240 px
# of the area left below that top.
_PANEL_SEEN = r"""
const [panel, done] = arguments;
const main = document.querySelector("main");
const where = () => {
  const m = main.getBoundingClientRect();
  const row = document.getElementById(panel.getAttribute("aria-labelledby")).closest("[role=tablist]").getBoundingClientRect();
  const p = panel.getBoundingClientRect();
  const seen = row.top >= m.top - 0.5 && row.bottom <= m.bottom && p.top >= row.bottom - 0.5 && p.top <= m.bottom - 240;
  return { seen, area: [m.top, m.bottom], row: [row.top, row.bottom], panelTop: p.top };
};
const first = where();
if (first.seen) { done(first); return; }
const stop = (w) => { clearTimeout(timer); main.removeEventListener("scroll", on); done(w); };
const timer = setTimeout(() => stop(where()), 5000);
function on() { const w = where(); if (w.seen) stop(w); }
main.addEventListener("scroll", on);
"""


class MainDevices(MainPairCase):
    user = USER
    devices = (A, B)
    names = ("devices-a", "devices-b")
    device_names = ("Masaüstü", B_NAME)
    granted = ("files",)

    def open_b(self):
        self.page.go("Aygıtlar")
        self.page.click("link", f"{B_NAME} aygıtını aç", timeout=WAIT)
        return self.page.wait("heading", B_NAME, within=self.page.wait("main"))

    def tab(self, name: str):
        """Picks the device's tab; its panel, which the person sees without scrolling: the row of tabs
        inside the area, the panel's top under it and well above the area's bottom edge."""
        self.page.click("tab", name)
        panel = self.page.wait("tabpanel")
        where = self.page._async(_PANEL_SEEN, panel, timeout=10)
        self.assertTrue(where["seen"], f"the {name} panel is not in view after its tab was picked: {where}")
        return panel

    def test_the_other_computer_is_listed_and_connected_from_its_page(self):
        self.page.go("Aygıtlar")
        group = self.page.wait("region", "Kullanılabilir (1)", timeout=WAIT)
        row = self.page.wait("link", f"{B_NAME} aygıtını aç", within=group)
        self.assertIn("Çevrim içi", self.page.text(row))
        self.assertEqual(self.a.script("return document.querySelectorAll('main b').length;"), 0)
        self.page.screenshot("list")
        self.page.click(row)
        heading = self.page.wait("heading", B_NAME)
        # The device's page starts at its top with the focus on its heading, wherever the list was.
        self.assertTrue(self.a.script("return document.activeElement === arguments[0];", heading))
        self.assertEqual(self.a.script("return document.querySelector('main').scrollTop;"), 0)
        self.page.click("button", f"{B_NAME} aygıtına bağlan")
        picture = self.page.wait("img", "ile bağlantı: Bağlı", exact=False, timeout=WAIT)
        self.assertRegex(self.page.name(picture), r"yol: (WebRTC|Yerel ağ|Hizmet aktarıcısı)")
        self.page.screenshot("connected")
        self.page.click("button", f"{B_NAME} bağlantısını kes")
        self.page.wait("img", "ile bağlantı: Çevrim içi", exact=False, timeout=WAIT)
        self.page.wait("button", f"{B_NAME} aygıtına bağlan")
        # The list shows it in its group again, once, after the way back.
        self.page.click("link", "← Aygıtlara dön")
        group = self.page.wait("region", "Kullanılabilir (1)", timeout=WAIT)
        self.assertEqual(len(self.page.find_all("link", f"{B_NAME} aygıtını aç")), 1)

    def test_a_failure_of_the_link_says_why_and_what_to_do_until_it_is_put_away(self):
        self.open_b()
        # The link tells of two failures as the back end words them: the peer gone (this side), and the
        # peer's screen sharing that needs a permission there.
        for fail in ({"feature": "transport_rtc", "deviceId": B, "side": "local",
                      "cap": {"state": "unsupported", "reason": {"code": "peer_offline"}}},
                     {"feature": "screen_send", "deviceId": B, "side": "remote",
                      "cap": {"state": "needs_permission", "reason": {"code": "wayland_no_portal"},
                              "fix": {"kind": "install_package", "name": "xdg-desktop-portal"}}},
                     {"feature": "screen_send", "deviceId": A, "side": "local",
                      "cap": {"state": "unsupported", "reason": {"code": "no_display"}}}):
            self.a.script("window.__velornEvent('link:fail', arguments[0]);", fail)
        box = self.page.wait("group", "Bağlantıdaki son sorunlar", timeout=WAIT)
        items = self.page.find_all("listitem", within=box)
        self.assertEqual([self.page.text(i).split(" (")[0] for i in items[:1]],
                         [f"Ekran gönderme: {B_NAME} tarafında durdu: masaüstü portalı yok"])
        texts = [self.page.text(i) for i in items]
        self.assertEqual(len(texts), 2, texts)  # the failure of another device is not this one's
        self.assertIn("Kurulması gereken paket: xdg-desktop-portal", texts[0])
        self.assertIn("WebRTC bağlantısı: bu bilgisayarda durdu: cihaza ulaşılamıyor", texts[1])
        self.assertIn("açık ve ağa bağlı olduğunu denetleyin, sonra yeniden bağlanın", texts[1])
        self.assertIn("az önce", texts[1])
        self.page.screenshot("link-failures")
        # Put away one by one, from the keyboard: the focus goes on to the next, then to the link's heading.
        self.page.tab_to("button", "Ekran gönderme sorununu kapat", within=box)
        self.page.keys(Keys.ENTER)
        self.page.wait_gone("button", "Ekran gönderme sorununu kapat", within=box)
        self.assertEqual(self.page.name(self.page.focused()), "WebRTC bağlantısı sorununu kapat")
        self.page.keys(Keys.ENTER)
        self.page.wait_gone("group", "Bağlantıdaki son sorunlar")
        self.assertEqual(self.page.name(self.page.focused()), "Bağlantı")

    def test_capabilities_and_permissions_with_the_audit_log(self):
        # This computer's own record, feature by feature, as the back end holds it: one row each, a
        # ready one said so; checked again, the list is the new record's.
        self.page.go("Aygıtlar")
        mine = self.page.wait("region", "Bu bilgisayarın yapabildikleri", timeout=WAIT)
        record = self.a.invoke("link_caps_self")
        self.assertTrue(record["features"], record)
        rows = self.page.wait("list", "Bu bilgisayarın yapabildikleri", within=mine, timeout=WAIT)
        self.assertEqual(len(self.page.find_all("listitem", within=rows)), len(record["features"]))
        if record["features"].get("screen_view", {}).get("state") == "supported":
            self.page.wait("listitem", "Ekran görüntüleme: Hazır", within=rows)
        card = self.page.wait("region", "Bu bilgisayar", within=self.page.wait("main"))
        self.page.click("button", "Yetenekleri yeniden denetle", within=card)
        self.page.wait("status", text="hazır", within=card, timeout=WAIT)
        record = self.a.invoke("link_caps_self")
        rows = self.page.wait("list", "Bu bilgisayarın yapabildikleri", within=mine)
        self.assertEqual(len(self.page.find_all("listitem", within=rows)), len(record["features"]))
        self.page.screenshot("this-computer")

        self.open_b()
        panel = self.tab("Yetenekler")
        self.page.wait_text(panel, "Bu bilgisayardan", timeout=WAIT)
        self.page.screenshot("caps")
        # Every cell says in words why a pair does not work here: no code of the system's shows as it is.
        cells = self.a.script("return [...arguments[0].querySelectorAll('td')].map((c) => c.textContent);", panel)
        self.assertGreater(len(cells), 10)
        self.assertEqual([c for c in cells if re.search(r"\b[a-z]+(_[a-z0-9]+)+\b", c)], [])
        panel = self.tab("İzinler ve denetim")
        self.page.wait("region", "Denetim kaydı", within=panel)
        self.page.wait("switch", f"{B_NAME}: Bana dosya gönderebilir", within=panel)
        self.page.wait("status", text="Sayfa 1 /", within=panel, timeout=WAIT)
        # Where the permissions stand with the service, in words: the stand-in keeps them.
        self.page.wait("status", text="İzinler hizmetle eşitlendi.", within=panel, timeout=WAIT)
        self.page.screenshot("permissions")

    def test_clipboard_and_tunnel_forms(self):
        self.open_b()
        panel = self.tab("Pano")
        switch = self.page.wait("switch", f"{B_NAME} aygıtının kopyaladıkları bu bilgisayarın panosuna gelsin", within=panel, timeout=WAIT)
        was = switch.is_selected()
        self.page.click(switch)
        want = "alıyor." if not was else "almıyor."
        self.page.wait("status", text=want, within=panel, timeout=WAIT)
        panel = self.tab("Tüneller")
        self.page.type("textbox", "Uzak bağlantı noktası", "70000", within=panel)
        self.page.click("button", "Tünel aç", within=panel)
        self.page.wait("alert", text="1 ile 65535 arasında", within=panel)
        self.assertEqual(self.page.find_all("listitem", within=panel), [])
        self.page.screenshot("tunnel-refused")

    def test_the_peer_is_asked_to_fix_what_only_it_can(self):
        self.open_b()
        panel = self.tab("Yetenekler")
        self.page.wait_text(panel, "Bu bilgisayardan", timeout=WAIT)
        asks = [b for b in self.page.find_all("button", within=panel) if self.page.name(b).startswith(f"{B_NAME} aygıtından ")]
        self.assertTrue(asks, "no verdict of B's side offers a nudge")
        before = len(self.service.control("GET", "/__test/link-caps/nudges"))
        label = self.page.name(asks[0])
        feature = label[len(f"{B_NAME} aygıtından "):-len(" için düzeltme iste")]
        self.page.click(asks[0])
        cell = asks[0].find_element("xpath", "ancestor::td")
        self.page.wait("status", text=f"İstek {B_NAME} aygıtına iletildi.", within=cell, timeout=WAIT)
        nudges = self.service.control("GET", "/__test/link-caps/nudges")[before:]
        self.assertEqual(len(nudges), 1, nudges)
        self.assertEqual(nudges[0]["deviceId"], B)
        self.assertRegex(nudges[0]["reasonCode"], r"^[A-Za-z0-9_]{1,64}$")
        self.assertTrue(feature, label)
        self.page.screenshot("caps-nudged")

    def test_the_clipboard_history_copies_again_and_pastes_a_picture_and_files(self):
        self.open_b()
        panel = self.tab("Pano")
        switch = self.page.wait("switch", f"{B_NAME} aygıtının kopyaladıkları bu bilgisayarın panosuna gelsin", within=panel, timeout=WAIT)
        if not switch.is_selected():
            self.page.click(switch)
            self.page.wait("status", text="alıyor.", within=panel, timeout=WAIT)
        self.page.wait_text(panel, "henüz pano öğesi alınıp verilmedi")
        # A copy on B (the two share one display, so one clipboard), sent to the service from B and
        # brought to A by the hub as the page's hub client hands it on.
        text = "B'nin metni ğ"
        owner = own_clipboard(self.display, f"UTF8_STRING={text}")
        self.addCleanup(end_owner, owner)
        self.b.invoke("clip_set_settings", {"autoSend": False, "autoReceiveFrom": [], "maxMb": 20, "sendText": True,
                                            "sendImage": True, "sendFile": True})
        item = self.b.invoke("clip_send_now", {})
        self.assertEqual((item["kind"], item["deviceId"]), ("text", B), item)
        self.assertIs(self.a.invoke("clip_received", {"item": item}), True)
        history = self.page.wait("list", "Pano geçmişi", within=panel, timeout=WAIT)
        row = self.page.wait("listitem", f"{B_NAME} aygıtından geldi", exact=False, within=history)
        self.assertEqual(clipboard_text(self.display), text)
        # Another program copies; the item is put back on the clipboard from its row.
        owner = own_clipboard(self.display, "UTF8_STRING=başka bir şey")
        self.addCleanup(end_owner, owner)
        self.assertEqual(clipboard_text(self.display), "başka bir şey")
        copy = next(b for b in self.page.find_all("button", within=row) if "panoya yeniden kopyala" in self.page.name(b))
        self.page.click(copy)
        self.page.wait("status", text="Panoya kopyalandı.", within=row, timeout=WAIT)
        self.assertEqual(clipboard_text(self.display), text)
        # A picture another program copied, taken into the window.
        picture = self.a.folder("home") / "copied.png"
        picture.write_bytes(png_of(40, 30))
        owner = own_clipboard(self.display, f"--image={picture}")
        self.addCleanup(end_owner, owner)
        self.page.click("button", "Görseli yapıştır", within=panel)
        self.page.wait("img", "Panodaki görsel, 40×30", within=panel, timeout=WAIT)
        # Files a file manager copied: once allowed in the system's question, listed with their sizes.
        copied = self.a.folder("home") / "yapıştır <i>bu.txt"
        copied.write_text("on bayt!!\n")
        uri = copied.as_uri()
        owner = own_clipboard(self.display, f"text/uri-list={uri}\r\n", f"x-special/gnome-copied-files=copy\n{uri}")
        self.addCleanup(end_owner, owner)
        self.page.click("button", "Dosyaları yapıştır", within=panel)
        deadline = time.monotonic() + WAIT
        while not self.page.find_all("list", "Yapıştırılan dosyalar", within=panel):
            for window in find_windows(self.display, "^Dosya yapıştır$", visible=True)[:1]:
                try:
                    # The question opens with the focus on its cancel button: Tab moves it to "Ekle".
                    xdotool(self.display, "windowfocus", "--sync", str(window), "key", "Tab", "Return")
                except HarnessError:
                    pass  # it went meanwhile
            if time.monotonic() > deadline:
                self.fail("the pasted files never showed")
            time.sleep(0.2)
        files = self.page.wait("list", "Yapıştırılan dosyalar", within=panel)
        listed = self.page.wait("listitem", copied.name, within=files)
        self.assertIn("10 B", self.page.text(listed))
        self.assertIn("text/plain", self.page.text(listed))
        self.assertEqual(self.a.script("return document.querySelectorAll('main i').length;"), 0)
        self.page.screenshot("clipboard-history")
        # With files and no picture on the clipboard, the picture paste says so.
        self.page.click("button", "Görseli yapıştır", within=panel)
        self.page.wait("status", text="Panoda görsel yok.", within=panel, timeout=WAIT)

    def test_the_layout_is_moved_with_the_keyboard_and_saved(self):
        self.open_b()
        panel = self.tab("Klavye ve fare")
        plane = self.page.wait("group", "Yerleşim:", exact=False, within=panel, timeout=WAIT)
        # Both computers of the account end up in the drawing, each once, whatever was placed before.
        for palette in self.page.find_all("list", "Yerleştirilmemiş bilgisayarlar", within=panel):
            for button in self.page.find_all("button", within=palette):
                self.page.click(button)
        self.page.wait_gone("list", "Yerleştirilmemiş bilgisayarlar", within=panel)
        boxes = self.page.find_all("button", within=plane, exact=False)
        self.assertEqual(sorted(self.page.name(b).split(":")[0] for b in boxes), sorted([B_NAME, "Masaüstü (bu bilgisayar)"]))
        before = next(self.page.name(b) for b in boxes if self.page.name(b).startswith(f"{B_NAME}:"))
        at = re.search(r"konum (-?\d+), (-?\d+)$", before)
        x, y = int(at[1]), int(at[2])
        placed = before[:at.start()] + "konum {}, {}"
        # Keyboard only: Tab reaches the computer's box, each arrow moves it ten points.
        self.page.tab_to("button", before, within=plane)
        self.page.keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_DOWN)
        moved = placed.format(x, y + 30)
        self.page.wait("button", moved, within=plane)
        self.assertEqual(self.page.name(self.page.focused()), moved)
        self.page.click("button", "↶ Geri al", within=panel)
        self.page.wait("button", placed.format(x, y + 20), within=plane)
        self.page.click("button", "Yerleşimi kaydet", within=panel)
        self.page.wait("status", text="Yerleşim kaydedildi", within=panel, timeout=WAIT)
        stored = self.a.invoke("kvm_layout_get", {})["layout"]["devices"][str(B)]
        self.assertEqual((stored["x"], stored["y"]), (x, y + 20))
        # The save leaves nothing to undo. Moved once more and undone from the keyboard, the button has
        # nothing left: it says so and keeps the focus (it dropped it to the top of the window), and a
        # press more changes nothing.
        self.page.tab_to("button", placed.format(x, y + 20), within=plane, limit=200)
        self.page.keys(Keys.ARROW_DOWN)
        self.page.wait("button", placed.format(x, y + 30), within=plane)
        undo = self.page.tab_to("button", "↶ Geri al", within=panel)
        self.page.keys(Keys.ENTER)
        self.page.wait("button", placed.format(x, y + 20), within=plane)
        self.assertEqual(undo.get_attribute("aria-disabled"), "true")
        self.assertTrue(self.a.script("return document.activeElement === arguments[0];", undo),
                        f"the focus went to {self.page.name(self.page.focused())!r}")
        self.page.keys(Keys.ENTER)
        self.page.wait("button", placed.format(x, y + 20), within=plane)

        # This computer's monitors read again: the line beside the button names each one the back end
        # now lists, and the saved placement stays.
        self.page.click("button", "Monitörleri yeniden oku", within=panel)
        line = self.page.wait_text("status", "Bu bilgisayarın monitörleri okundu", within=panel, timeout=WAIT)
        listed = [m for m in self.a.invoke("kvm_monitors") if m["w"] > 0 and m["h"] > 0]
        self.assertTrue(listed, "the display has no monitor the layout could use")
        sizes = ", ".join(f"{m['w']}×{m['h']}" for m in listed)
        self.assertEqual(line, f"Bu bilgisayarın monitörleri okundu: {len(listed)} monitör ({sizes})")
        self.page.wait("button", placed.format(x, y + 20), within=plane)

        # The layout B published on the service, taken over after the question that says what goes:
        # the drawing and the stored layout are B's.
        published = self.a.invoke("kvm_layout_get", {})["layout"]
        published["devices"][str(B)] = dict(published["devices"][str(B)], y=y + 400)
        self.service.control("POST", "/__test/kvm/layouts", {"deviceId": B, "version": 7, "layout": published})
        self.page.click("button", f"{B_NAME} cihazının yerleşimini al", within=panel)
        dialog = self.page.wait("dialog", f"{B_NAME} cihazının yerleşimi alınsın mı?")
        self.page.wait_text(dialog, "kaydedilmemiş değişiklikler de gider")
        self.page.click("button", "Yerleşimi al", within=dialog)
        self.page.wait("status", text=f"Yerleşim {B_NAME} cihazından alındı", within=panel, timeout=WAIT)
        # The last save's line, naming a version no longer stored, is gone.
        self.assertFalse([self.page.text(e) for e in self.page.find_all("status", within=panel)
                          if "Yerleşim kaydedildi" in self.page.text(e)])
        self.page.wait("button", placed.format(x, y + 400), within=plane)
        stored = self.a.invoke("kvm_layout_get", {})["layout"]["devices"][str(B)]
        self.assertEqual((stored["x"], stored["y"]), (x, y + 400))
        self.page.screenshot("layout")

    def edge_paused_until(self, paused: bool):
        """A's KVM status once its edge switching is paused (or not): the controller takes the stop after
        the command has answered."""
        deadline = time.monotonic() + 10
        while True:
            until = self.a.invoke("kvm_status").get("edgePausedUntil")
            if (until is not None) == paused or time.monotonic() > deadline:
                return until
            time.sleep(0.05)

    def contrast(self, el) -> float:
        """The contrast ratio of an element's text on its background as drawn now (the first opaque
        background from it up)."""
        return self.a.script(r"""
            const lum = (c) => { const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
                                 return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
            let e = arguments[0], bg = null;
            for (; e && !bg; e = e.parentElement) { const c = getComputedStyle(e).backgroundColor; const a = c.match(/[\d.]+/g); if (a && (a.length < 4 || Number(a[3]) > 0.5)) bg = c; }
            const [x, y] = [lum(getComputedStyle(arguments[0]).color), lum(bg || "rgb(255,255,255)")];
            return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
        """, el)

    # Next to last: the stop ends A's links, which the cases before it do not find again.
    def test_y_the_emergency_stop_pauses_edge_switching_until_it_is_turned_back_on(self):
        self.page.go("Aygıtlar")
        header = self.a.script("return document.querySelector('header.topbar');")
        self.page.click("button", "Acil durdur", within=header)
        self.page.wait("status", within=header, text="kenar geçişi 30 sn duraklatıldı")
        # Under the pointer the header's buttons stay readable on the dark header.
        for name in ("Acil durdur", "Kenar geçişini şimdi aç"):
            button = self.page.find("button", name, within=header)
            self.page._actions().move_to_element(button).perform()
            self.assertGreaterEqual(self.contrast(button), 4.5, name)
        until = self.edge_paused_until(True)
        self.assertIsInstance(until, (int, float))
        self.assertTrue(0 < until - time.time() * 1000 <= 30_500, until)
        # The keyboard and mouse log has the stop, read again as it happened.
        log = self.page.wait("region", "Klavye ve fare kayıtları")
        self.page.wait_text(log, "Acil durdurma")
        self.page.screenshot("emergency-stopped")
        self.assertEqual(self.page.overflows_at(), {})
        self.page.click("button", "Kenar geçişini şimdi aç", within=header)
        self.page.wait("status", within=header, text="kenar geçişi yeniden açık")
        self.assertIsNone(self.edge_paused_until(False))
        self.assertEqual(self.page.find_all("button", "Kenar geçişini şimdi aç", within=header), [])
        # A second stop pauses it again and offers the button again.
        self.page.click("button", "Acil durdur", within=header)
        self.page.wait("status", within=header, text="kenar geçişi 30 sn duraklatıldı")
        self.page.wait("button", "Kenar geçişini şimdi aç", within=header)
        self.assertIsNotNone(self.edge_paused_until(True))

    def test_z_ten_thousand_devices_keep_few_rows_in_the_page(self):
        # The account's list as the service gives it, replaced for the rest of the run (this case runs last).
        many = [{"deviceId": 960000 + i, "publicKey": "", "name": f"Aygıt {i:05d} " + "uzun" * 20} for i in range(10_000)]
        self.service.control("POST", "/__test/grants/devices", many)
        self.page.go("Aygıtlar")
        self.page.click("button", "Yenile")
        group = self.page.wait("region", "Bağlı ama çevrim dışı (10000)", timeout=WAIT)
        rows = self.a.script("return arguments[0].querySelectorAll('.device-row').length;", group)
        self.assertLess(rows, 60)
        self.assertEqual(self.page.overflows(), [])
        self.page.screenshot("ten-thousand")
        # Keyboard only: into the list, to its end, Tab to the last device and open it. (The other instance's
        # window holds the display's keyboard focus here, so the engine draws no focus ring to check.)
        self.page.tab_to("list", "Bağlı ama çevrim dışı", within=group)
        self.page.keys(Keys.END)
        last = self.page.wait("link", "Aygıt 09999 uzun", exact=False, within=group)
        for _ in range(60):
            if self.a.script("return document.activeElement === arguments[0];", last):
                break
            self.page.keys(Keys.TAB)
        else:
            self.fail("Tab never reached the last device")
        self.page.keys(Keys.ENTER)
        self.page.wait("heading", "Aygıt 09999 uzun", exact=False, within=self.page.wait("main"), timeout=WAIT)
