"""The main window as a whole, used as a person uses it: every area reached from the sidebar with the
keyboard alone (the focus ring visible and whole at every step, each area's heading taking the focus),
every control of every area showing where the focus is, each area's picture at 1280x720 and 1920x1080
with nothing spilling out sideways there nor in a narrow window, a very long right-to-left account name
with markup in the header, and the service going away while the window is in use."""

import json
import time

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in_on_page
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase
from test_main_transfers import wait_end_shown

# The sidebar's areas in their order, by their Turkish names.
AREAS = ["Hesap", "Eşitleme", "Aktarımlar", "Aygıtlar", "Güvenli Alan", "Uzantılar", "Programlar", "Paylaşım",
         "Geliştirici araçları", "Asistan işleri", "Sesli odalar", "Ayarlar"]
SIZES = ((1280, 720), (1920, 1080))
NARROW = (640, 600)  # the window's least height is 600

# A user name a person could not type into a badge unharmed: markup, a right-to-left override and
# Arabic, long enough to fill the header twice.
ODD_NAME = "<img src=x onerror=alert(1)>\u202e" + "مستخدم باسم طويل جدا " * 8
ACCOUNT = {"userId": 9301, "username": ODD_NAME, "email": "uzun@example.test", "password": "parola-9301"}

def focus_comes(page, el) -> bool:
    """Whether `el` has the focus or takes it within 10 s (it moves there once the screen is drawn)."""
    return page._async("""
        const [el, done] = arguments;
        if (document.activeElement === el) { done(true); return; }
        const t = setTimeout(() => { removeEventListener("focusin", on, true); done(false); }, 10000);
        function on() { if (document.activeElement === el) { clearTimeout(t); removeEventListener("focusin", on, true); done(true); } }
        addEventListener("focusin", on, true);
    """, el, timeout=10)


class MainWindow(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", [ACCOUNT])
        cls.app = Instance("window", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        cls.page.resize(*SIZES[0])
        # The header then carries the long name on every screen; the Account area shows it as text.
        shown = cls.app.script("return velornText.shown(arguments[0], 80);", ODD_NAME)
        sign_in_on_page(cls.page, ACCOUNT["email"], ACCOUNT["password"], shown)

    def focus_seen(self, where: str) -> str:
        """Fails unless the focused element shows a whole, visible focus ring; its description."""
        what, problem = self.page.focus_problem()
        self.assertIsNone(problem, f"{where}: the focus on {what}: {problem}")
        return what

    def wait_focus(self, el, what: str) -> None:
        """Waits until `el` has the focus (it moves there after the screen is drawn)."""
        self.assertTrue(focus_comes(self.page, el), f"{what}: the focus never came to it")

    def focused_is(self, el) -> bool:
        return self.app.script("return document.activeElement === arguments[0];", el)

    def test_every_area_is_reached_with_the_keyboard_and_its_heading_takes_the_focus(self):
        page = self.page
        nav = page.wait("navigation", "Alanlar")
        main = page.wait("main")
        page.go(AREAS[0])
        self.wait_focus(page.go(AREAS[-1]), f"{AREAS[-1]}'s heading")
        # From an area's heading, Shift+Tab walks back up the sidebar one link a press, from its end to the
        # next area; the last one is the area already shown, whose link takes the person to its heading.
        for area in AREAS:
            link = page.find("link", area, within=nav)
            want = AREAS[AREAS.index(area):][::-1]
            walked = []
            for _ in want:
                page.chord(Keys.SHIFT, Keys.TAB)
                self.focus_seen(f"on the way to {area}")
                walked.append(page.name(page.focused()))
            self.assertEqual(walked, want, f"Shift+Tab from the heading on the way to {area}")
            self.assertTrue(self.focused_is(link))
            page.keys(Keys.ENTER)
            heading = page.wait("heading", area, within=main)
            self.wait_focus(heading, f"{area}'s heading")
            self.focus_seen(f"{area}'s heading")
            current = [page.text(a) for a in page.find_all("link", within=nav) if a.get_attribute("aria-current") == "page"]
            self.assertEqual(current, [page.text(link)])

    def test_the_developer_tools_are_chosen_with_the_arrow_keys(self):
        page = self.page
        page.go("Geliştirici araçları")
        # The tools' own tab rows (a terminal's sessions) sit in the panel: only the screen's row counts.
        tools = page.find("tablist", "Geliştirici araçları")
        tabs = page.find_all("tab", within=tools)
        self.assertGreater(len(tabs), 1)
        names = [page.text(tab) for tab in tabs]
        first = page.tab_to("tab", names[0])
        self.focus_seen("the first tool's tab")
        self.assertEqual(first.get_attribute("aria-selected"), "true")
        # Right walks through every tool and comes round to the first; End and Home jump to the ends.
        for step in names[1:] + names[:1]:
            page.keys(Keys.ARROW_RIGHT)
            tab = page.find("tab", step, within=tools)
            self.assertTrue(self.focused_is(tab), f"the focus is not on the tab {step}")
            self.assertEqual(tab.get_attribute("aria-selected"), "true")
            self.focus_seen(f"the tab {step}")
            panel = page.find_all("tabpanel")[0]  # the screen's own: a tool's panels sit inside it
            self.assertEqual(panel.get_attribute("aria-labelledby"), tab.get_attribute("id"))
        for key, step in ((Keys.END, names[-1]), (Keys.HOME, names[0]), (Keys.ARROW_LEFT, names[-1])):
            page.keys(key)
            self.assertTrue(self.focused_is(page.find("tab", step, within=tools)), f"{key!r} did not reach {step}")
        # Tab leaves the row of tabs for the panel: one stop, not one per tool.
        page.keys(Keys.TAB)
        self.assertTrue(self.focused_is(page.find_all("tabpanel")[0]))
        self.focus_seen("the tool's panel")

    def test_every_control_of_every_area_shows_where_the_focus_is(self):
        page = self.page
        for area in AREAS:
            page.go(AREAS[0] if area != AREAS[0] else AREAS[1])
            self.wait_focus(page.go(area), f"{area}'s heading")
            main = page.wait("main")
            seen = []
            for _ in range(120):
                page.keys(Keys.TAB)
                if not self.app.script("return arguments[0].contains(document.activeElement);", main):
                    break
                seen.append(self.focus_seen(f"{area}, after {len(seen)} Tab"))
            else:
                self.fail(f"{area}: Tab never left the area after 120 presses: {seen[-5:]}")

    def test_every_area_fits_the_window_at_each_size(self):
        page = self.page
        try:
            for area in AREAS:
                page.go(area)
                for w, h in SIZES + (NARROW,):
                    page.resize(w, h)
                    self.assertEqual(page.overflows(), [], f"{area} at {w}x{h}")
                    # The header keeps the sign-in state and the emergency stop in view however long the name.
                    stop = page.find("button", "Acil durdur")
                    self.assertTrue(self.app.script("""
                        const r = arguments[0].getBoundingClientRect();
                        return r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;
                    """, stop), f"{area} at {w}x{h}: the emergency stop is not wholly in view")
                    self.assertEqual(self.app.script("return document.scrollingElement.scrollLeft + document.scrollingElement.scrollTop;"), 0)
                page.screenshot(area, sizes=SIZES + (NARROW,))
        finally:
            page.resize(*SIZES[0])

    def test_the_long_name_is_shown_as_text_and_cut_in_the_header(self):
        page = self.page
        badge = self.app.script("return document.querySelector('.account-badge');")
        name = self.app.script("return arguments[0].querySelector('bdi');", badge)
        self.assertIsNotNone(name, "the name in the header is not isolated from the text around it")
        shown = page.text(name)
        self.assertTrue(shown.startswith("<img src=x onerror=alert(1)><U+202E>مستخدم"), shown)
        self.assertTrue(shown.endswith("…") and len(shown) <= 49, shown)
        self.assertIsNone(self.app.script("return document.querySelector('.topbar img');"))
        for w, h in SIZES + (NARROW,):
            page.resize(w, h)
            box = self.app.script("""
                const top = document.querySelector('.topbar').getBoundingClientRect();
                const r = arguments[0].getBoundingClientRect();
                return [r.left, r.right, top.left, top.right, top.height];
            """, badge)
            self.assertTrue(box[0] >= box[2] - 0.5 and box[1] <= box[3] + 0.5, f"the badge leaves the header at {w}x{h}: {box}")
            # Where there is room for the brand, the badge and the stop, the header stays one line high.
            if w >= 1280:
                self.assertLess(box[4], 64, f"the header grew to {box[4]} px at {w}x{h}")
        page.resize(*SIZES[0])

    def test_the_keyboard_and_mouse_log_of_long_names_shows_each_row_whole(self):
        # A log of three hundred sessions with devices of long names (right-to-left text and combining
        # marks in them), as this computer wrote it over the last days.
        now_ms = int(time.time() * 1000)
        long_name = lambda i: f"Atölye bilgisayarı {i} ورشة العمل الكبيرة في الطابق الثاني " + "e\u0301o\u0308" * 16 + " masası"
        rows = [{"at": now_ms - i * 3_600_000, "event": ("start", "end", "reject")[i % 3], "role": ("controller", "target")[i % 2],
                 "deviceId": 990000 + i, "name": long_name(i), "reason": "peer_offline" if i % 3 == 2 else "",
                 "secs": 754 if i % 3 == 1 else 0, "mode": "relay"} for i in range(300)]
        self.assertTrue(all(len(r["name"]) >= 120 for r in rows))
        with open(self.app.data_dir / "kvm_audit.jsonl", "a", encoding="utf-8") as f:
            f.writelines(json.dumps(r, ensure_ascii=False) + "\n" for r in reversed(rows))
        page = self.page
        page.go("Aygıtlar")
        panel = page.wait("region", "Klavye ve fare kayıtları", timeout=60)
        page.click("button", "Yenile", within=panel)
        listing = page.wait("list", "Klavye ve fare kayıt satırları", within=panel)
        page.wait("listitem", text="Atölye bilgisayarı 0 ", within=listing)
        self.assertGreaterEqual(int(listing.get_attribute("aria-rowcount")), 300)
        page.click(listing)
        drawn = """
            const list = arguments[0];
            const at = (el) => el.getBoundingClientRect();
            const rows = [...list.querySelectorAll(".vlist-row")].sort((a, b) => a.getAttribute("aria-posinset") - b.getAttribute("aria-posinset"));
            const lines = (r) => { const g = document.createRange(); g.selectNodeContents(r); return [...g.getClientRects()]; };
            return [[at(list).top + list.clientTop, list.scrollTop, list.clientHeight],
                    rows.map((r) => {
                      const b = at(r), text = lines(r);
                      return [Number(r.getAttribute("aria-posinset")), r.textContent, b.top, b.bottom, r.scrollHeight, r.clientHeight,
                              Math.min(...text.map((q) => q.top)), Math.max(...text.map((q) => q.bottom)), Math.max(...text.map((q) => q.right)), b.right];
                    })];
        """

        def whole(at_end: bool):
            """Every row drawn holds its whole line (its text inside it from both sides), one under
            another with no gap nor overlap, the first at the list's top or the last at its bottom."""
            (top, scrolled, height), got = self.app.script(drawn, listing)
            for at, text, rtop, rbottom, content, own, ttop, tbottom, tright, rright in got:
                self.assertLessEqual(content, own + 1, f"row {at}: {content} px of content in {own}: {text}")
                self.assertTrue(rtop - 0.5 <= ttop and tbottom <= rbottom + 0.5, f"row {at}: its text at {ttop}..{tbottom} in {rtop}..{rbottom}")
                self.assertLessEqual(tright, rright + 0.5, f"row {at}: {text}")
            for above, below in zip(got, got[1:]):
                self.assertEqual(below[0], above[0] + 1)
                self.assertAlmostEqual(above[3], below[2], delta=1, msg=(above, below))
            if at_end:
                self.assertEqual(got[-1][0], int(listing.get_attribute("aria-rowcount")))
                self.assertAlmostEqual(got[-1][3], top + height, delta=1, msg=(top, height, got[-1]))
            else:
                self.assertEqual((scrolled, got[0][0]), (0, 1))
                self.assertAlmostEqual(got[0][2], top, delta=1)
            self.assertGreaterEqual(got[-1][3], top + height - 1)
            return got

        # At each size, with the list brought into view by a click: the lines wrap more the narrower it is.
        try:
            for w, h in SIZES + (NARROW,):
                page.resize(w, h)
                page.click(listing)
                got = whole(at_end=False)
                # The newest first, each naming its device (cut with an ellipsis as names are in lists).
                self.assertIn("Atölye bilgisayarı 0 ورشة", got[0][1])
                self.assertIn("…", got[0][1])
                # Why a session was refused, in words, not the code the log keeps.
                self.assertTrue(got[2][1].endswith(" · cihaza ulaşılamıyor"), got[2][1])
                self.assertNotIn("peer_offline", " ".join(g[1] for g in got))
                page.screenshot("kvm-log-long-names", sizes=((w, h),))
                page.keys(Keys.END)
                page.wait("listitem", text="Atölye bilgisayarı 299 ", within=listing)
                wait_end_shown(page, listing)
                whole(at_end=True)
                page.screenshot("kvm-log-long-names-end", sizes=((w, h),))
                page.keys(Keys.HOME)
                page.wait("listitem", text="Atölye bilgisayarı 0 ", within=listing)
        finally:
            page.resize(*SIZES[0])

    def test_z_a_device_in_a_list_of_ten_thousand_is_reached_by_keyboard_with_its_focus_ring_whole(self):
        # The account's device list as the service gives it, for the rest of the class (this case runs last).
        many = [{"deviceId": 970000 + i, "publicKey": "", "name": f"Aygıt {i:05d} " + "uzun" * 20} for i in range(10_000)]
        self.service.control("POST", "/__test/grants/devices", many)
        page = self.page
        page.go("Aygıtlar")
        page.click("button", "Yenile")
        group = page.wait("region", "Bağlı ama çevrim dışı (10000)", timeout=60)
        listing = page.tab_to("list", "Bağlı ama çevrim dışı", within=group)
        self.focus_seen("the list of ten thousand devices")
        # Two pages down, then Tab: the focus lands on the first device in view, not on one kept above it.
        page.keys(Keys.PAGE_DOWN, Keys.PAGE_DOWN, Keys.TAB)
        where = self.app.script("""
            const list = arguments[0].getBoundingClientRect();
            const inView = [...arguments[0].querySelectorAll('.vlist-row')].filter((r) => {
              const b = r.getBoundingClientRect(); return b.top >= list.top - 0.5 && b.bottom <= list.bottom + 0.5; });
            const row = document.activeElement.closest('.vlist-row');
            return [row && Number(row.getAttribute('aria-posinset')), Math.min(...inView.map((r) => Number(r.getAttribute('aria-posinset'))))];
        """, listing)
        self.assertEqual(where[0], where[1], "the focus is not on the first device in view")
        self.assertGreater(where[0], 1)
        self.focus_seen("the first device in view")
        page.keys(Keys.TAB)
        what = self.focus_seen("the next device")
        self.assertIn(f"Aygıt {where[0]:05d}", what)
        page.keys(Keys.ENTER)
        page.wait("heading", f"Aygıt {where[0]:05d} uzun", exact=False, within=page.wait("main"), timeout=30)


class ServiceGone(E2ECase):
    """The stand-in stopped while the window is open: each control says what happened beside it, what
    was typed stays, and the rest of the window keeps working."""

    @classmethod
    def start_instances(cls):
        cls.app = Instance("gone", service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        cls.page.resize(1280, 720)

    def test_the_service_going_away_is_said_beside_each_control_and_the_window_stays_usable(self):
        page = self.page
        page.go("Ayarlar")
        updates = page.wait("region", "Güncellemeler")
        page.go("Hesap")
        page.type("textbox", "E-posta ya da kullanıcı adı", "ayse@example.test")
        page.type("textbox", "Parola", "gizli")
        self.service.stop()

        page.click("button", "Giriş yap")
        form = page.wait("form", "Giriş yap")
        alert = page.wait("alert", within=form, timeout=60)
        # In the person's language: the page's own words, not the engine's English for a failed request.
        self.assertEqual(page.text(alert), "Hizmete ulaşılamıyor; bağlantınızı denetleyin.")
        self.assertEqual(page.find("textbox", "E-posta ya da kullanıcı adı").get_property("value"), "ayse@example.test")
        self.assertEqual(page.find("textbox", "Parola").get_property("value"), "gizli")
        self.assertTrue(page.find("button", "Giriş yap").is_enabled())
        page.screenshot("service-gone-sign-in")

        page.go("Ayarlar")
        updates = page.wait("region", "Güncellemeler")
        page.click("button", "Güncellemeleri denetle", within=updates)
        alert = page.wait("alert", within=updates, timeout=60)
        # This copy (no AppImage) does not update itself: what to do instead, in words, the code after them.
        self.assertEqual(page.text(alert), "Bu kopya kendini güncellemez: paketle kurulduysa paket yöneticisi, "
                                           "mağazadan kurulduysa mağaza günceller. (not_direct:standard)")
        button = page.wait("button", "Güncellemeleri denetle", within=updates)
        self.assertTrue(button.is_enabled())
        page.screenshot("service-gone-update-check")

        # Nobody signed in: the device list says so in words, and what to do, not as the bare code.
        page.go("Aygıtlar")
        failure = page.wait("alert", text="Aygıt listesi alınamadı", timeout=30)
        self.assertEqual(page.text(page.wait("alert", within=failure)),
                         "Bu bilgisayarda henüz kimse giriş yapmadı; önce Hesap bölümünden giriş yapın. (not_ready)")

        # The rest of the window: the sidebar by keyboard, another area, and back again.
        link = page.find("link", "Eşitleme", within=page.find("navigation", "Alanlar"))
        page.click(link)
        heading = page.wait("heading", "Eşitleme")
        self.assertTrue(focus_comes(page, heading), "the heading did not take the focus")
        self.assertEqual(page.overflows(), [])
        self.assertEqual(page.find_all("alert", within=page.wait("main")), [])


class LargeText(E2ECase):
    """The person's text size doubled on the desktop, which the engine shows as the page zoomed twice: a
    1024x768 window holds a 512x384 page. Each area still gets the window to show itself in, reached and
    read with the keyboard, with the emergency stop in view and no text cut."""

    @classmethod
    def start_instances(cls):
        cls.app = Instance("large-text", service=cls.service, display=cls.display, env={"GDK_DPI_SCALE": "2"})
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        cls.page.resize(1024, 768, zoom=2)

    def settled(self) -> None:
        """Waits until the page has stopped scrolling (ten drawings in a row at one place)."""
        self.page._async("""
            const done = arguments[0];
            const where = () => [scrollY, ...[...document.querySelectorAll("main, nav")].map((e) => e.scrollTop)].join();
            let last = where(), same = 0;
            const step = () => { const now = where(); same = now === last ? same + 1 : 0; last = now; if (same >= 10) done(true); else requestAnimationFrame(step); };
            requestAnimationFrame(step);
        """, timeout=10)

    def test_each_area_gets_the_window_with_the_text_doubled(self):
        page = self.page
        self.assertEqual(page.size(), (512, 384))
        nav = page.wait("navigation", "Alanlar")
        failed = {}
        for area in AREAS:
            # By keyboard: under the engine's zoom the driver's pointer lands elsewhere than it aims.
            page.tab_to("link", area, within=nav)
            page.keys(Keys.ENTER)
            heading = page.wait("heading", area, within=page.wait("main"))
            self.assertTrue(focus_comes(page, heading), f"{area}: the heading did not take the focus")
            page.keys(Keys.PAGE_DOWN)
            self.settled()
            # Paged down, the area has most of the window, or all of it is in view already.
            seen, whole = self.app.script("""
                const main = document.querySelector("main").getBoundingClientRect();
                const top = document.querySelector(".topbar").getBoundingClientRect();
                const area = document.querySelector("main > *").getBoundingClientRect();
                return [(Math.min(main.bottom, innerHeight) - Math.max(main.top, top.bottom, 0)) / innerHeight,
                        area.top >= top.bottom - 0.5 && area.bottom <= innerHeight + 0.5];
            """)
            self.assertTrue(seen > 0.75 or whole, f"{area}: paged down, the area shows in {seen:.0%} of the window")
            stop = page.find("button", "Acil durdur")
            self.assertTrue(self.app.script("""
                const r = arguments[0].getBoundingClientRect();
                return r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;
            """, stop), f"{area}: the emergency stop is not wholly in view")
            faults = page.layout_faults() + page.overflows()
            if faults:
                failed[area] = faults
        self.assertEqual(failed, {})
