"""Keyboard and mouse sharing between two running instances, each on an X display of its own: A drives
B through the service's relay. xdotool pushes A's pointer past the right edge of its screen and the
pointer appears at B's left edge; motion and keys made on A land on B; pushing back past B's left edge
returns to A at the height it left B by. The order chord with a number typed on A drives the device at
that place of the layout. A switch to B while no session runs sets one up and moves keyboard and mouse
into B once it is up; over a link, B dropping the link while A drives it has A set control up again and
go back into B. The emergency chord on A lets go of everything held on B and ends the session on both
sides. Text copied on A is on B's clipboard once A crosses into it, unless a program on B copied
after the pointer came in and before the text landed, and text copied on B while A drives
it is on A's clipboard once the pointer comes back. Monitors
set with xrandr on B's display while it runs are what its refreshed list says. What
keeps input on A: another X client holding the grabs, a lock that logind reports (a logind of the
test's own on A's system bus), and on B a confirmation dialog of B's open. A request to drive B from
a device of the account that holds no grant there is turned down, and B's page says so."""

import base64
import os
import shutil
import subprocess
import time

from velorn_e2e.accounts import sign_in
from velorn_e2e.display import Display
from velorn_e2e.errors import HarnessError
from velorn_e2e.hub import ServiceHub
from velorn_e2e.instance import Instance
from velorn_e2e.kvm_case import KvmCase, kvm_settings
from velorn_e2e.link_pair import connect_ready, grant_before_start, published_key
from velorn_e2e.logind import LogindStandIn
from velorn_e2e.sched_slice import INPUT_THREADS, SOUND_THREADS, kernel_takes_short_slice, threads_by_slice
from velorn_e2e.x11 import GrabHolder, XView, pointer, wait_pointer, xdotool
from velorn_e2e.x11_windows import wait_windows

USER = 81
A, B = 8101, 8102
WAIT = 45
WIDTH, HEIGHT = 1600, 1000  # the harness's Xvfb screen
# The notices by which A tells that it kept, or at once took back, a push past its edge.
REFUSED_PUSH = ("stopped_push_again", "hop_wait", "remote_secure")


def dismiss_dialog(display, title: str, timeout: float = WAIT) -> None:
    """Answers the dialog whose title matches `title` with Escape, as a user would."""
    window = wait_windows(display, title, visible=True, timeout=timeout)[0]
    xdotool(display, "windowfocus", "--sync", str(window), "key", "Escape")


def clipboard_text(display) -> str:
    """The display's clipboard text as another program reads it ("" when there is none)."""
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=20,
                          env=dict(os.environ, **display.client_env()))
    return done.stdout.decode() if done.returncode == 0 else ""


def thread_names(pid: int) -> set:
    names = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass  # the thread ended
    return names


class KvmPairCase(KvmCase):
    """A and B with sharing on, B's input granted to A, A's layout placing B to the right of A, and a
    logind of the test's own for each (`cls.logind_a`, `cls.logind_b`)."""

    user = USER
    devices = (A, B)
    names = ("kvm-a", "kvm-b")
    keyring = True
    granted = ("input", "clipboard")
    own_displays = True
    status_wait = WAIT

    @classmethod
    def prepare_instances(cls):
        super().prepare_instances()
        a, b = cls.devices
        layout = {"devices": {str(a): {"x": 0, "y": 0, "w": 16, "h": 10},
                              str(b): {"x": 16, "y": 0, "w": 16, "h": 10}}}
        cls.service.control("POST", "/__test/kvm/layouts", {"deviceId": a, "version": 1, "layout": layout})

    def setUp(self):
        super().setUp()
        self.view_b = XView(self.display_b.name)
        self.addCleanup(self.view_b.close)

    def leave_clean(self):
        """Whatever a case left: keys up on A, no session, edges armed again."""
        super().leave_clean()
        self.a.invoke("kvm_emergency_rearm")
        self.logind_a.set_locked(False)
        self.wait_status(self.a, lambda s: not s["sessions"], "A's sessions to end")
        self.wait_status(self.b, lambda s: not s["sessions"], "B's sessions to end")

    def wait_granted(self) -> None:
        """A's copy of what B granted it, fetched from the service as the hub's nudge asks."""
        deadline = time.monotonic() + WAIT
        self.a.invoke("grants_hub_in")
        while True:
            state = self.a.invoke("grants_state")
            if any(g.get("granter", g.get("deviceId")) == self.devices[1] and "input" in g.get("features", [])
                   for g in state["toMe"]):
                return
            if time.monotonic() > deadline:
                self.fail(f"A never learnt B's grant: {state}")
            time.sleep(0.2)

    def road_ready(self) -> None:
        """What the road between A and B needs before a session: nothing for the service's relay."""

    def link_ready(self) -> bool:
        """A holds a ready link session with B."""
        return any(s["deviceId"] == self.devices[1] and s["state"] == "ready"
                   for s in self.a.invoke("link_status")["sessions"])

    def wait_link_ready(self, what: str) -> None:
        deadline = time.monotonic() + WAIT
        while not self.link_ready():
            if time.monotonic() > deadline:
                self.fail(f"{what}: {self.a.invoke('link_status')}; {self.diagnostics()}")
            time.sleep(0.2)

    def prepared(self) -> None:
        """Both registered with their keys published, and A holding B's input grant."""
        self.road_ready()
        for inst in (self.a, self.b):
            published_key(self.service, inst.device_id, WAIT)
        # Signed in after they started: each registers with its screens at its first check after the
        # sign-in, once its identity key is loaded.
        for inst in (self.a, self.b):
            # A registration that never reports is asked again after a minute.
            self.wait_status(inst, lambda s: s["ready"], "the registration", timeout=2 * WAIT + 20)
        self.wait_granted()

    def connect(self) -> None:
        """A's session with B, up and ready to be entered at B's edge."""
        self.prepared()
        # Right after a stop B turns requests down for a few seconds: A asks again.
        deadline = time.monotonic() + WAIT
        while True:
            outcome = self.a.wait_call(self.a.start_call("kvm_connect", {"deviceId": self.devices[1]}), timeout=WAIT)
            if outcome.get("ok"):
                status = self.wait_status(self.a, lambda s: [x["state"] for x in s["sessions"]] in (["ready"], []),
                                          "a ready session or none")
                if status["sessions"]:
                    break
            if time.monotonic() > deadline:
                self.fail(f"kvm_connect: {outcome}; {self.diagnostics()}")
            time.sleep(0.5)
        self.wait_status(self.b, lambda s: s["state"] == "controlled", "B controlled")

    def test_a_switch_to_b_without_a_session_connects_and_enters_once_it_is_up(self):
        self.prepared()
        # One switch sets the session up and moves keyboard and mouse into B once it runs (right after
        # a stop B turns requests down for a few seconds: A asks again).
        deadline = time.monotonic() + WAIT
        while True:
            answer = self.a.wait_call(self.a.start_call("kvm_switch", {"deviceId": self.devices[1]}), timeout=WAIT)
            self.assertTrue(answer.get("ok"), answer)
            try:
                self.wait_status(self.a, lambda s: s["state"] == "remote", "A in B", timeout=5)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        self.wait_status(self.b, lambda s: s["state"] == "controlled", "B controlled")
        mark = self.a.event_mark()
        # Motion made on A moves B's pointer.
        before = pointer(self.display_b)
        xdotool(self.display_a, "mousemove_relative", "--", "60", "40")
        wait_pointer(self.display_b, lambda x, y: (x, y) != before)
        # Asked again while there: nothing moves, one session still.
        answer = self.a.wait_call(self.a.start_call("kvm_switch", {"deviceId": self.devices[1]}), timeout=WAIT)
        self.assertTrue(answer.get("ok"), answer)
        status = self.a.invoke("kvm_status")
        self.assertEqual((status["state"], len(status["sessions"])), ("remote", 1), status)
        # Back here by the switch without a device.
        answer = self.a.wait_call(self.a.start_call("kvm_switch", {"deviceId": None}), timeout=WAIT)
        self.assertTrue(answer.get("ok"), answer)
        self.wait_status(self.a, lambda s: s["state"] == "armed", "A back home")
        self.assertEqual([e for e in self.a.events("kvm:error") if e["seq"] >= mark], [], self.diagnostics())

    def cross(self) -> tuple:
        """Pushes A's pointer once past its right edge; gives where it came in on B. What A needs to
        take a push there holds first: no emergency pause, A neither driving nor driven, B's session
        ready with its input open (a dialog of B's that just closed may still hold it), and A's edge
        map leading past that edge to B. The push then crosses, or A tells why not; it is never made
        again, since one made while A is still crossing lands on B as motion."""
        xdotool(self.display_a, "mousemove", str(WIDTH - 40), "500")
        wait_pointer(self.display_a, lambda x, y: (x, y) == (WIDTH - 40, 500))
        b = self.devices[1]
        self.wait_status(self.a, lambda s: s["state"] == "armed" and s["edgePausedUntil"] is None and any(
            x["deviceId"] == b and x["state"] == "ready" and x["peerState"] == 0 and "right" in x["edges"]
            for x in s["sessions"]), "A's right edge leading to B's ready and open session")
        mark = self.a.event_mark()
        xdotool(self.display_a, "mousemove_relative", "--", "100", "0")
        deadline = time.monotonic() + WAIT
        while (status := self.a.invoke("kvm_status"))["state"] != "remote":
            told = [e for e in self.a.events() if e["seq"] >= mark and (e["name"] == "kvm:error" or (
                e["name"] == "kvm:notice" and e["payload"].get("code") in REFUSED_PUSH))]
            if told or time.monotonic() > deadline:
                self.fail(f"A never entered B: {told}; {status}; {self.diagnostics()}")
            time.sleep(0.05)
        return wait_pointer(self.display_b, lambda x, y: x < 40 and abs(y - 500) < 40)

    def test_the_pointer_and_keys_cross_to_b_and_come_back(self):
        self.connect()
        mark = self.a.event_mark()
        self.cross()
        # Motion made on A moves B's pointer by as much, in every direction (towards A's crossed edge
        # too, where A's pointer is held); A's stays held.
        at = self.b_settled()
        held_a = pointer(self.display_a)
        for dx, dy in ((300, 120), (100, 0), (-100, 0), (0, 100), (0, -100), (45, -30)):
            xdotool(self.display_a, "mousemove_relative", "--", str(dx), str(dy))
            at = (at[0] + dx, at[1] + dy)
            try:
                wait_pointer(self.display_b, lambda x, y, w=at: (x, y) == w)
            except HarnessError as e:
                self.fail(f"A moved by {(dx, dy)}: {e}, not at {at}; {self.diagnostics()}")
        self.assertEqual(self.b_settled(), at)
        self.assertEqual(pointer(self.display_a), held_a)
        # A key held on A is held on B, and comes up there.
        key = self.view_b.keycode("a")
        xdotool(self.display_a, "keydown", "a")
        self.wait_keys(lambda down: key in down, "the key down on B")
        xdotool(self.display_a, "keyup", "a")
        self.wait_keys(lambda down: key not in down, "the key up on B")
        self.check_short_slices()
        # A's sound and microphone follow B while its keyboard and mouse act there.
        self.wait_audio_focus(self.devices[1])
        # Back past B's left edge: A has its pointer again, where B's left border meets A's right one at
        # the height it left B by (not where it crossed over). Moves sent after the way back still move
        # A's pointer, but only sideways.
        left_at = pointer(self.display_b)
        self.assertGreater(left_at[1], 560, "B's pointer never moved down")
        for _ in range(40):
            xdotool(self.display_a, "mousemove_relative", "--", "-200", "0")
            if self.a.invoke("kvm_status")["state"] != "remote":
                break
        self.wait_status(self.a, lambda s: s["state"] == "armed", "A back home")
        wait_pointer(self.display_a, lambda x, y: abs(y - left_at[1]) <= 2)
        self.wait_audio_focus(None)
        self.assertEqual([e for e in self.a.events("kvm:error") if e["seq"] >= mark], [], self.diagnostics())
        xdotool(self.display_a, "mousemove", "400", "300")
        wait_pointer(self.display_a, lambda x, y: (x, y) == (400, 300))
        # The sessions, and the rest of the core, ran on the application's workers: the core's small
        # fallback runtime was never built.
        for inst in (self.a, self.b):
            self.assertNotIn("velorn-core-rt", thread_names(inst.pid), inst.name)

    def b_settled(self) -> tuple:
        """B's pointer once everything A sent before has been injected there: a Shift typed on A goes
        down and up on B behind it."""
        shift = self.view_b.keycode("Shift_L")
        xdotool(self.display_a, "keydown", "shift")
        self.wait_keys(lambda down: shift in down, "the fence's Shift down on B")
        xdotool(self.display_a, "keyup", "shift")
        self.wait_keys(lambda down: shift not in down, "the fence's Shift up on B")
        return pointer(self.display_b)

    def test_text_copied_on_b_while_a_drives_it_comes_back_with_the_pointer(self):
        self.connect()
        # Crossing in puts A's text on B's clipboard; B's own copy is made once that has landed, as a
        # person copies on B after the pointer came in (one made before it lands keeps it off B).
        self.own_clipboard(self.a, self.display_a, "A'dan giden metin")
        mark = self.b.event_mark()
        self.cross()
        self.wait_clipboard_in(self.b, mark)
        self.assertEqual(clipboard_text(self.display_b), "A'dan giden metin")
        self.own_clipboard(self.b, self.display_b, "B'nin metni ü")
        mark = self.a.event_mark()
        for _ in range(40):
            xdotool(self.display_a, "mousemove_relative", "--", "-200", "0")
            if self.a.invoke("kvm_status")["state"] != "remote":
                break
        self.wait_status(self.a, lambda s: s["state"] == "armed", "A back home")
        self.wait_clipboard_in(self.a, mark)
        self.assertEqual(clipboard_text(self.display_a), "B'nin metni ü")

    def test_text_copied_on_a_goes_to_b_when_a_crosses_into_it(self):
        self.connect()
        self.own_clipboard(self.a, self.display_a, "A'nın metni ş")
        mark = self.b.event_mark()
        self.cross()
        self.wait_clipboard_in(self.b, mark)
        self.assertEqual(clipboard_text(self.display_b), "A'nın metni ş")

    def test_a_copy_made_on_b_while_a_s_text_is_on_its_way_stays_on_b(self):
        self.connect()
        # A text of many chunks, which the crossing sends paced over some seconds: B's own copy is made
        # once the pointer is in, before the last chunk has come.
        sent = "A'nın uzun metni ş " * 5000
        self.own_clipboard(self.a, self.display_a, sent)
        mark = self.b.event_mark()
        self.cross()
        copy = "B'de yapılan kopya ü"
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, **self.display_b.client_env()))
        self.addCleanup(owner.wait, 20)
        self.addCleanup(owner.kill)
        owner.stdin.write(copy.encode())
        owner.stdin.close()
        try:
            told = self.b.wait_event("kvm:clipboard", since=mark, match=lambda p: p["direction"] == "in",
                                     timeout=WAIT)
        except HarnessError as e:
            self.fail(f"{e}; {self.diagnostics()}")
        self.assertEqual(told["payload"], {"direction": "in", "ok": False, "reason": "changed"},
                         f"{told}; {self.diagnostics()}")
        self.assertEqual(clipboard_text(self.display_b), copy)
        self.assertIsNone(owner.poll(), "B's copying program lost the clipboard")

    def wait_clipboard_in(self, inst, mark: int) -> None:
        """`inst` tells of a text from its peer put on its clipboard."""
        try:
            told = inst.wait_event("kvm:clipboard", since=mark, match=lambda p: p["direction"] == "in",
                                   timeout=WAIT)
        except HarnessError as e:
            self.fail(f"{e}; {self.diagnostics()}")
        self.assertTrue(told["payload"]["ok"], f"{told}; {self.diagnostics()}")

    def own_clipboard(self, inst, display, text: str) -> None:
        """`text` copied on `inst`, as another program on its display reads it."""
        inst.invoke("clip_write_text", {"text": text})
        deadline = time.monotonic() + WAIT
        while (held := clipboard_text(display)) != text:
            if time.monotonic() > deadline:
                self.fail(f"{inst.name} never held {text!r}, but {held!r}; its clipboard events "
                          f"{inst.events('kvm:clipboard')}; {self.diagnostics()}")
            time.sleep(0.05)

    def check_short_slices(self) -> None:
        """While A drives B: the threads that carry input ask the short slice, A's capture and B's
        injection among them, and no other thread has it."""
        if not kernel_takes_short_slice():
            return
        for inst, carrier in ((self.a, "kvm-capture"), (self.b, "kvm-inject")):
            short, names = threads_by_slice(inst.pid)
            self.assertIn(carrier, short, inst.name)
            self.assertEqual(short - SOUND_THREADS, names & INPUT_THREADS, f"{inst.name}: {sorted(names)}")

    def wait_audio_focus(self, device, timeout: float = 10) -> None:
        deadline = time.monotonic() + timeout
        while True:
            focus = self.a.invoke("link_audio_get")["status"]["focus"]
            if focus == device:
                return
            if time.monotonic() > deadline:
                self.fail(f"A's audio focus {focus}, not {device}; {self.diagnostics()}")
            time.sleep(0.05)

    def wait_keys(self, match, what: str, timeout: float = 10) -> set:
        deadline = time.monotonic() + timeout
        while True:
            down = self.view_b.keys_down()
            if match(down):
                return down
            if time.monotonic() > deadline:
                self.fail(f"waited for {what}: {sorted(down)}; {self.diagnostics()}")
            time.sleep(0.02)

    def test_number_chords_typed_on_a_pick_the_devices_in_layout_order(self):
        self.connect()
        mark = self.a.event_mark()
        # B is second in A's layout: the order chord with 2 drives it; with 1 (A's own place) A is back.
        xdotool(self.display_a, "key", "ctrl+alt+shift+2")
        self.wait_status(self.a, lambda s: s["state"] == "remote", "A driving B by its number")
        xdotool(self.display_a, "key", "ctrl+alt+shift+1")
        self.wait_status(self.a, lambda s: s["state"] == "armed", "A back by its own number")
        # The chord's modifiers went to B while driving it and came up there; the digit never did.
        self.wait_keys(lambda down: not down, "no key held on B")
        # A number with no device at its place is a notice, and input stays on A.
        xdotool(self.display_a, "key", "ctrl+alt+shift+5")
        notice = self.a.wait_event("kvm:notice", mark, lambda p: p.get("code") == "no_device_at", timeout=WAIT)
        self.assertEqual(notice["payload"]["n"], 5)
        self.assertEqual(self.a.invoke("kvm_status")["state"], "armed")

    def test_monitors_set_on_b_while_it_runs_are_its_refreshed_list(self):
        if not shutil.which("xrandr"):
            self.skipTest("needs xrandr")
        env = {**self.display_b.client_env(), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

        def xrandr(*args):
            subprocess.run(["xrandr", *args], env=env, check=True, capture_output=True, timeout=30)

        def restore():
            for name in ("kvm-left", "kvm-right"):
                subprocess.run(["xrandr", "--delmonitor", name], env=env, capture_output=True, timeout=30)
            self.b.invoke("kvm_monitors", {"refresh": True})  # registered again with the whole screen

        mark = self.b.event_mark()
        self.addCleanup(restore)
        xrandr("--setmonitor", "kvm-left", f"800/211x{HEIGHT}/264+0+0", "screen")
        xrandr("--setmonitor", "kvm-right", f"800/211x{HEIGHT}/264+800+0", "none")
        listed = self.b.invoke("kvm_monitors", {"refresh": True})
        self.assertEqual([(m["x"], m["w"], m["h"]) for m in listed], [(0, 800, HEIGHT), (800, 800, HEIGHT)])
        self.assertEqual(len({m["id"] for m in listed}), 2)
        # The main window was told this list (the minute's check may have told an earlier one first).
        self.b.wait_event("kvm:monitors", mark, lambda p: p == listed, timeout=WAIT)
        # Without the refresh the command lists them straight away, the same.
        self.assertEqual(self.b.invoke("kvm_monitors"), listed)

    def drive_b_holding_shift_a(self) -> None:
        """A drives B with shift+a held down on A, and so on B."""
        self.connect()
        self.cross()
        shift, a_key = self.view_b.keycode("Shift_L"), self.view_b.keycode("a")
        xdotool(self.display_a, "keydown", "shift+a")
        self.wait_keys(lambda down: {shift, a_key} <= down, "shift+a held on B")

    def test_the_emergency_chord_lets_go_of_b_and_ends_both_sides(self):
        self.drive_b_holding_shift_a()
        xdotool(self.display_a, "key", "ctrl+alt+shift+F12")
        self.wait_status(self.a, lambda s: not s["sessions"] and s["edgePausedUntil"], "A's stop")
        self.wait_status(self.b, lambda s: not s["sessions"], "B's end")
        self.assertEqual(self.view_b.keys_down(), set())
        xdotool(self.display_a, "keyup", "shift+a")
        rows = [r for r in self.a.invoke("kvm_audit", {}) if r.get("event") == "emergency"]
        self.assertEqual([r.get("reason") for r in rows], ["chord"])
        # The chord's own keys never reached B either.
        self.assertEqual(self.view_b.keys_down(), set())

    def test_a_late_refusal_of_the_session_a_drives_gives_its_input_back(self):
        self.drive_b_holding_shift_a()
        # B is its session's target: a refusal of it names nothing of B's, and B stays controlled.
        sid = self.b.invoke("kvm_status")["sessions"][0]["sessionId"]
        self.b.invoke("kvm_signal_in", {"kind": "KvmSessionRejected", "payload": {"sessionId": sid}})
        self.assertEqual(self.b.invoke("kvm_status")["state"], "controlled")
        # On A, the pointer and keys come home and B lets go of what it held.
        sid = self.a.invoke("kvm_status")["sessions"][0]["sessionId"]
        self.a.invoke("kvm_signal_in", {"kind": "KvmSessionRejected", "payload": {"sessionId": sid}})
        self.wait_status(self.a, lambda s: s["state"] == "armed" and not s["sessions"], "A back home")
        self.wait_keys(lambda down: not down, "nothing held on B")
        xdotool(self.display_a, "keyup", "shift+a")
        xdotool(self.display_a, "mousemove", "400", "300")
        wait_pointer(self.display_a, lambda x, y: (x, y) == (400, 300))

    def test_another_client_holding_the_grabs_keeps_input_on_a(self):
        self.connect()
        holder = GrabHolder(self.display_a)
        try:
            self.push_until_error("capture_failed")
            self.assertNotEqual(self.a.invoke("kvm_status")["state"], "remote")
        finally:
            holder.release()
        self.cross()

    def push_until_error(self, code: str) -> None:
        """Pushes past A's right edge until A reports `code` (a push soon after a user stop only asks
        for a second one)."""
        mark = self.a.event_mark()
        xdotool(self.display_a, "mousemove", str(WIDTH - 40), "500")
        deadline = time.monotonic() + WAIT
        while True:
            xdotool(self.display_a, "mousemove_relative", "--", "100", "0")
            try:
                self.a.wait_event("kvm:error", since=mark, timeout=0.5, match=lambda p: p["code"] == code)
                return
            except HarnessError:
                if time.monotonic() > deadline:
                    self.fail(f"A never reported {code}: {self.a.events('kvm:error')}; {self.diagnostics()}")

    def test_a_lock_keeps_input_on_a_and_takes_it_back(self):
        self.connect()
        self.logind_a.set_locked(True)
        self.push_until_error("local_locked")
        self.assertNotEqual(self.a.invoke("kvm_status")["state"], "remote")
        self.logind_a.set_locked(False)
        self.cross()
        # Locked while driving B: A takes its input back within the second's check.
        self.logind_a.set_locked(True)
        self.wait_status(self.a, lambda s: s["state"] != "remote", "A back after the lock")

    def test_a_dialog_open_on_b_sends_input_back_to_a(self):
        self.connect()
        self.cross()
        mark = self.a.event_mark()
        # Turning the secure-area lock off asks B's user first: the question stays open.
        asked = self.b.start_call("kvm_settings_set", {"settings": {**self.settings, "lockSecureOnControl": False}})
        self.a.wait_event("kvm:notice", since=mark, timeout=WAIT, match=lambda p: p["code"] == "remote_secure")
        self.wait_status(self.a, lambda s: s["state"] != "remote", "A back after B's dialog")
        # B's user says no: the question closes, the lock stays on and A can enter B again.
        dismiss_dialog(self.display_b, "Güvenli Alan|Secure Area")
        answer = self.b.wait_call(asked, timeout=WAIT)
        self.assertTrue(answer.get("ok"), answer)
        self.assertTrue(self.b.invoke("kvm_settings_get")["lockSecureOnControl"])
        self.cross()

    def test_zz_signing_out_ends_the_session_on_both_sides(self):
        # The last case of its class: A stays signed out.
        self.connect()
        self.assertTrue(self.a.invoke("auth_token_clear"))
        self.wait_status(self.a, lambda s: not s["sessions"], "A's sessions to end")
        self.wait_status(self.b, lambda s: not s["sessions"] and s["state"] != "controlled", "B's session to end")


def own_cases_only(cls):
    """Runs only the cases `cls` defines itself, not the pair's again."""
    for name in dir(KvmPairCase):
        if name.startswith("test_") and name not in vars(cls):
            setattr(cls, name, None)
    return cls


class KvmLinkPairCase(KvmPairCase):
    """The same pair with a link session up between them: A drives B over the link's input channel."""

    user = 82
    devices = (8201, 8202)
    settings = kvm_settings(mode="auto")
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    # The relay cases are not run again on this road.
    test_a_dialog_open_on_b_sends_input_back_to_a = None
    test_monitors_set_on_b_while_it_runs_are_its_refreshed_list = None
    test_number_chords_typed_on_a_pick_the_devices_in_layout_order = None
    test_a_lock_keeps_input_on_a_and_takes_it_back = None
    test_another_client_holding_the_grabs_keeps_input_on_a = None
    test_the_emergency_chord_lets_go_of_b_and_ends_both_sides = None

    def road_ready(self) -> None:
        # A link session an earlier case set up is still there: its "ready" came long ago.
        if not self.link_ready():
            connect_ready(self.service, self.a, self.b, timeout=WAIT)

    def connect(self) -> None:
        super().connect()
        status = self.a.invoke("kvm_status")
        # A link between two loopback instances runs on a local path (the log tells why a connect fell
        # back to the relay).
        self.assertEqual([s["via"] for s in status["sessions"]], ["lan"], self.diagnostics())
        # Registered: the verification code of A's identity key.
        self.assertRegex(status["fingerprint"] or "", r"^\d{4} \d{4} \d{4}$")

    def test_a_link_lost_while_driving_b_is_set_up_again_and_entered(self):
        self.connect()
        self.cross()
        before = self.a.invoke("kvm_status")["sessions"][0]["sessionId"]
        mark = self.a.event_mark()
        # B drops the link: A's session over it ends without B's word, and A sets control up again (by
        # whatever road is there now) and goes back into B, where its pointer was.
        self.b.invoke("link_disconnect", {"deviceId": self.devices[0]})
        status = self.wait_status(
            self.a, lambda s: s["state"] == "remote" and [x["sessionId"] for x in s["sessions"]] not in ([], [before]),
            "A in B again")
        self.assertEqual(len(status["sessions"]), 1, status)
        self.wait_status(self.b, lambda s: s["state"] == "controlled", "B controlled again")
        before_b = pointer(self.display_b)
        xdotool(self.display_a, "mousemove_relative", "--", "60", "40")
        wait_pointer(self.display_b, lambda x, y: (x, y) != before_b)
        # Set up again without a word to the user.
        self.assertEqual([e for e in self.a.events("kvm:error") if e["seq"] >= mark], [], self.diagnostics())
        self.assertEqual([e for e in self.a.events("kvm:notice") if e["seq"] >= mark and e["payload"]["code"] == "ended"],
                         [], self.diagnostics())
        # The connect opened the link again in the background for the next one.
        self.wait_link_ready("no link session came back")



class KvmLanPairCase(KvmLinkPairCase):
    """The link pair as two machines on one LAN: each instance in a network namespace of its own, joined
    by a veth pair, the link session between their addresses on it (skipped where namespaces cannot be
    made here)."""

    test_zz_signing_out_ends_the_session_on_both_sides = None  # the relay and link roads have it

    user = 87
    devices = (8701, 8702)
    netns = True
    env = None

    test_a_link_lost_while_driving_b_is_set_up_again_and_entered = None

    def connect(self) -> None:
        super().connect()
        # The link session runs straight between the two namespaces' addresses: on the pair of host
        # candidates, or on the LAN bulk line it moves to there.
        last = [e["payload"] for e in self.a.events("link:session") if e["payload"]["deviceId"] == self.devices[1]]
        self.assertEqual(last[-1]["state"], "ready", last[-3:])
        self.assertIn(last[-1]["path"], ("host", "bulk"), last[-3:])


@own_cases_only
class KvmStrangerCase(KvmPairCase):
    """B, whose input A holds, asked to be controlled by another device of the account that holds no
    grant on B: B turns it down, and B's page says who asked and why."""

    user = 89
    devices = (8901, 8902)
    stranger = 8909

    def test_a_request_from_a_device_without_a_grant_is_refused_and_shown_on_b(self):
        self.prepared()
        made = self.service.control("POST", "/__test/sync/devices", {"userId": self.user, "slug": "kvm-stranger",
                                                                     "id": self.stranger, "name": "Stranger"})
        key = base64.b64encode(bytes(range(1, 33))).decode()
        status, answer = self.service.call("PUT", "/api/kvm/devices/self",
                                           {"publicKey": key, "caps": {}, "screens": []},
                                           headers={"X-Sync-Device": str(self.stranger), "X-Sync-Key": made["key"]})
        self.assertEqual(status, 200, answer)
        mark = self.b.event_mark()
        self.service.control("POST", "/__test/kvm/sessions", {"sessionId": "5a-89", "fromDeviceId": self.stranger,
                                                              "toDeviceId": self.devices[1], "state": "pending"})
        notice = self.b.wait_event("kvm:notice", mark, lambda p: p.get("code") == "incoming_refused", timeout=WAIT)
        self.assertEqual(notice["payload"], {"code": "incoming_refused", "deviceId": self.stranger, "name": "Stranger",
                                             "reason": "not_granted"})
        shown = self.b.script('const p = document.querySelector("#kvm-notices > p:last-child"); '
                              'return p && p.textContent;')
        self.assertEqual(shown, "Stranger bu cihazı kontrol etmek istedi, istek reddedildi: bu cihazda girdi izni yok")
        self.assertEqual(self.b.invoke("kvm_status")["sessions"], [])


@own_cases_only
class KvmWarmUpCase(KvmPairCase):
    """Sharing in "auto" without a link session yet: the first session takes the service's relay while
    the connect opens a link session in the background; the next one goes over the link."""

    user = 83
    devices = (8301, 8302)
    settings = kvm_settings(mode="auto")
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    def test_a_connect_without_a_link_opens_one_for_the_next(self):
        self.connect()
        self.assertEqual([s["via"] for s in self.a.invoke("kvm_status")["sessions"]], ["relay"])
        self.wait_link_ready("no link session came up")
        self.a.invoke("kvm_disconnect", {"deviceId": self.devices[1]})
        self.wait_status(self.a, lambda s: not s["sessions"], "A's session to end")
        self.wait_status(self.b, lambda s: not s["sessions"], "B's session to end")
        self.connect()
        self.assertEqual([s["via"] for s in self.a.invoke("kvm_status")["sessions"]], ["lan"])
        self.cross()


@own_cases_only
class KvmTrioCase(KvmPairCase):
    """A, B and C side by side in A's layout, each on a display of its own, B and C granting A input: the
    pointer pushed past B's right edge goes on to C without coming back to A, and back again."""

    user = 84
    devices = (8401, 8402)
    third = 8403
    c = display_c = logind_c = None


    @classmethod
    def prepare_instances(cls):
        super().prepare_instances()
        placed = (*cls.devices, cls.third)
        layout = {"devices": {str(d): {"x": 16 * i, "y": 0, "w": 16, "h": 10} for i, d in enumerate(placed)}}
        cls.service.control("POST", "/__test/kvm/layouts", {"deviceId": cls.devices[0], "version": 1, "layout": layout})

    @classmethod
    def start_instances(cls):
        super().start_instances()
        a, b = cls.devices
        cls.display_c = Display(private=True)
        cls.display_c.start()
        cls.logind_c = LogindStandIn().start()
        cls.c = Instance("kvm-c", service=cls.service, page_service=True, display=cls.display_c, keyring=True)
        cls.instances.append(cls.c)
        cls.prepare_kvm(cls.c, cls.logind_c)
        grant_before_start(cls.c, cls.service, cls.third, a, cls.names[0], published_key(cls.service, a), ["input"])
        cls.c.start()
        sign_in(cls.c, cls.service, cls.user, cls.third)
        cls.hub.stop()
        cls.hub = ServiceHub(cls.service, {a: cls.a, b: cls.b, cls.third: cls.c}).start()

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if cls.display_c:
                cls.display_c.stop()
            if cls.logind_c:
                cls.logind_c.stop()
            cls.display_c = cls.logind_c = None

    def leave_clean(self):
        for s in self.c.invoke("kvm_status")["sessions"]:
            self.c.invoke("kvm_disconnect", {"deviceId": s["deviceId"]})
        super().leave_clean()
        self.wait_status(self.c, lambda s: not s["sessions"], "C's sessions to end")

    def driving(self, device) -> bool:
        return any(s["deviceId"] == device and s["state"] == "remote" for s in self.a.invoke("kvm_status")["sessions"])

    def walk(self, display, dx: int, at_edge, until, what: str) -> None:
        """Moves A's pointer sideways by `dx` at a time, each move once the driven pointer on `display`
        has followed the last, until `until()`; once that pointer is `at_edge`, no further move (it
        would land on the next device): only the wait for `until()`."""
        deadline = time.monotonic() + WAIT
        while not until():
            if time.monotonic() > deadline:
                self.fail(f"waited for {what}: {self.a.invoke('kvm_status')}; {self.diagnostics()}")
            at = pointer(display)
            if at_edge(*at):
                time.sleep(0.05)
                continue
            xdotool(self.display_a, "mousemove_relative", "--", str(dx), "0")
            while pointer(display) == at and not until() and time.monotonic() < deadline:
                time.sleep(0.02)

    def test_the_pointer_goes_on_from_b_to_c_and_back(self):
        self.connect()
        # C's session too, once A's device list has C's screens and grant.
        self.wait_status(self.c, lambda s: s["ready"], "C's registration", timeout=2 * WAIT + 20)
        deadline = time.monotonic() + WAIT
        while True:
            self.a.invoke("grants_hub_in")
            rows = {r["deviceId"]: r for r in self.a.invoke("kvm_devices")}
            if all(rows.get(d, {}).get("screens") and rows[d].get("inputGranted")
                   for d in (self.devices[1], self.third)):
                break
            if time.monotonic() > deadline:
                self.fail(f"A's device list: {rows}")
            time.sleep(0.5)
        outcome = self.a.wait_call(self.a.start_call("kvm_connect", {"deviceId": self.third}), timeout=WAIT)
        self.assertTrue(outcome.get("ok"), outcome)
        self.wait_status(self.a, lambda s: [x["state"] for x in s["sessions"]] == ["ready", "ready"], "both ready")
        self.wait_status(self.c, lambda s: s["state"] == "controlled", "C controlled")
        mark = self.a.event_mark()
        self.cross()
        # Past B's right edge: on to C at its left edge, at the height the pointer left B by.
        self.walk(self.display_b, 200, lambda x, y: x >= WIDTH - 1, lambda: self.driving(self.third), "A driving C")
        left_b = pointer(self.display_b)
        wait_pointer(self.display_c, lambda x, y: x < 40 and abs(y - left_b[1]) <= 3)
        # Back past C's left edge: B again, at its right edge; then home to A.
        self.walk(self.display_c, -50, lambda x, y: x <= 0, lambda: self.driving(self.devices[1]), "A driving B again")
        wait_pointer(self.display_b, lambda x, y: x > WIDTH - 40)
        self.walk(self.display_b, -200, lambda x, y: x <= 0, lambda: not self.driving(self.devices[1]), "A back home")
        self.wait_status(self.a, lambda s: s["state"] == "armed", "A back home")
        self.assertEqual([e for e in self.a.events("kvm:error") if e["seq"] >= mark], [], self.diagnostics())


class KvmViewPairCase(KvmLinkPairCase):
    """The link pair with a remote view of B open in A's page: A's keyboard and mouse reach B through the
    view window, the pointer's place over the window carried onto B's screen."""

    test_zz_signing_out_ends_the_session_on_both_sides = None  # the relay and link roads have it

    user = 88
    devices = (8801, 8802)
    granted = ("input", "screen", "clipboard")

    test_the_pointer_and_keys_cross_to_b_and_come_back = None

    def start_view(self) -> None:
        b = self.devices[1]
        self.a.script("""
            const [device] = arguments;
            let box = document.getElementById("kvm-view");
            if (box) box.remove();
            box = document.createElement("div");
            box.id = "kvm-view";
            box.style.cssText = "position:fixed;left:0;top:0;width:800px;height:500px;display:flex;z-index:9";
            document.body.append(box);
            window.__kv = { done: false };
            velornView.start(device, [], box).then(
                () => { window.__kv = { done: true, ok: true }; },
                (e) => { window.__kv = { done: true, ok: false, error: String(e) }; });
        """, b)
        deadline = time.monotonic() + WAIT
        while True:
            state = self.a.script("return window.__kv.done ? window.__kv : null;")
            if state:
                self.assertTrue(state["ok"], state)
                return
            if time.monotonic() > deadline:
                self.fail(f"the view of B never started; {self.diagnostics()}")
            time.sleep(0.1)

    def test_a_view_window_drives_b(self):
        b = self.devices[1]
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        for inst in (self.a, self.b):
            published_key(self.service, inst.device_id, WAIT)
            self.wait_status(inst, lambda s: s["ready"], "the registration", timeout=2 * WAIT + 20)
        self.wait_granted()
        self.start_view()
        self.a.invoke("kvm_devices")  # the controller learns B's screens from the list
        rect = {"x": 200, "y": 100, "w": 800, "h": 500}
        self.assertEqual(self.a.call("link_view_capture", {"deviceId": b, "on": True, "rect": {**rect, "w": 0},
                                                           "monitor": "0"})["error"], "bad_rect")
        # No control session yet: the view waits for the one it asks for, then drives it.
        mark = self.a.event_mark()
        answer = self.a.call("link_view_capture", {"deviceId": b, "on": True, "rect": rect, "monitor": "0"})
        self.assertTrue(answer["ok"], f"{answer}; {self.diagnostics()}")
        self.assertEqual(answer["value"], "capture")
        self.a.wait_event("kvm:view-mode", since=mark, timeout=WAIT,
                          match=lambda p: p["deviceId"] == b and p["state"] == "pending")
        self.a.wait_event("kvm:view-mode", since=mark, timeout=WAIT,
                          match=lambda p: p["deviceId"] == b and p["state"] == "active" and p["input"] == "capture")
        self.wait_status(self.b, lambda s: s["state"] == "controlled", "B controlled")

        # The window's middle lands on B's screen's middle; its corner on B's corner.
        for (x, y) in ((600, 350), (200, 100), (999, 599)):
            fx, fy = (x - rect["x"]) / (rect["w"] - 1), (y - rect["y"]) / (rect["h"] - 1)
            want = (int((WIDTH - 1) * (round(fx * 65535) / 65535)), int((HEIGHT - 1) * (round(fy * 65535) / 65535)))
            # A warp is no device motion: the last pixel is a motion the capture sees.
            xdotool(self.display_a, "mousemove", str(x - 1), str(y - 1))
            wait_pointer(self.display_a, lambda px, py, w=(x - 1, y - 1): (px, py) == w)
            xdotool(self.display_a, "mousemove_relative", "--", "1", "1")
            try:
                wait_pointer(self.display_b, lambda px, py, w=want: abs(px - w[0]) <= 1 and abs(py - w[1]) <= 1)
            except HarnessError as e:
                self.fail(f"A's pointer at {(x, y)}: B's not near {want}: {e}; {self.diagnostics()}")
        # Keys typed on A are down on B until they come up, and never reach A's own windows.
        key = self.view_b.keycode("a")
        xdotool(self.display_a, "keydown", "a")
        self.wait_keys(lambda down: key in down, "the key down on B")
        xdotool(self.display_a, "keyup", "a")
        self.wait_keys(lambda down: key not in down, "the key up on B")

        # The capture given back: the view mode ends and nothing stays held on B; without the fall-back the
        # view's own input stays closed, so A's pointer over the window no longer moves B's.
        xdotool(self.display_a, "keydown", "a")
        self.wait_keys(lambda down: key in down, "the key down on B")
        mark = self.a.event_mark()
        answer = self.a.call("link_view_capture", {"deviceId": b, "on": False})
        self.assertEqual(answer.get("value"), "capture", answer)
        self.a.wait_event("kvm:view-mode", since=mark, timeout=WAIT,
                          match=lambda p: p["deviceId"] == b and p["state"] == "off")
        self.wait_keys(lambda down: key not in down, "B's keys released")
        xdotool(self.display_a, "keyup", "a")
        before = pointer(self.display_b)
        xdotool(self.display_a, "mousemove", "599", "349")
        xdotool(self.display_a, "mousemove_relative", "--", "1", "1")
        wait_pointer(self.display_a, lambda x, y: (x, y) == (600, 350))
        self.assertEqual(pointer(self.display_b), before)
        # With the fall-back the page's own input path opens again.
        answer = self.a.call("link_view_capture", {"deviceId": b, "on": False, "fallback": True})
        self.assertEqual(answer.get("value"), "dom", answer)
        self.a.wait_event("link:view", since=mark, timeout=WAIT,
                          match=lambda p: p.get("kind") == "input" and p.get("ok"))
        self.a.invoke("link_view_stop", {"deviceId": b})
