"""Remote view between two instances: B serves its screen, A views it.

B runs on an Xvfb of its own with two RandR monitors, each painted a known colour with a white block
moving across it. A starts a view of B in its main window's page (`velornView`): the pictures are
captured and encoded on B, sent over the link's media tracks, and decoded in A's page with WebCodecs
and drawn on a canvas per monitor, whose pixels the test reads. A second frame channel opened in
the page is read by the harness and decoded with FFmpeg's decoder (python3-av): sizes and colours.
Also: a key-frame request, the monitor map choosing what a view shows, the pointer moved and a key
held on B's screen by A's input (injected on B's display) and positions off the monitors A is shown
refused, A's pointer over a pixel of a picture shown with bars landing on that pixel of B, A's wheel
notches turning B's wheel one for one, keypad and other keys typed into the view reaching B, a
monitor removed from B's screen mid-stream and set up again, a monitor resized mid-stream streaming
on at its new size, views started again and again, and the page's decoders released when the
application stops the view, and B's pointer drawn over the monitor it is on."""

import base64
import itertools
import struct
import time
import unittest

from velorn_e2e.errors import HarnessError, Unavailable
from velorn_e2e.link_pair import connect_ready, fp16, published_key
from velorn_e2e.screens import BLOCK_Y, MonitorDisplay
from velorn_e2e.testing import RelayedPairCase
from velorn_e2e.x11 import XView
from velorn_e2e.x11_windows import wait_windows

USER = 83
A, B = 8301, 8302
WAIT = 60
MONITORS = [("left", 0, 0, 640, 480), ("right", 640, 0, 640, 480)]
COLOURS = {"left": (0x20, 0x60, 0xC0), "right": (0xC0, 0x20, 0x20)}
TOLERANCE = 28   # per channel: limited-range YUV there and back, two decoders


def close_to(rgb, want) -> bool:
    return all(abs(a - b) <= TOLERANCE for a, b in zip(rgb, want))


def frame_messages(data: bytes):
    at = 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        yield data[at + 4:at + 4 + n]
        at += 4 + n


def video_frames(data: bytes):
    """(monitor, flags, width, height, config, payload) of each type-1 message."""
    for m in frame_messages(data):
        if not m or m[0] != 1:
            continue
        n = m[3]
        monitor = m[4:4 + n].decode()
        width, height, _ts, c = struct.unpack_from("<HHQH", m, 4 + n)
        config = m[18 + n:18 + n + c]
        yield monitor, m[1], width, height, config, m[18 + n + c:]


def decode_by_monitor(data: bytes) -> dict:
    """monitor -> decoded pictures as (width, height, mean RGB of the 32 x 32 top-left square)."""
    import av
    codecs, out = {}, {}
    for monitor, _flags, _w, _h, config, payload in video_frames(data):
        if config:
            codec = av.CodecContext.create("h264", "r")
            codec.extradata = bytes(config)
            codecs[monitor] = codec
        codec = codecs.get(monitor)
        if codec is None:
            continue
        for picture in codec.decode(av.Packet(bytes(payload))):
            rgb = picture.reformat(format="rgb24")
            plane = rgb.planes[0]
            raw = bytes(plane)
            sums = [0, 0, 0]
            for row in range(8, 40):
                line = raw[row * plane.line_size:row * plane.line_size + 40 * 3]
                for col in range(8, 40):
                    for c in range(3):
                        sums[c] += line[col * 3 + c]
            out.setdefault(monitor, []).append((picture.width, picture.height, tuple(s // 1024 for s in sums)))
    return out


class LinkView(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("view-a", "view-b")
    keyring = True
    granted = ("screen", "input")
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @classmethod
    def instance_displays(cls):
        cls.screen = MonitorDisplay(1280, 480, MONITORS)
        return cls.display, cls.screen

    @classmethod
    def start_instances(cls):
        try:
            MonitorDisplay.check()
            import av  # noqa: F401
        except (Unavailable, ImportError) as e:
            raise unittest.SkipTest(str(e))
        super().start_instances()
        # Painted after B's window is up, so they are on top of it; a painter maps its window a while
        # after it starts (a second and more on a busy machine), and until it has, a case reads B's
        # own window where the monitor's colour should be.
        for name, x, y, w, h in MONITORS:
            r, g, b = COLOURS[name]
            cls.screen.paint(x, y, w, h, f"0x{r:02x}{g:02x}{b:02x}")
        for r, g, b in COLOURS.values():
            wait_windows(cls.screen, name=f"^color=c=0x{r:02x}{g:02x}{b:02x}:", visible=True, timeout=WAIT)
        connect_ready(cls.service, cls.a, cls.b, timeout=WAIT)
        cls.ids = cls.remote_monitors()

    # --- the page ---------------------------------------------------------------------------------

    @classmethod
    def page_start(cls, monitors, slot="main"):
        """velornView.start in A's page into a 1280 x 480 box; waits for the command's answer."""
        cls.a.script("""
            const [device, monitors, slot] = arguments;
            window.__lv = window.__lv || {};
            let box = document.getElementById("lv-" + slot);
            if (box) box.remove();
            box = document.createElement("div");
            box.id = "lv-" + slot;
            box.style.cssText = "position:fixed;left:0;top:0;width:1280px;height:480px;display:flex;z-index:9";
            document.body.append(box);
            window.__lv[slot] = { done: false };
            velornView.start(device, monitors, box).then(
                (h) => { window.__lv[slot] = { done: true, ok: true, h }; },
                (e) => { window.__lv[slot] = { done: true, ok: false, error: String(e) }; });
        """, B, monitors, slot)
        result = cls.page_wait("const s = window.__lv[arguments[0]]; return s.done ? {ok: s.ok, error: s.error || null} : null;",
                               slot)
        if not result["ok"]:
            raise HarnessError(f"link_view_start: {result['error']}")

    @classmethod
    def page_wait(cls, body, *args, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            value = cls.a.script(body, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                state = cls.a.script("""return {decode: document.body.dataset.viewDecode || null,
                    decodeError: document.body.dataset.viewDecodeError || null,
                    boxes: Array.from(document.querySelectorAll("[id^=lv-]"), (e) => Object.assign({id: e.id}, e.dataset)),
                    monitors: Array.from(document.querySelectorAll("[data-monitor]"), (e) => Object.assign({}, e.dataset))};""")
                raise HarnessError(f"page: not within {timeout} s: {body}; page: {state}")
            time.sleep(0.1)

    @classmethod
    def remote_monitors(cls) -> list:
        """B's monitor ids as the view hears them: a view that asks for none gets the list."""
        mark = cls.a.event_mark()
        cls.page_start([])
        event = cls.a.wait_event("link:view", since=mark, timeout=WAIT,
                                 match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
        return [row["id"] for row in event["payload"]["remote"]]

    def canvas_pixel(self, monitor, x, y):
        return self.a.script("""
            const el = document.querySelector(`#lv-main [data-monitor="${CSS.escape(arguments[0])}"] canvas.view-picture`);
            if (!el || !el.width || !el.dataset.picture) return null;
            // The canvas holds the picture at its displayed size: a picture point scales to it.
            const s = el.width / Number(el.dataset.picture.split("x")[0]);
            return Array.from(el.getContext("2d").getImageData(Math.floor(arguments[1] * s), Math.floor(arguments[2] * s), 1, 1).data.slice(0, 3));
        """, monitor, x, y)

    def tap(self, monitors, count, configured=()):
        """Opens a frame channel in A's page, hands it to the running view and returns the first
        `count` messages' bytes ([u32 length][message] each), or more until a video message with its
        configuration has come for each monitor of `configured` (on a busy machine one monitor's
        pictures can fill the first `count`)."""
        self.a.script("""
            const id = velornVideo.channelId();
            window.__tap = { id, msgs: [], limit: arguments[0], waiting: new Set(arguments[1]) };
            const configured = (m) => {  // a type-1 message whose configuration is not empty: its monitor
              if (m.length < 4 || m[0] !== 1 || m.length < 18 + m[3]) return null;
              const n = m[3];
              return (m[16 + n] | (m[17 + n] << 8)) ? new TextDecoder().decode(m.subarray(4, 4 + n)) : null;
            };
            velornVideo.readChannel(id, (m) => {
              const tap = window.__tap;
              if (tap.msgs.length >= tap.limit && !tap.waiting.size) return;
              tap.msgs.push(m.slice());
              tap.waiting.delete(configured(m));
            });
        """, count, list(configured))
        tap_id = self.a.script("return window.__tap.id;")
        self.a.invoke("link_view_start", {"deviceId": B, "monitors": monitors, "frames": tap_id})
        self.page_wait("return window.__tap.msgs.length >= window.__tap.limit && !window.__tap.waiting.size;")
        encoded = self.a.script("""
            const parts = [];
            for (const m of window.__tap.msgs) {
              const head = new Uint8Array(4);
              new DataView(head.buffer).setUint32(0, m.length, true);
              parts.push(head, m);
            }
            let s = "";
            for (const p of parts) for (let i = 0; i < p.length; i += 8192) s += String.fromCharCode(...p.subarray(i, i + 8192));
            return btoa(s);
        """)
        return base64.b64decode(encoded)

    # --- cases ------------------------------------------------------------------------------------

    def test_1_both_monitors_decode_in_the_page_with_their_colours(self):
        self.assertEqual(len(self.ids), 2, self.ids)
        self.page_start(self.ids)
        for monitor in self.ids:
            self.page_wait(f"""
                const el = document.querySelector(`#lv-main [data-monitor="{monitor}"]`);
                return el && Number(el.dataset.decoded || 0) >= 10;""")
        size = {m: self.a.script(f"""const c = document.querySelector(`#lv-main [data-monitor="{m}"] canvas`);
                                  return [c.width, c.height];""") for m in self.ids}
        self.assertEqual(list(size.values()), [[640, 480], [640, 480]], size)
        # Above the moving block each monitor shows its own colour (once the first pictures' rate has
        # come up); which id is which comes from the colour itself (the ids are hashes).
        deadline = time.monotonic() + 10
        while sorted(filter(None, map(self.close_colour, self.ids))) != ["left", "right"]:
            if time.monotonic() > deadline:
                self.fail([self.canvas_pixel(m, 20, BLOCK_Y // 2) for m in self.ids])
            time.sleep(0.1)
        self.assertEqual(self.a.script("return document.body.dataset.viewDecode || null;"), "ok")

    def test_10_a_view_at_half_size_is_converted_by_the_page_in_its_colours(self):
        # The view's box shrunk to half: each monitor's canvas follows it, and its pictures (I420 from
        # the engine's decoder) are converted in the page, each monitor still in its own colour.
        self.page_start(self.ids)
        self.a.script('document.getElementById("lv-main").style.cssText += ";width:640px;height:240px";')
        for monitor in self.ids:
            self.page_wait(f"""
                const c = document.querySelector(`#lv-main [data-monitor="{monitor}"] canvas`);
                return c && c.width === 320 && c.height === 240 && c.dataset.conversion === "page";""")
        deadline = time.monotonic() + 10
        while sorted(filter(None, map(self.close_colour, self.ids))) != ["left", "right"]:
            if time.monotonic() > deadline:
                self.fail([self.canvas_pixel(m, 20, BLOCK_Y // 2) for m in self.ids])
            time.sleep(0.1)

    def test_11_quick_restarts_of_a_view_all_start(self):
        # A start opens the screen, cursor and input channels; the service is asked once for them
        # (per feature, for a while), so views started again and again stay within the request budget.
        for i in range(30):
            channel = self.a.script("""const id = velornVideo.channelId();
                                       velornVideo.readChannel(id, () => {}).catch(() => {}); return id;""")
            answer = self.a.call("link_view_start", {"deviceId": B, "monitors": self.ids[:1], "frames": channel})
            self.assertTrue(answer["ok"], f"start {i + 1}: {answer}")
            mark = self.a.event_mark()
            self.a.invoke("link_view_stop", {"deviceId": B})
            self.a.wait_event("link:view", since=mark, timeout=WAIT, match=lambda p: p.get("kind") == "stopped")

    def test_12_a_resized_monitor_streams_on_at_its_new_size(self):
        self.page_start(self.ids)
        for m in self.ids:
            self.canvas_colour_of(m)  # a picture has come
        deadline = time.monotonic() + 10
        while True:
            names = {m: self.close_colour(m) for m in self.ids}
            if sorted(n for n in names.values() if n) == ["left", "right"]:
                break
            if time.monotonic() > deadline:
                self.fail(names)
            time.sleep(0.1)
        right = [m for m, name in names.items() if name == "right"][0]
        _, x, y, w, h = MONITORS[1]
        mark = self.a.event_mark()
        # One request after the other from one client: the monitor is never seen gone in between.
        self.screen.run("xrandr", "--delmonitor", "right", "--setmonitor", "right", f"480/120x360/90+{x}+{y}", "none")
        try:
            picture = f"""document.querySelector(`#lv-main [data-monitor="{right}"] canvas`)"""
            self.page_wait(f"""const c = {picture}; return c && c.dataset.picture === "480x360";""")
            before = self.decoded(right)
            self.page_wait(f"""const el = document.querySelector(`#lv-main [data-monitor="{right}"]`);
                               return Number(el.dataset.decoded || 0) >= {before + 5};""")
            # The view went on: not stopped, and the monitor not ended on the sender's side.
            ended = [e["payload"] for e in self.a.events("link:view") if e["seq"] >= mark
                     and (e["payload"].get("kind") == "stopped" or (e["payload"].get("kind") == "state"
                                                                   and e["payload"].get("code") == 4))]
            self.assertEqual(ended, [])
            # The sender's capability record still says it can share its screen.
            send = self.b.invoke("link_caps_recheck")["features"]["screen_send"]
            self.assertEqual(send["state"], "supported", send)
        finally:
            self.screen.run("xrandr", "--delmonitor", "right", "--setmonitor", "right", f"{w}/160x{h}/120+{x}+{y}", "none")
        self.page_wait(f"""const c = {picture}; return c && c.dataset.picture === "{w}x{h}";""")

    def test_13_a_view_the_back_end_stops_releases_the_pages_decoders(self):
        self.page_start(self.ids)
        for monitor in self.ids:
            self.page_wait(f"""const el = document.querySelector(`#lv-main [data-monitor="{monitor}"]`);
                               return el && Number(el.dataset.decoded || 0) >= 5;""")
        held = self.a.script("""window.__held = [...window.__lv.main.h.view.monitors.values()];
                                return window.__held.map((p) => p.decoder.state);""")
        self.assertEqual(held, ["configured", "configured"])
        # Stopped by the application, not through the page's own handle.
        mark = self.a.event_mark()
        self.a.invoke("link_view_stop", {"deviceId": B})
        self.a.wait_event("link:view", since=mark, timeout=WAIT, match=lambda p: p.get("kind") == "stopped")
        self.page_wait("""return window.__held.every((p) => p.decoder.state === "closed")
                            && window.__lv.main.h.view.monitors.size === 0
                            && document.querySelectorAll("#lv-main [data-monitor]").length === 0;""")

    def test_2_the_frame_channel_decodes_with_ffmpeg(self):
        data = self.tap(self.ids, 120, configured=self.ids)
        frames = list(video_frames(data))
        self.assertTrue(frames, "no video frames on the channel")
        first = {}
        for monitor, flags, w, h, config, _ in frames:
            if config:
                first.setdefault(monitor, (flags, w, h))
        # Each monitor's configuration comes on a key frame, with the picture's size.
        self.assertEqual(sorted(first), sorted(self.ids))
        for monitor, (flags, w, h) in first.items():
            self.assertEqual((flags & 3, w, h), (3, 640, 480), monitor)
        pictures = decode_by_monitor(data)
        self.assertEqual(sorted(pictures), sorted(self.ids))
        colours = {}
        for monitor, list_ in pictures.items():
            self.assertTrue(all((w, h) == (640, 480) for w, h, _ in list_), list_[:3])
            colours[monitor] = [name for name, want in COLOURS.items() if close_to(list_[-1][2], want)]
        self.assertEqual(sorted(sum(colours.values(), [])), ["left", "right"], pictures)

    def test_3_a_key_frame_request_brings_a_key_frame(self):
        self.page_start(self.ids)
        self.tap(self.ids, 5)  # the channel is the tap's from here on
        self.a.script("window.__tap.msgs = []; window.__tap.limit = 100000;")
        self.a.invoke("link_view_keyframe", {"deviceId": B, "monitor": self.ids[0]})
        self.page_wait(f"""
            return window.__tap.msgs.some((m) => m[0] === 1 && (m[1] & 1) &&
                new TextDecoder().decode(m.subarray(4, 4 + m[3])) === "{self.ids[0]}");""", timeout=10)

    def test_4_the_monitor_map_chooses_what_a_view_shows(self):
        before = self.a.invoke("link_screen_map_get", {"deviceId": B})["map"]["entries"]
        excluded, shown = self.ids
        try:
            status = self.a.invoke("link_screen_map_set", {"deviceId": B, "map": {"entries": [
                {"remoteMonitorId": excluded, "mode": "exclude"}, {"remoteMonitorId": shown, "mode": "show"}]}})
            modes = {e["remoteMonitorId"]: e["mode"] for e in status["map"]["entries"]}
            self.assertEqual((modes[excluded], modes[shown]), ("exclude", "show"))
            mark = self.a.event_mark()
            self.a.invoke("link_view_stop", {"deviceId": B})
            self.a.wait_event("link:view", since=mark, match=lambda p: p.get("kind") == "stopped")
            mark = self.a.event_mark()
            self.page_start([])
            tracks = self.a.wait_event("link:view", since=mark, timeout=WAIT,
                                       match=lambda p: p.get("kind") == "tracks")
            self.assertEqual(tracks["payload"]["monitors"], [shown])
            # Bad maps change nothing.
            for bad, code in (({"entries": [{"remoteMonitorId": "x" * 129, "mode": "show"}]}, "bad_id"),
                              ({"entries": [{"remoteMonitorId": "d", "mode": "show"}] * 2}, "duplicate"),
                              ({"entries": [{"remoteMonitorId": f"m{i}", "mode": "show"} for i in range(17)]},
                               "too_many"),
                              ({"entries": "no"}, "bad_map"),
                              ({"entries": [{"remoteMonitorId": shown, "mode": "sometimes"}]}, "bad_map")):
                with self.subTest(code):
                    self.assertEqual(self.a.invoke_error("link_screen_map_set", {"deviceId": B, "map": bad}), code)
            after = self.a.invoke("link_screen_map_get", {"deviceId": B})["map"]["entries"]
            self.assertEqual({e["remoteMonitorId"]: e["mode"] for e in after}, modes)
        finally:
            self.a.invoke("link_screen_map_set", {"deviceId": B, "map": {"entries": [
                {"remoteMonitorId": e["remoteMonitorId"], "mode": e["mode"]} for e in before]}})

    def test_5_the_pointer_and_keys_act_on_the_served_monitor(self):
        # The input channel opens with the view; a batch before it answers "input_unavailable".
        self.page_start(self.ids)
        # Moved once both monitors are shown, as a person would: until B has the new view's request, a
        # position on its second monitor is one B does not show A yet, and is refused.
        colours = [self.canvas_colour_of(m) for m in self.ids]
        self.view_input_once_open([{"t": "abs", "screen": 2, "x": 32768, "y": 16384}], waiting_error="input_unavailable")
        # Screen 2 is the second requested monitor, wherever it sits on B's desktop.
        second = [m for m in MONITORS if close_to(colours[1], COLOURS[m[0]])][0]
        _, x, y, w, h = second
        want = (x + (w - 1) * 32768 // 65535, y + (h - 1) * 16384 // 65535)
        self.wait_for(lambda: self.screen.pointer() == want, lambda: f"pointer at {self.screen.pointer()}, not {want}")
        # A key held from A is down on B's display until A lets it go (usage 4 is the A key).
        view = XView(self.screen.name)
        self.addCleanup(view.close)
        code = view.keycode("a")
        self.view_input([{"t": "key", "usage": 4, "down": True}])
        self.wait_for(lambda: code in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        self.view_input([{"t": "key", "usage": 4, "down": False}])
        self.wait_for(lambda: code not in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        # Leaving the view releases what A still holds there.
        self.view_input([{"t": "key", "usage": 4, "down": True}])
        self.wait_for(lambda: code in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        self.view_input([{"t": "leave"}])
        self.wait_for(lambda: code not in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")

    def test_5b_pointer_positions_off_the_shown_monitors_are_refused(self):
        # The view shows one monitor: screen 1 is it. A screen number it is not shown, and a point of
        # B's whole desktop (screen 0) on the other monitor, reach nothing on B.
        shown = self.ids[0]
        self.page_start([shown])
        where = [m for m in MONITORS if close_to(self.canvas_colour_of(shown), COLOURS[m[0]])][0]
        _, x, y, w, h = where
        self.view_input_once_open([{"t": "abs", "screen": 1, "x": 32768, "y": 16384}])
        good = (x + (w - 1) * 32768 // 65535, y + (h - 1) * 16384 // 65535)
        self.wait_for(lambda: self.screen.pointer() == good, lambda: f"pointer at {self.screen.pointer()}, not {good}")
        view = XView(self.screen.name)
        self.addCleanup(view.close)
        code = view.keycode("a")
        other_x = 65535 if x == 0 else 0  # screen 0 is B's whole desktop: the other monitor's side of it
        for refused in ({"t": "abs", "screen": 2, "x": 100, "y": 100}, {"t": "abs", "screen": 3, "x": 100, "y": 100},
                        {"t": "abs", "screen": 255, "x": 100, "y": 100},
                        {"t": "abs", "screen": 0, "x": other_x, "y": 32768}):
            with self.subTest(refused):
                # The key after it shows B has handled the position; the pointer stayed where it was.
                self.view_input([refused, {"t": "key", "usage": 4, "down": True}])
                self.wait_for(lambda: code in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
                self.assertEqual(self.screen.pointer(), good)
                self.view_input([{"t": "key", "usage": 4, "down": False}])
                self.wait_for(lambda: code not in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        self.view_input([{"t": "leave"}])

    def test_5c_the_pointer_over_a_pixel_of_the_picture_lands_on_that_pixel(self):
        # One monitor in a box twice as wide as its picture: the picture sits in the middle at its own
        # size with bars either side. The pointer moved over a pixel of it, as a person moves it, puts
        # B's pointer on that pixel of the monitor: its corners, the far ones too, and pixels between.
        shown = self.ids[0]
        self.page_start([shown])
        where = [m for m in MONITORS if close_to(self.canvas_colour_of(shown), COLOURS[m[0]])][0]
        _, x0, y0, w, h = where
        self.view_input_once_open([{"t": "win", "x": 0, "y": 0}])
        box = self.a.script("""
            const el = document.querySelector(`#lv-main [data-monitor="${CSS.escape(arguments[0])}"] canvas.view-picture`);
            const r = el.getBoundingClientRect();
            return {left: r.left, top: r.top, width: r.width, height: r.height, picture: el.dataset.picture};""", shown)
        self.assertEqual(box["picture"], f"{w}x{h}", box)
        self.assertEqual((box["width"], box["height"]), (2 * w, h), box)
        left = box["left"] + w // 2  # the bar on the left is half the picture wide
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        for px, py in ((0, 0), (w - 1, h - 1), (w - 1, 0), (0, h - 1), (1, 2), (w // 2 + 1, h // 3), (w - 2, h - 2)):
            with self.subTest(pixel=(px, py)):
                actions = ActionBuilder(self.a.driver)
                actions.pointer_action.move_to_location(int(left + px), int(box["top"] + py))
                actions.perform()
                want = (x0 + px, y0 + py)
                self.wait_for(lambda: self.screen.pointer() == want,
                              lambda: f"B's pointer at {self.screen.pointer()}, not {want}")
        # B's pointer is drawn where it is on the picture, not on the bars: its hot spot under the
        # point the pointer was moved to. The painters hide a still pointer after a second: it keeps
        # moving by a pixel.
        self.screen.run("xsetroot", "-cursor_name", "left_ptr")
        for px, py, step in ((1, 1, 1), (w - 2, h - 2, -1)):
            with self.subTest(drawn=(px, py)):
                deadline = time.monotonic() + WAIT
                n = 0
                while True:
                    n += 1
                    at = (int(left + px + step * (n % 2)), int(box["top"] + py))
                    actions = ActionBuilder(self.a.driver)
                    actions.pointer_action.move_to_location(*at)
                    actions.perform()
                    drawn = self.a.script("""
                        const el = document.querySelector(`#lv-main [data-monitor="${CSS.escape(arguments[0])}"]`);
                        const p = el && el.querySelector("canvas.view-pointer");
                        const v = window.__lv.main.h.view;
                        const image = p && v.images.get(Number(p.dataset.serial));
                        if (!p || p.style.display !== "block" || !image) return null;
                        const r = p.getBoundingClientRect();
                        return [r.left + image.hotX * r.width / image.w, r.top + image.hotY * r.height / image.h];""", shown)
                    if drawn and abs(drawn[0] - at[0]) <= 2 and abs(drawn[1] - at[1]) <= 2:
                        break
                    if time.monotonic() > deadline:
                        self.fail(f"B's pointer drawn with its hot spot at {drawn}, not at {at}")
                    time.sleep(0.1)
        self.view_input([{"t": "leave"}])

    def test_5d_each_wheel_notch_over_the_picture_is_one_notch_on_b_the_same_way(self):
        # Notches of A's wheel over the picture, as a person turns it (the display's wheel buttons: 4
        # up, 5 down, 6 left, 7 right), come out on B one for one and in the same direction.
        shown = self.ids[0]
        self.page_start([shown])
        self.canvas_colour_of(shown)
        self.view_input_once_open([{"t": "win", "x": 0, "y": 0}])
        from velorn_e2e.page import Page
        from velorn_e2e.x11 import RawPresses, xdotool
        page = Page(self.a)
        origin = [dict(line.split("=", 1) for line in xdotool(self.a.display, "getwindowgeometry", "--shell", w).split())
                  for w in page._main_windows()]
        window = max(origin, key=lambda g: int(g["WIDTH"]) * int(g["HEIGHT"]))
        middle = self.a.script("""
            const el = document.querySelector(`#lv-main [data-monitor="${CSS.escape(arguments[0])}"] canvas.view-picture`);
            const r = el.getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""", shown)
        presses = RawPresses(self.screen.name)
        self.addCleanup(presses.close)
        xdotool(self.a.display, "mousemove", str(int(window["X"]) + middle[0]), str(int(window["Y"]) + middle[1]))
        for button in (5, 4, 4, 6, 7, 5):
            with self.subTest(button=button):
                xdotool(self.a.display, "click", str(button))
                self.assertEqual(presses.next(), ("button", button))
        # Nothing more came of them: the next press on B is a key A sends after them.
        view = XView(self.screen.name)
        self.addCleanup(view.close)
        self.view_input([{"t": "key", "usage": 0x47, "down": True}, {"t": "key", "usage": 0x47, "down": False}])
        self.assertEqual(presses.next(), ("key", view.keycode("Scroll_Lock")))
        self.view_input([{"t": "leave"}])

    def test_5e_the_keypad_and_the_other_keys_typed_over_the_picture_reach_b(self):
        # Keys of A's keyboard typed into the view, as a person types them (the display's keyboard),
        # reach B as the same keys: those of the keypad and the others beyond the letters, digits and
        # arrows (keysyms of their first level, so no Shift comes with them).
        shown = self.ids[0]
        self.page_start([shown])
        self.canvas_colour_of(shown)
        self.view_input_once_open([{"t": "win", "x": 0, "y": 0}])
        from velorn_e2e.page import Page
        from velorn_e2e.x11 import RawPresses, xdotool
        windows = Page(self.a)._main_windows()
        geometry = {w: dict(line.split("=", 1) for line in xdotool(self.a.display, "getwindowgeometry", "--shell", w).split())
                    for w in windows}
        window = max(windows, key=lambda w: int(geometry[w]["WIDTH"]) * int(geometry[w]["HEIGHT"]))
        middle = self.a.script("""
            const el = document.querySelector(`#lv-main [data-monitor="${CSS.escape(arguments[0])}"] canvas.view-picture`);
            const r = el.getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""", shown)
        xdotool(self.a.display, "windowfocus", "--sync", window)
        xdotool(self.a.display, "mousemove", str(int(geometry[window]["X"]) + middle[0]),
                str(int(geometry[window]["Y"]) + middle[1]), "click", "1")
        self.page_wait("return document.activeElement && document.activeElement.classList.contains('view-monitor');")
        presses = RawPresses(self.screen.name)
        self.addCleanup(presses.close)
        view = XView(self.screen.name)
        self.addCleanup(view.close)

        def next_key():
            while True:
                got = presses.next()
                if got is None or got[0] == "key":
                    return got

        for keysym in ("KP_End", "KP_Add", "KP_Enter", "KP_Divide", "Pause", "Menu"):
            with self.subTest(keysym=keysym):
                xdotool(self.a.display, "key", keysym)
                self.assertEqual(next_key(), ("key", view.keycode(keysym)))
        self.view_input([{"t": "leave"}])

    def view_input(self, events):
        answer = self.a.call("link_view_input", {"deviceId": B, "events": events})
        self.assertTrue(answer["ok"], answer)

    def view_input_once_open(self, events, waiting_error=None):
        # Sends `events` as soon as the view's input channel takes them; while it is not open yet, each
        # refusal is `waiting_error` when one is given.
        deadline = time.monotonic() + WAIT
        while True:
            answer = self.a.call("link_view_input", {"deviceId": B, "events": events})
            if answer["ok"]:
                return
            if waiting_error is not None:
                self.assertEqual(answer["error"], waiting_error)
            if time.monotonic() > deadline:
                self.fail(f"the input channel never opened; B: {self.kvm_lines(self.b)}")
            time.sleep(0.2)

    def wait_for(self, done, what, timeout=10):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                self.fail(what())
            time.sleep(0.05)

    @staticmethod
    def kvm_lines(inst):
        return [line[11:] for line in inst.log().splitlines() if "kvm" in line][-20:]

    def test_9_a_revoked_input_grant_ends_the_input_and_refuses_it_again(self):
        # Last: B's input grant to A stays revoked.
        self.page_start(self.ids)
        view = XView(self.screen.name)
        self.addCleanup(view.close)
        code = view.keycode("a")
        self.view_input_once_open([{"t": "key", "usage": 4, "down": True}])
        self.wait_for(lambda: code in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        # The service knows A, so B's changed grant is stored there and B keeps its screen grant.
        self.service.control("POST", "/__test/grants/devices", [
            {"deviceId": d, "publicKey": published_key(self.service, d), "name": n,
             "fp16": fp16(published_key(self.service, d))} for d, n in zip(self.devices, self.names)])
        mark = self.a.event_mark()
        self.b.invoke("grant_set", {"deviceId": A, "feature": "input", "on": False})
        # B lets go of what A held and ends the session; A's next input channel is refused, its
        # pictures keep coming.
        self.wait_for(lambda: code not in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        refused = self.a.wait_event("link:view", since=mark, timeout=WAIT,
                                    match=lambda p: p.get("kind") == "input" and not p.get("ok"))
        self.assertEqual(refused["payload"]["reason"], "not_granted", refused)
        self.assertEqual(self.a.call("link_view_input", {"deviceId": B, "events": [
            {"t": "key", "usage": 4, "down": True}]}), {"ok": False, "error": "input_unavailable"})
        self.assertNotIn(code, view.keys_down())
        self.assertFalse(self.b.invoke("kvm_status")["controllable"])
        before = self.decoded(self.ids[0])
        self.page_wait(f"""const el = document.querySelector(`#lv-main [data-monitor="{self.ids[0]}"]`);
                           return el && Number(el.dataset.decoded || 0) >= {before + 10};""")
        self.assertEqual(self.b.invoke("grants_state")["mine"][0]["features"], ["screen"])

    def canvas_colour_of(self, monitor):
        self.page_wait(f"""const el = document.querySelector(`#lv-main [data-monitor="{monitor}"]`);
                           return el && Number(el.dataset.decoded || 0) >= 1;""")
        return self.canvas_pixel(monitor, 20, BLOCK_Y // 2)

    def test_6_hostile_starts_are_refused(self):
        cases = [
            ({"deviceId": B, "monitors": ["m"] * 17, "frames": "x" * 16}, "bad_monitors"),
            ({"deviceId": B, "monitors": ["x" * 129], "frames": "x" * 16}, "bad_monitors"),
            ({"deviceId": B, "monitors": [], "frames": "not-a-channel-of-this-window"}, "bad_frames"),
        ]
        for args, code in cases:
            with self.subTest(code):
                self.assertEqual(self.a.invoke_error("link_view_start", args), code)

    def test_8_the_peers_pointer_is_drawn_over_its_monitor(self):
        self.page_start(self.ids)
        self.screen.run("xsetroot", "-cursor_name", "left_ptr")
        deadline = time.monotonic() + WAIT
        # The pointer goes to the middle of the left monitor, then of the right one. The painters hide
        # a still pointer after a second (a hidden pointer is drawn nowhere): it keeps moving a little.
        for name, x, y, w, h in MONITORS:
            step = 0
            while True:
                step += 1
                self.screen.run("xdotool", "mousemove", str(x + w // 2 + step % 2), str(y + h // 2))
                shown = self.a.script("""
                    const out = {};
                    for (const el of document.querySelectorAll("#lv-main [data-monitor]")) {
                      const p = el.querySelector("canvas.view-pointer");
                      out[el.dataset.monitor] = p && p.style.display === "block" ? [p.width, p.height, p.dataset.serial] : null;
                    }
                    return out;""")
                visible = [m for m, v in shown.items() if v]
                if len(visible) == 1 and self.close_colour(visible[0]) == name:
                    break
                if time.monotonic() > deadline:
                    known = self.a.script("""const v = window.__lv.main.h.view;
                        return {pointers: Array.from(v.pointers.values(), (p) => [p.monitor, p.x, p.y, p.visible, p.serial]),
                                images: Array.from(v.images.keys()), closed: v.closed, received: v.received,
                                box: Object.assign({}, document.getElementById("lv-main").dataset),
                                monitors: Array.from(document.querySelectorAll("#lv-main [data-monitor]"),
                                                     (e) => Object.assign({}, e.dataset))};""")
                    self.fail(f"pointer over {name}: {shown}; page: {known}")
                time.sleep(0.1)
            width, height, serial = shown[visible[0]]
            self.assertTrue(0 < width <= 64 and 0 < height <= 64 and serial, shown)

    def close_colour(self, monitor):
        rgb = self.canvas_pixel(monitor, 20, BLOCK_Y // 2)
        found = [n for n, want in COLOURS.items() if rgb and close_to(rgb, want)]
        return found[0] if found else None

    def decoded(self, monitor) -> int:
        return self.a.script(f"""const el = document.querySelector(`#lv-main [data-monitor="{monitor}"]`);
                                 return el ? Number(el.dataset.decoded || 0) : 0;""")

    def test_7_a_monitor_removed_mid_stream_leaves_the_other_and_comes_back(self):
        self.page_start(self.ids)
        names = {}
        for m in self.ids:
            deadline = time.monotonic() + WAIT
            while m not in names:
                rgb = self.canvas_pixel(m, 20, BLOCK_Y // 2)
                found = [n for n, want in COLOURS.items() if rgb and close_to(rgb, want)]
                if found:
                    names[m] = found[0]
                elif time.monotonic() > deadline:
                    self.fail(f"{m} shows {rgb}")
                else:
                    time.sleep(0.1)
        gone = [m for m in self.ids if names[m] == "right"][0]
        kept = [m for m in self.ids if m != gone][0]
        mark = self.a.event_mark()
        self.screen.run("xrandr", "--delmonitor", "right")
        try:
            event = self.a.wait_event("link:view", since=mark, timeout=WAIT, match=lambda p: p.get("kind") == "monitors"
                                      and any(r["id"] == gone and r["missing"] for r in p["remote"]))
            self.assertFalse([r for r in event["payload"]["remote"] if r["id"] == kept][0]["missing"])
            before = self.decoded(kept)
            self.page_wait(f"return {before + 10} <= " + f"""(() => {{
                const el = document.querySelector(`#lv-main [data-monitor="{kept}"]`);
                return Number(el.dataset.decoded || 0); }})();""")
        finally:
            mark = self.a.event_mark()
            _, x, y, w, h = MONITORS[1]
            self.screen.run("xrandr", "--setmonitor", "right", f"{w}/160x{h}/120+{x}+{y}", "none")
        self.a.wait_event("link:view", since=mark, timeout=WAIT, match=lambda p: p.get("kind") == "monitors"
                          and any(r["id"] == gone and not r["missing"] for r in p["remote"]))
        # The view still asks for it: its pictures come again.
        self.page_start(self.ids)
        before = self.decoded(gone)
        self.page_wait(f"""const el = document.querySelector(`#lv-main [data-monitor="{gone}"]`);
                           return el && Number(el.dataset.decoded || 0) >= {before + 5};""")

    def test_page_records_split_anywhere_come_out_whole(self):
        # Three records (one empty, one longer than a chunk) cut into two chunks at every byte, then fed
        # a byte at a time; a message whole inside its chunk is a view of it, not a copy.
        result = self.a.script("""
            const msgs = [Uint8Array.of(1, 2, 3), new Uint8Array(0), Uint8Array.from({length: 300}, (_, i) => i & 255)];
            const parts = [];
            for (const m of msgs) {
              const head = new Uint8Array(4);
              new DataView(head.buffer).setUint32(0, m.length, true);
              parts.push(...head, ...m);
            }
            const stream = Uint8Array.from(parts);
            const same = (got) => got.length === msgs.length && got.every((g, i) => g.length === msgs[i].length && g.every((b, j) => b === msgs[i][j]));
            const bad = [];
            for (let cut = 0; cut <= stream.length; cut++) {
              const got = [];
              const r = new velornVideo.Records((m) => got.push(m.slice()));
              r.push(stream.slice(0, cut));
              r.push(stream.slice(cut));
              if (!same(got) || !r.idle) bad.push(cut);
            }
            const got = [];
            const r = new velornVideo.Records((m) => got.push(m.slice()));
            for (const b of stream) r.push(Uint8Array.of(b));
            const whole = stream.slice();
            const views = [];
            new velornVideo.Records((m) => views.push(m.buffer === whole.buffer)).push(whole);
            return { bad, bytewise: same(got), views };
        """)
        self.assertEqual(result, {"bad": [], "bytewise": True, "views": [True, True, True]})

    def test_page_hostile_records_end_the_channel_or_are_skipped(self):
        # A length past the limit ends the channel at once (nothing is allocated for it); a message
        # the page cannot take is skipped and the next one still comes.
        result = self.a.script("""
            const huge = Uint8Array.of(0xff, 0xff, 0xff, 0xff, 1, 2);
            let thrown = null;
            try { new velornVideo.Records(() => {}).push(huge); } catch (e) { thrown = String(e); }
            const got = [];
            const r = new velornVideo.Records((m) => { if (m[0] === 9) throw new Error("no"); got.push(m[0]); });
            r.push(Uint8Array.of(1, 0, 0, 0, 9, 1, 0, 0, 0, 7));
            const view = new velornVideo.FrameView(document.createElement("div"));
            for (const m of [Uint8Array.of(1), Uint8Array.of(1, 1, 0, 5, 65), Uint8Array.of(3, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255)])
              view.handle(m);
            return { thrown, got, monitors: view.monitors.size };
        """)
        self.assertIn("message of 4294967295 bytes", result["thrown"] or "")
        self.assertEqual(result["got"], [7])
        self.assertEqual(result["monitors"], 0)

    def test_page_keeps_the_pointers_of_the_16_monitors_last_moved(self):
        # Pointer positions under 40 monitor names, m0 moved again along the way: the page keeps the
        # newest position of the 16 monitors last moved, as the native side does.
        result = self.a.script("""
            const view = new velornVideo.FrameView(document.createElement("div"));
            const position = (name, x) => {
              const n = new TextEncoder().encode(name);
              const m = new Uint8Array(2 + n.length + 9);
              m.set([2, n.length]);
              m.set(n, 2);
              new DataView(m.buffer).setUint16(2 + n.length, x, true);
              return m;
            };
            view.handle(position("m0", 0));
            for (let i = 1; i < 40; i++) {
              view.handle(position("m" + i, i));
              if (i % 10 === 0) view.handle(position("m0", i));
            }
            return { kept: Array.from(view.pointers.keys()), x: view.pointers.get("m0")?.x };
        """)
        self.assertEqual(result["kept"], [f"m{i}" for i in range(25, 31)] + ["m0"] + [f"m{i}" for i in range(31, 40)])
        self.assertEqual(result["x"], 30)

    def test_page_draws_the_newest_picture_once_and_closes_the_rest(self):
        # Pictures decoded faster than the display refreshes: only the newest is drawn; the older
        # ones are closed as soon as a newer one comes.
        self.a.script("""
            const box = document.createElement("div");
            document.body.append(box);
            const drawn = [];
            const view = new velornVideo.FrameView(box, { drawn: (m, w, h) => drawn.push([m, w, h]) });
            const p = view.picture("m");
            const src = document.createElement("canvas");
            src.width = 64;
            src.height = 32;
            const g = src.getContext("2d");
            const frames = ["#ff0000", "#00ff00", "#0000ff"].map((colour, i) => {
              g.fillStyle = colour;
              g.fillRect(0, 0, 64, 32);
              return new VideoFrame(src, { timestamp: i * 1000 });
            });
            for (const f of frames) p.decodedFrame(f);
            window.__newest = { box, view, p, frames, drawn, closed: frames.slice(0, 2).map((f) => f.format === null) };
        """)
        self.page_wait("return window.__newest.drawn.length > 0;")
        result = self.a.script("""
            const { box, view, p, frames, drawn, closed } = window.__newest;
            const c = box.querySelector("canvas.view-picture");
            const px = Array.from(c.getContext("2d").getImageData(8, 8, 1, 1).data.slice(0, 3));
            const out = { drawn, closed, last: frames[2].format === null, px, decoded: p.decoded, skipped: p.skipped,
                          timestamp: p.lastTimestamp, size: [c.width, c.height] };
            view.close();
            box.remove();
            return out;
        """)
        self.assertEqual(result["drawn"], [["m", 64, 32]])
        self.assertEqual(result["closed"], [True, True])
        self.assertTrue(result["last"])  # closed after it was drawn
        self.assertEqual((result["decoded"], result["skipped"], result["timestamp"]), (1, 2, 2000))
        self.assertEqual(result["size"], [64, 32])
        self.assertEqual(result["px"], [0, 0, 255])

    def test_page_draws_a_picture_at_the_size_it_is_shown(self):
        # The canvas holds the picture at its displayed size (never larger than the picture), so the
        # engine keeps no full-size copy; a box that takes its size from the canvas gets the picture's.
        cases = [  # box style, canvas size
            ("width:320px;height:180px", [320, 180]),
            ("width:320px;height:400px", [320, 180]),
            ("width:1280px;height:720px", [640, 360]),
            ("position:absolute;left:0;top:0", [640, 360]),
        ]
        for style, size in cases:
            with self.subTest(style=style):
                self.a.script("""
                    const box = document.createElement("div");
                    box.style.cssText = arguments[0];
                    document.body.append(box);
                    const drawn = [];
                    const view = new velornVideo.FrameView(box, { drawn: (m, w, h) => drawn.push([m, w, h]) });
                    const p = view.picture("m");
                    const src = document.createElement("canvas");
                    src.width = 640;
                    src.height = 360;
                    const g = src.getContext("2d");
                    g.fillStyle = "#ff0000";
                    g.fillRect(0, 0, 320, 360);
                    g.fillStyle = "#0000ff";
                    g.fillRect(320, 0, 320, 360);
                    p.decodedFrame(new VideoFrame(src, { timestamp: 0 }));
                    window.__shown = { box, view, drawn };
                """, style)
                self.page_wait("return window.__shown.drawn.length > 0;")
                result = self.a.script("""
                    const { box, view } = window.__shown;
                    const c = box.querySelector("canvas.view-picture");
                    const s = c.width / 640;
                    const at = (x, y) => Array.from(c.getContext("2d").getImageData(Math.floor(x * s), Math.floor(y * s), 1, 1).data.slice(0, 3));
                    const out = { size: [c.width, c.height], picture: c.dataset.picture, left: at(100, 100), right: at(540, 300) };
                    view.close();
                    box.remove();
                    return out;
                """)
                self.assertEqual(result["size"], size)
                self.assertEqual(result["picture"], "640x360")
                self.assertEqual(result["left"], [255, 0, 0])
                self.assertEqual(result["right"], [0, 0, 255])

    def test_page_half_size_pictures_are_converted_in_the_page(self):
        # A 4:2:0 picture shown at half its size or less is converted in the page: each 2 x 2 luma block
        # with its chroma sample, to the colour its description gives (within 1 of the exact value, the
        # ends of the range clamped; at a quarter, of the 4 x 4 block's mean), and close to the engine's
        # own drawing (its conversion is coarser: up to 5 off). Larger sizes and other matrices are left
        # to the engine.
        cases = [  # matrix, full range, Kr, Kb
            ("bt709", False, 0.2126, 0.0722), ("bt709", True, 0.2126, 0.0722),
            ("smpte170m", False, 0.299, 0.114), ("bt470bg", True, 0.299, 0.114),
        ]
        for (matrix, full, kr, kb), (w, h) in itertools.product(cases, [(32, 16), (16, 8), (20, 10)]):
            with self.subTest(matrix=matrix, full=full, size=(w, h)):
                self.a.script("""
                    const [matrix, fullRange, kr, kb, w, h] = arguments;
                    const W = 64, H = 32;
                    // Luma over its whole range across, chroma over its whole range down (rows of one
                    // chroma: where a decoder places chroma between its samples does not matter here).
                    const bytes = new Uint8Array(W * H * 3 / 2);
                    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) bytes[y * W + x] = Math.round(x * 255 / (W - 1));
                    const u = W * H, v = u + W * H / 4;
                    for (let y = 0; y < H / 2; y++) for (let x = 0; x < W / 2; x++) {
                      bytes[u + y * W / 2 + x] = Math.round(y * 255 / (H / 2 - 1));
                      bytes[v + y * W / 2 + x] = 255 - Math.round(y * 255 / (H / 2 - 1));
                    }
                    const exact = (x, y) => {
                      const l = (bytes[2 * y * W + 2 * x] + bytes[2 * y * W + 2 * x + 1] + bytes[(2 * y + 1) * W + 2 * x] + bytes[(2 * y + 1) * W + 2 * x + 1]) / 4;
                      const Y = fullRange ? l / 255 : (l - 16) / 219;
                      const cb = (bytes[u + y * W / 2 + x] - 128) / (fullRange ? 255 : 224);
                      const cr = (bytes[v + y * W / 2 + x] - 128) / (fullRange ? 255 : 224);
                      const kg = 1 - kr - kb;
                      const rgb = [Y + 2 * (1 - kr) * cr, Y - (2 * kb * (1 - kb) * cb + 2 * kr * (1 - kr) * cr) / kg, Y + 2 * (1 - kb) * cb];
                      return rgb.map((c) => Math.min(255, Math.max(0, c * 255)));
                    };
                    const colorSpace = { matrix, fullRange, primaries: "bt709", transfer: "bt709" };
                    const frame = new VideoFrame(bytes, { format: "I420", codedWidth: W, codedHeight: H, timestamp: 0, colorSpace });
                    // The exact colour of an output pixel: at half size its own block's, at a quarter the
                    // mean of its four half-size blocks'; none at other sizes.
                    const want = (x, y) => {
                      if (w === W / 2) return exact(x, y);
                      if (w !== W / 4) return null;
                      const four = [exact(2 * x, 2 * y), exact(2 * x + 1, 2 * y), exact(2 * x, 2 * y + 1), exact(2 * x + 1, 2 * y + 1)];
                      return [0, 1, 2].map((c) => four.reduce((sum, p) => sum + p[c], 0) / 4);
                    };
                    const canvas = () => {
                      const c = document.createElement("canvas");
                      c.width = w;
                      c.height = h;
                      return c.getContext("2d", { alpha: false });
                    };
                    const engine = canvas();
                    engine.drawImage(frame, 0, 0, w, h);
                    const ours = canvas();
                    const drawer = new velornScale.HalfDrawer();
                    const other = new VideoFrame(bytes, { format: "I420", codedWidth: W, codedHeight: H, timestamp: 0, colorSpace: { ...colorSpace, matrix: "bt2020-ncl" } });
                    const fits = [drawer.fits(frame, w, h), drawer.fits(frame, W / 2 + 1, H / 2), drawer.fits(frame, W, H), drawer.fits(other, w, h)];
                    other.close();
                    window.__half = { done: false };
                    drawer.draw(frame, ours, w, h).then(() => {
                      const a = engine.getImageData(0, 0, w, h).data;
                      const b = ours.getImageData(0, 0, w, h).data;
                      let fromExact = 0, fromEngine = 0, opaque = true;
                      for (let i = 0; i < a.length; i += 4) {
                        const exactly = want((i / 4) % w, Math.floor(i / 4 / w));
                        for (let c = 0; c < 3; c++) {
                          if (exactly) fromExact = Math.max(fromExact, Math.abs(b[i + c] - exactly[c]));
                          fromEngine = Math.max(fromEngine, Math.abs(b[i + c] - a[i + c]));
                        }
                        opaque = opaque && b[i + 3] === 255;
                      }
                      frame.close();
                      window.__half = { done: true, fromExact: Math.round(fromExact * 100) / 100, fromEngine, fits, opaque };
                    }, (e) => { window.__half = { done: true, error: String(e) }; });
                """, matrix, full, kr, kb, w, h)
                result = self.page_wait("return window.__half.done && window.__half;")
                self.assertNotIn("error", result)
                self.assertEqual(result["fits"], [True, False, False, False])
                self.assertTrue(result["opaque"])
                self.assertLess(result["fromExact"], 1.5 if w == 16 else 1, result)
                # At a ratio that is no whole one the engine samples other points of the full-size
                # picture than this drawing of the half-size one does, on luma climbing 4 a pixel.
                self.assertLessEqual(result["fromEngine"], 6 if w != 20 else 12, result)

    def test_page_a_stream_start_waits_for_a_key_frame_and_draws_its_first_picture_at_once(self):
        # A scene window's channel says where a new stream begins (type 4): its pictures wait for the
        # stream's key frame, and the first picture decoded after it is drawn at once, with no display
        # refresh (animation frames and timers are held here); later ones wait for the refresh. A
        # stream start cut short is skipped.
        # The page's timers stay held only inside one asynchronous script: a driver command sent while
        # they are held waits out its time-out.
        self.a.script_async("""
            const done = arguments[arguments.length - 1];
            const b64 = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
            const config = b64("AULAHv/hABVnQsAe3JbARAAAAwAEAAADAMg8WL4BAAVozg8sgA==");
            const data = b64("AAAAFmWIhAS8RigACe/HAAElaOAAI2cnXXg=");
            // [1][key, config][H.264][n]["m"][w][h][timestamp][config length][config][data]
            const frame = (ts) => {
              const m = new Uint8Array(18 + 1 + config.length + data.length);
              const v = new DataView(m.buffer);
              m.set([1, 3, 0, 1, 109]);
              v.setUint16(5, 32, true);
              v.setUint16(7, 32, true);
              v.setBigUint64(9, BigInt(ts), true);
              v.setUint16(17, config.length, true);
              m.set(config, 19);
              m.set(data, 19 + config.length);
              return m;
            };
            const held = { raf: window.requestAnimationFrame, timer: window.setTimeout };
            window.requestAnimationFrame = () => 0;
            window.setTimeout = () => 0;
            const starts = [];
            const drawn = [];
            const view = new velornVideo.FrameView(document.createElement("div"), {
              streamStart: (m) => starts.push(m),
              drawn: (m) => drawn.push(m),
            });
            view.handle(frame(0));
            const p = view.monitors.get("m");
            const state = { starts, drawn, p, held };
            window.__start = state;
            p.decoder.flush().then(() => {
              state.first = drawn.length;
              view.handle(Uint8Array.of(4, 5, 109));  // cut short: skipped
              state.waitingAfterShort = p.waitingKey;
              view.handle(Uint8Array.of(4, 1, 109));
              state.waiting = p.waitingKey;
              view.handle(frame(1000));
              return p.decoder.flush();
            }).then(() => {
              state.second = drawn.length;
              view.handle(frame(2000));  // no wait before it: drawn at the next refresh
              return p.decoder.flush();
            }).then(() => {
              state.third = drawn.length;
              state.pending = p.pending !== null;
              state.done = true;
            }).catch((e) => { state.error = String(e); state.done = true; }).then(() => {
              window.requestAnimationFrame = held.raf;
              window.setTimeout = held.timer;
              done(true);
            });
        """)
        result = self.a.script("""
            const s = window.__start;
            window.requestAnimationFrame = s.held.raf;
            window.setTimeout = s.held.timer;
            return { error: s.error || null, starts: s.starts, first: s.first, second: s.second, third: s.third,
                     waiting: s.waiting, waitingAfterShort: s.waitingAfterShort, pending: s.pending };
        """)
        self.assertIsNone(result["error"])
        self.assertEqual(result["starts"], ["m"])
        self.assertFalse(result["waitingAfterShort"])
        self.assertTrue(result["waiting"])
        self.assertEqual((result["first"], result["second"], result["third"]), (1, 2, 2))
        self.assertTrue(result["pending"])


if __name__ == "__main__":
    unittest.main()
