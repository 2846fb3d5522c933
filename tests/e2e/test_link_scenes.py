"""Scenes between two instances: B serves its screen, A shows B's two monitors full-screen on its own
two monitors and switches scenes with global hotkeys.

Each instance has an Xvfb of its own with two RandR monitors; B's are painted a known colour each with
a white block moving across, A's run openbox. A's scene windows ("scene-N", page /scene-view) decode
the pictures in the page; the test reads each window's page (decoded count, the pixel colour of its
canvas) and its place on A's screen (xdotool), and types the scene hotkeys with xdotool. A scene
window's input lands on B's display (keys read with XQueryKeymap, the pointer with xdotool). The main
window's full screen on one of A's monitors and stretched over both is checked on the same screen. A
switch to B while a scene shows it gives the notice that the scene shows it. A's wheel turned over a
scene window turns B's wheel notch for notch (B's raw presses)."""

import json
import re
import time
import unittest

from velorn_e2e.errors import HarnessError, Unavailable
from velorn_e2e.link_pair import connect_ready
from velorn_e2e.screens import BLOCK_Y, MonitorDisplay
from velorn_e2e.testing import RelayedPairCase
from velorn_e2e.x11 import RawPresses, XView
from velorn_e2e.x11_windows import find_windows

USER = 84
A, B = 8401, 8402
WAIT = 60
SERVED = [("left", 0, 0, 640, 480), ("right", 640, 0, 640, 480)]
SHOWN = [("one", 0, 0, 800, 600), ("two", 800, 0, 800, 600)]
COLOURS = {"left": (0x20, 0x60, 0xC0), "right": (0xC0, 0x20, 0x20)}
TOLERANCE = 28
HOME, DESK, SWAP = "Ctrl+Alt+Shift+1", "Ctrl+Alt+Shift+2", "Ctrl+Alt+Shift+3"


def close_to(rgb, want) -> bool:
    return rgb is not None and all(abs(a - b) <= TOLERANCE for a, b in zip(rgb, want))


class LinkScenes(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("scenes-a", "scenes-b")
    keyring = True
    granted = ("screen", "input")
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @classmethod
    def instance_displays(cls):
        cls.served = MonitorDisplay(1280, 480, SERVED)
        cls.shown = MonitorDisplay(1600, 600, SHOWN, window_manager=True)
        return cls.shown, cls.served

    @classmethod
    def start_instances(cls):
        try:
            MonitorDisplay.check(window_manager=True)
        except Unavailable as e:
            raise unittest.SkipTest(str(e))
        super().start_instances()
        for name, x, y, w, h in SERVED:
            r, g, b = COLOURS[name]
            cls.served.paint(x, y, w, h, f"0x{r:02x}{g:02x}{b:02x}")
        connect_ready(cls.service, cls.a, cls.b, timeout=WAIT)
        cls.remote = cls.remote_monitors()
        cls.local = [m["id"] for m in cls.a.invoke("link_scenes_get")["local"]]

    @classmethod
    def remote_monitors(cls) -> list:
        """B's monitor ids, from a short view that asks for none, in B's order."""
        cls.a.script("""
            window.__ids = velornVideo.channelId();
            velornVideo.readChannel(window.__ids, () => {}).catch(() => {});""")
        mark = cls.a.event_mark()
        cls.a.invoke("link_view_start", {"deviceId": B, "monitors": [], "frames": cls.a.script("return window.__ids;")})
        event = cls.a.wait_event("link:view", since=mark, timeout=WAIT,
                                 match=lambda p: p.get("kind") == "monitors" and p.get("remote"))
        cls.a.invoke("link_view_stop", {"deviceId": B})
        return [row["id"] for row in event["payload"]["remote"]]

    def config(self, desk, swap):
        return {"scenes": [
            {"id": 1, "name": "Home", "hotkey": HOME, "screens": []},
            {"id": 2, "name": "Desk", "hotkey": DESK,
             "screens": [{"localMonitorId": lo, "deviceId": B, "remoteMonitorId": re} for lo, re in desk]},
            {"id": 3, "name": "Swap", "hotkey": SWAP,
             "screens": [{"localMonitorId": lo, "deviceId": B, "remoteMonitorId": re} for lo, re in swap]},
        ], "audio": False, "mic": False, "prewarm": True}

    def scene_windows(self) -> dict:
        """local monitor -> what its viewer window's page shows (visible windows only)."""
        found = {}
        inst = self.a
        with inst._lock:
            try:
                for handle in inst.driver.window_handles:
                    inst.driver.switch_to.window(handle)
                    if not inst.driver.current_url.split("?", 1)[0].endswith("/scene-view"):
                        continue
                    page = inst.driver.execute_script("""
                        const c = document.querySelector("canvas.view-picture");
                        let rgb = null;
                        // The canvas holds the picture at its displayed size: picture points scale to it.
                        const picture = c && c.dataset.picture ? c.dataset.picture.split("x").map(Number) : null;
                        const s = picture ? c.width / picture[0] : 1;
                        if (c && c.width) rgb = Array.from(c.getContext("2d").getImageData(Math.floor(20 * s), Math.floor(arguments[0] * s), 1, 1).data.slice(0, 3));
                        return {monitor: new URLSearchParams(location.search).get("m"), visible: document.visibilityState,
                                decoded: Number(document.body.dataset.decoded || 0), state: document.body.dataset.state || "",
                                size: picture, rgb};""", BLOCK_Y // 2)
                    found[page["monitor"]] = page
            finally:
                inst._main()
        return found

    def apply_the_desk_scene(self):
        # Scene 2 shows each remote monitor on the local one beside it; scene 1 is back after the case.
        desk = list(zip(self.local, self.remote))
        self.a.invoke("link_scenes_set", {"config": self.config(desk, desk)})
        mark = self.a.event_mark()
        self.a.invoke("link_scene_apply", {"id": 2})
        self.a.wait_event("link:scenes", since=mark, match=lambda p: p.get("active") == 2)
        self.addCleanup(self.a.invoke, "link_scene_apply", {"id": 1})

    def wait_windows(self, want, timeout=WAIT):
        """Waits until `want(windows)` holds; the last look goes into the failure."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.scene_windows()
            if want(seen):
                return seen
            if time.monotonic() > deadline:
                self.fail(f"scene windows: {json.dumps(seen)}")
            time.sleep(0.2)

    def geometry(self, title_part: str):
        """(x, y, w, h) of A's visible window whose title holds the text, from xdotool."""
        out = []
        for wid in find_windows(self.shown, re.escape(title_part), visible=True):
            shell = self.shown.run("xdotool", "getwindowgeometry", "--shell", str(wid))
            v = dict(line.split("=", 1) for line in shell.split() if "=" in line)
            out.append((int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])))
        return out

    def colour_of(self, page):
        return [name for name, want in COLOURS.items() if close_to(page["rgb"], want)]

    def test_1_a_scene_shows_each_remote_monitor_on_its_local_one_and_hotkeys_switch(self):
        self.assertEqual(len(self.local), 2, self.local)
        self.assertEqual(len(self.remote), 2, self.remote)
        desk = list(zip(self.local, self.remote))
        swap = list(zip(self.local, reversed(self.remote)))
        self.a.invoke("link_scenes_set", {"config": self.config(desk, swap)})
        mark = self.a.event_mark()
        self.a.invoke("link_scene_apply", {"id": 2})
        self.a.wait_event("link:scenes", since=mark, match=lambda p: p.get("active") == 2)
        seen = self.wait_windows(lambda w: len(w) == 2 and all(p["decoded"] >= 5 for p in w.values()))
        # Each local monitor shows the remote monitor it was given, at its size and colour.
        colours = {lo: self.colour_of(seen[lo]) for lo in self.local}
        self.assertEqual(sorted(sum(colours.values(), [])), ["left", "right"], seen)
        for page in seen.values():
            self.assertEqual(page["size"], [640, 480])
        # The viewer windows cover A's two monitors, one each.
        rects = sorted((x, y, w, h) for _, x, y, w, h in SHOWN)
        deadline = time.monotonic() + 10
        while sorted(self.geometry("sahne")) != rects and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(sorted(self.geometry("sahne")), rects, self.shown.run("xwininfo", "-root", "-tree"))
        # A view of a device the scenes hold is theirs.
        self.assertEqual(self.a.invoke_error("link_view_start", {"deviceId": B, "monitors": [], "frames": "x" * 16}),
                         "scene_active")

        # The hotkey of the swapped scene puts each picture on the other monitor.
        mark = self.a.event_mark()
        self.shown.run("xdotool", "key", "ctrl+alt+shift+3")
        self.a.wait_event("link:scenes", since=mark, match=lambda p: p.get("active") == 3)
        self.wait_windows(lambda w: all(self.colour_of(w.get(lo, {"rgb": None})) != colours[lo] and
                                        self.colour_of(w.get(lo, {"rgb": None})) for lo in self.local))

        # Home: the viewer windows go away, the device is no longer shown.
        mark = self.a.event_mark()
        self.shown.run("xdotool", "key", "ctrl+alt+shift+1")
        self.a.wait_event("link:scenes", since=mark, match=lambda p: p.get("active") == 1)
        self.wait_windows(lambda w: all(p["visible"] != "visible" for p in w.values()))

    def main_geometry(self):
        return self.geometry("Velorn Omnidesk")

    def wait_main(self, rect, timeout=10):
        deadline = time.monotonic() + timeout
        while rect not in self.main_geometry():
            if time.monotonic() > deadline:
                self.fail(f"main window at {self.main_geometry()}, not {rect}")
            time.sleep(0.1)

    def test_4_the_main_window_goes_full_screen_on_one_monitor_or_stretches_over_both(self):
        before = self.main_geometry()
        self.a.invoke("link_view_fullscreen", {"on": True, "localMonitors": [self.local[1]]})
        self.wait_main(SHOWN[1][1:])
        answer = self.a.invoke("link_view_fullscreen", {"on": True, "localMonitors": self.local})
        self.wait_main((0, 0, 1600, 600))
        self.assertEqual([(r["x"], r["y"], r["w"], r["h"]) for r in answer["rects"]],
                         [(0, 0, 800, 600), (800, 0, 800, 600)], answer)
        self.a.invoke("link_view_fullscreen", {"on": False, "localMonitors": []})
        deadline = time.monotonic() + 10
        while (0, 0, 1600, 600) in self.main_geometry() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertNotIn((0, 0, 1600, 600), self.main_geometry(), before)

    def test_2_commands_from_windows_that_do_not_own_a_scene_are_refused(self):
        for command, args in (("link_scene_attach", {"frames": "x" * 16}), ("link_scene_keyframe", {}),
                              ("link_scene_input", {"events": []})):
            with self.subTest(command):
                self.assertEqual(self.a.invoke_error(command, args), "forbidden")

    def test_3_hostile_configurations_are_refused(self):
        desk = [(self.local[0], self.remote[0])]
        cases = [
            ({"scenes": [{"id": 1, "hotkey": HOME, "screens": []}, {"id": 2, "hotkey": HOME.lower(), "screens": []}]},
             "duplicate_hotkey"),
            ({"scenes": [{"id": 1, "hotkey": "Ctrl+Alt+Shift+F12", "screens": []}]}, "reserved_hotkey:emergency"),
            ({"scenes": "many"}, "bad_scenes"),
            (dict(self.config(desk, desk), scenes=[{"id": 2, "hotkey": DESK, "screens": [
                {"localMonitorId": self.local[0], "deviceId": B, "remoteMonitorId": self.remote[0]},
                {"localMonitorId": self.local[0], "deviceId": B, "remoteMonitorId": self.remote[1]}]}]),
             "duplicate_local"),
        ]
        before = self.a.invoke("link_scenes_get")["config"]
        for config, code in cases:
            with self.subTest(code):
                self.assertEqual(self.a.invoke_error("link_scenes_set", {"config": config}), code)
        self.assertEqual(self.a.invoke("link_scenes_get")["config"], before)

    def scene_call(self, monitor, name, args):
        """A command called from the page of the viewer window of a local monitor."""
        inst = self.a
        with inst._lock:
            try:
                for handle in inst.driver.window_handles:
                    inst.driver.switch_to.window(handle)
                    url = inst.driver.current_url
                    if url.split("?", 1)[0].endswith("/scene-view") and inst.driver.execute_script(
                            "return new URLSearchParams(location.search).get('m');") == monitor:
                        return inst.call(name, args)
                self.fail(f"no viewer window for {monitor}")
            finally:
                inst._main()

    def test_5_a_scene_windows_input_acts_on_the_shown_device(self):
        self.apply_the_desk_scene()
        seen = self.wait_windows(lambda w: len(w) == 2 and all(p["decoded"] >= 1 for p in w.values()))
        mine = self.local[0]
        shown = [m for m in SERVED if m[0] in self.colour_of(seen[mine])][0]
        view = XView(self.served.name)
        self.addCleanup(view.close)
        code = view.keycode("a")
        # The input channel opens with the scene's view; until then a batch answers "input_unavailable".
        # The pointer enters this window first: it drives the device from here on (the other window's
        # page may have taken it before).
        deadline = time.monotonic() + WAIT
        while True:
            answer = self.scene_call(mine, "link_scene_input", {"events": [
                {"t": "enter", "mods": 0, "locks": 0}, {"t": "key", "usage": 4, "down": True}]})
            if answer["ok"]:
                break
            self.assertEqual(answer["error"], "input_unavailable")
            if time.monotonic() > deadline:
                self.fail("the input channel never opened")
            time.sleep(0.2)
        self.wait_until(lambda: code in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        # Losing the focus lets go of it on B a moment later.
        self.assertTrue(self.scene_call(mine, "link_scene_input", {"events": [{"t": "blur"}]})["ok"])
        self.wait_until(lambda: code not in view.keys_down(), lambda: f"keys down on B: {view.keys_down()}")
        # The middle of the window is the middle of the remote monitor it shows (no letterbox at 4:3).
        self.assertTrue(self.scene_call(mine, "link_scene_input", {"events": [{"t": "win", "x": 0.5, "y": 0.5}]})["ok"])
        _, x, y, w, h = shown
        near = lambda p: abs(p[0] - (x + w // 2)) <= 2 and abs(p[1] - (y + h // 2)) <= 2
        self.wait_until(lambda: near(self.served.pointer()), lambda: f"B's pointer at {self.served.pointer()}")

    def test_6_a_switch_to_the_device_the_scene_shows_says_so(self):
        self.apply_the_desk_scene()
        mark = self.a.event_mark()
        self.a.invoke("link_scene_local", {"action": "device", "deviceId": B})
        event = self.a.wait_event("kvm:notice", since=mark, timeout=WAIT,
                                  match=lambda p: p.get("code") == "scene_shows_device")
        self.assertEqual(event["payload"]["deviceId"], B)

    def test_7_each_wheel_notch_over_a_scene_window_is_one_notch_on_b_the_same_way(self):
        # Notches of A's wheel over a scene window, as a person turns it (the display's wheel buttons: 4
        # up, 5 down, 6 left, 7 right), come out on B one for one and in the same direction.
        self.apply_the_desk_scene()
        self.wait_windows(lambda w: len(w) == 2 and all(p["decoded"] >= 1 for p in w.values()))
        deadline = time.monotonic() + 10
        while len(self.geometry("sahne")) != 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        x, y, w, h = sorted(self.geometry("sahne"))[0]
        # The input channel opens with the scene's view; until then a batch answers "input_unavailable".
        deadline = time.monotonic() + WAIT
        while True:
            answer = self.scene_call(self.local[0], "link_scene_input",
                                     {"events": [{"t": "enter", "mods": 0, "locks": 0}]})
            if answer["ok"]:
                break
            self.assertEqual(answer["error"], "input_unavailable")
            if time.monotonic() > deadline:
                self.fail("the input channel never opened")
            time.sleep(0.2)
        presses = RawPresses(self.served.name)
        self.addCleanup(presses.close)
        self.shown.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
        for button in (5, 4, 4, 6, 7, 5):
            with self.subTest(button=button):
                self.shown.run("xdotool", "click", str(button))
                self.assertEqual(presses.next(), ("button", button))
        # Nothing more came of them: the next press on B is the click after them.
        self.shown.run("xdotool", "click", "1")
        self.assertEqual(presses.next(), ("button", 1))

    def wait_until(self, done, what, timeout=10):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                self.fail(what())
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
