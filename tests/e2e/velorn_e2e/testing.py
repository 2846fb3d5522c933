"""unittest glue: what this machine lacks becomes a skip with its reason, and a shared stand-in and
display per test module."""

import contextlib
import unittest

from .display import Display
from .errors import Unavailable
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

    @classmethod
    def setUpClass(cls):
        cls.display = Display()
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
