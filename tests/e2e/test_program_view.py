"""A program's interface inside the main window: the program's own UI server (already running, as one
started at login would be) is opened from the page, its view is built over the main window's page and
loads through the vlprog scheme, and the page's tries to leave the view or open windows stay out of it."""

import time

from velorn_e2e.program_ui import ProgramUiCase

PROG = "acme.web"


class ProgramView(ProgramUiCase):
    INSTANCE = "progview"

    def test_view_loads_through_the_scheme_and_stays_with_its_program(self):
        self.assertEqual(self.app.invoke_error("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), "not_open")
        self.assertEqual(self.app.invoke("program_open", {"id": PROG}), "embedded")
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        deadline = time.monotonic() + 30
        while not any(p.startswith("/still-here") for p in self.requested()):
            self.assertLess(time.monotonic(), deadline, f"the program's page did not report back: {self.requested()}")
            time.sleep(0.05)
        paths = self.requested()
        self.assertEqual(paths[:2], ["/start.html", "/loaded"])
        # Refused without a question (neither is a public web address), the page still where it was.
        self.assertIn("/still-here?at=vlprog%3A%2F%2Facme.web%2Fstart.html", paths)
        self.assertNotIn("/popup", paths)
        self.app.wait_log("acme.web: dış adres açılmadı: http")
        self.app.wait_log("acme.web: dış adres açılmadı: vlprog")
        self.assertIs(self.app.invoke("program_run_info", {"id": PROG})["view"], True)
        # Hidden it stays; stopped it goes.
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": False}), False)
        self.assertIs(self.app.invoke("program_run_info", {"id": PROG})["view"], True)
        self.assertIsNone(self.app.invoke("program_ui_stop", {"id": PROG}))
        self.assertIs(self.app.invoke("program_run_info", {"id": PROG})["view"], False)


class ProgramViewSave(ProgramUiCase):
    """A file the program's page saves goes where the user picks in the save dialog (here a pick queued
    for it), never unasked into the Downloads or home folder."""

    INSTANCE = "progsave"
    PAGE = "/save.html"

    def test_a_saved_file_goes_where_the_user_picks(self):
        picked = self.app.root / "picked" / "notes.desktop"
        picked.parent.mkdir()
        self.app.queue_picks(picked)
        self.assertEqual(self.app.invoke("program_open", {"id": PROG}), "embedded")
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        home = self.app.folder("home")
        unasked = [home / "Downloads" / "notes.desktop", home / "notes.desktop"]
        deadline = time.monotonic() + 30
        while not picked.exists():
            self.assertEqual([p for p in unasked if p.exists()], [], "saved without asking")
            self.assertLess(time.monotonic(), deadline, f"nothing saved: {self.requested()}")
            time.sleep(0.05)
        # The page asks for "/saved" right after its click, while the download goes on: either may
        # come first.
        while "/saved" not in self.requested():
            self.assertLess(time.monotonic(), deadline, f"the page did not go on after the save: {self.requested()}")
            time.sleep(0.05)
        self.assertEqual([p for p in unasked if p.exists()], [])


class ProgramViewAuth(ProgramUiCase):
    """A program's server that answers 401 with a sign-in challenge gets its answer as it is: the engine's
    password dialog never comes up over the application's window for it."""

    INSTANCE = "progauth"
    PAGE = "/auth.html"

    def test_a_password_challenge_is_answered_without_a_dialog(self):
        self.assertEqual(self.app.invoke("program_open", {"id": PROG}), "embedded")
        self.assertIs(self.app.invoke("program_view_bounds", {
            "id": PROG, "x": 0, "y": 40, "w": 400, "h": 300, "dpr": 1, "visible": True}), True)
        want = {"/auth-done?fetch=401", "/auth-done?frame=loaded"}
        deadline = time.monotonic() + 30
        while not want <= set(self.requested()):
            self.assertLess(time.monotonic(), deadline, f"a request waits for a password: {self.requested()}")
            time.sleep(0.05)
