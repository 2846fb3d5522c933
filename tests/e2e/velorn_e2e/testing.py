"""unittest glue: what this machine lacks becomes a skip with its reason, and a shared stand-in and
display per test module."""

import contextlib
import time
import unittest

from .accounts import sign_in, sign_in_on_page
from .display import Display
from .errors import Unavailable
from .hub import ServiceHub
from .instance import Instance
from .link_pair import grant_before_start, published_key
from .netns import NetnsPair
from .page import Page
from .service import StandIn


@contextlib.contextmanager
def skip_if_unavailable():
    try:
        yield
    except Unavailable as e:
        raise unittest.SkipTest(str(e))


class E2ECase(unittest.TestCase):
    """A case class with one stand-in and one display for all its cases (`cls.service`,
    `cls.display`). Subclasses start their instances in `start_instances()` and list them in
    `cls.instances`; they are stopped (clean exit checked) and removed after the last case."""

    service = None
    display = None
    instances = ()
    # The screen of the display started for the class (a case whose pictures are taken from the
    # display at 1920x1080 needs one that large).
    screen = (1600, 1000)

    @classmethod
    def setUpClass(cls):
        cls.display = Display(size=cls.screen)
        cls.service = None
        cls.instances = []
        try:
            with skip_if_unavailable():
                cls.display.start()
                cls.service = StandIn().start()
                cls.start_instances()
        except BaseException:
            cls._tear_down(check=False)
            raise

    @classmethod
    def start_instances(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls._tear_down(check=True)

    @classmethod
    def _tear_down(cls, check):
        try:
            for inst in cls.instances:
                if inst.driver or inst.alive():
                    inst.stop(check=check)
        finally:
            for inst in cls.instances:
                inst.cleanup()
            if cls.service:
                cls.service.stop()
            if cls.display:
                cls.display.stop()


class SignedInCase(E2ECase):
    """One instance (`cls.app`, named `app_name`) whose main window (`cls.page`) a person signed in on
    through the Account area as `account`, an account the stand-in is given first."""

    account = None   # the stand-in's account record: userId, username, email, password
    app_name = "app"

    @classmethod
    def start_instances(cls):
        cls.service.control("POST", "/__test/accounts", cls.account)
        cls.app = Instance(cls.app_name, service=cls.service, display=cls.display, page_service=True, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)
        sign_in_on_page(cls.page, cls.account["username"], cls.account["password"], cls.account["username"])


class RelayedPairCase(E2ECase):
    """Two instances signed in as two devices of one user (`cls.a`, `cls.b`), each page on its own hub
    connection to the stand-in, which `cls.hub` (a ServiceHub) scripts and reads. Subclasses set
    `user`, `devices` and `names`."""

    user = 0
    devices = (0, 0)
    names = ("pair-a", "pair-b")
    device_names = (None, None)  # the devices' names at the service ("Device <id>" when None)
    keyring = False  # each instance with a keyring of its own
    env = None       # variables added to both instances' environment
    hub = None

    granted = ()     # features B granted A in an earlier run, pinned to the key A publishes
    own_displays = False  # each instance on an X display of its own (`cls.display_a`, `cls.display_b`)
    display_a = display_b = None
    netns = False    # each instance in a network namespace of its own, joined by a veth pair (`cls.lan`)
    service_road = "bridge"  # with `netns`: how they reach the stand-in ("route": NetnsPair.route_service)
    lan = None

    @classmethod
    def prepare_instances(cls):
        """Called once both instances exist and before either starts (files they should find)."""

    @classmethod
    def instance_displays(cls) -> tuple:
        """A's and B's X displays: the case's one, or with `own_displays` a private one each. A
        subclass may give displays of its own (a screen to serve); those are stopped after the case."""
        if cls.own_displays:
            return Display(private=True), Display(private=True)
        return cls.display, cls.display

    @classmethod
    def instance_envs(cls) -> tuple:
        """The variables added to A's and to B's environment: `env` for both, unless a subclass gives
        each its own (a sound server each)."""
        return cls.env, cls.env

    @classmethod
    def start_instances(cls):
        cls.display_a, cls.display_b = cls.instance_displays()
        for display in (cls.display_a, cls.display_b):
            if display is not cls.display:
                display.start()
        spaces = (None, None)
        if cls.netns:
            cls.lan = NetnsPair().create()
            if cls.service_road == "route":
                cls.lan.route_service(cls.service.port)
            spaces = cls.lan.names
        env_a, env_b = cls.instance_envs()
        # Each page holds its own hub connection to the stand-in (page_service).
        cls.a = Instance(cls.names[0], service=cls.service, display=cls.display_a, keyring=cls.keyring,
                         env=env_a, netns=spaces[0], service_road=cls.service_road, page_service=True)
        cls.b = Instance(cls.names[1], service=cls.service, display=cls.display_b, keyring=cls.keyring,
                         env=env_b, netns=spaces[1], service_road=cls.service_road, page_service=True)
        cls.instances += [cls.a, cls.b]
        cls.prepare_instances()
        a, b = cls.devices
        cls.a.start()
        if cls.granted:
            # B's grant names the key A publishes once signed in, so B starts after that.
            sign_in(cls.a, cls.service, cls.user, a, cls.device_names[0])
            grant_before_start(cls.b, cls.service, b, a, cls.names[0], published_key(cls.service, a),
                               list(cls.granted))
            cls.b.start()
        else:
            cls.b.start()
            sign_in(cls.a, cls.service, cls.user, a, cls.device_names[0])
        sign_in(cls.b, cls.service, cls.user, b, cls.device_names[1])
        cls.hub = ServiceHub(cls.service, {a: cls.a, b: cls.b}).start()

    def session_ids(self) -> set:
        """Ids of every session the stand-in has recorded."""
        return {s["sessionId"] for s in self.service.control("GET", "/__test/link/sessions")}

    def new_session(self, before: set, timeout: float = 45) -> str:
        """The id of the newest session device A created that is not in `before`."""
        deadline = time.monotonic() + timeout
        while True:
            ids = [s["sessionId"] for s in self.service.control("GET", "/__test/link/sessions")
                   if s["sessionId"] not in before and s["deviceA"] == self.devices[0]]
            if ids:
                return ids[-1]
            if time.monotonic() > deadline:
                self.fail(f"no session was created: {self.diagnostics()}")
            time.sleep(0.1)

    def diagnostics(self):
        """What a failed wait adds to its message."""
        return ""

    def states(self, inst, session_id: str) -> list:
        """The states `inst` reported for the session, in order, each change once."""
        seen = []
        for e in inst.events("link:session"):
            if e["payload"].get("sessionId") == session_id and (not seen or seen[-1] != e["payload"]["state"]):
                seen.append(e["payload"]["state"])
        return seen

    def session_record(self, session_id: str, ended: bool = True, timeout: float = 30) -> dict:
        """The stand-in's record of the session, once it has ended (when `ended`)."""
        deadline = time.monotonic() + timeout
        while True:
            found = [s for s in self.service.control("GET", "/__test/link/sessions") if s["sessionId"] == session_id]
            if found and (not ended or found[0]["state"] == "ended"):
                return found[0]
            if time.monotonic() > deadline:
                self.fail(f"session {session_id}: {found}")
            time.sleep(0.1)

    @classmethod
    def _tear_down(cls, check):
        # Also when the set-up failed half-way: no rule of this class is left at the stand-in.
        if cls.hub:
            cls.hub.stop()
            cls.hub = None
        try:
            super()._tear_down(check)
        finally:
            for display in (cls.display_a, cls.display_b):
                if display and display is not cls.display:
                    display.stop()
            cls.display_a = cls.display_b = None
            if cls.lan:
                cls.lan.remove()
                cls.lan = None


class MainPairCase(RelayedPairCase):
    """A RelayedPairCase whose cases use A's main window (`cls.page`, 1280x720), opened once both
    instances have published their keys at the service."""

    keyring = True
    key_wait = 60  # how long each instance may take to publish its key

    @classmethod
    def start_instances(cls):
        super().start_instances()
        for inst in (cls.a, cls.b):
            published_key(cls.service, inst.device_id, cls.key_wait)
        cls.page = Page(cls.a)
        cls.page.resize(1280, 720)
