"""End-to-end harness: drives the real `velorn` executable through WebKitWebDriver.

    from velorn_e2e import Display, StandIn, Instance
"""

from .display import Display
from .errors import CommandError, HarnessError, Unavailable
from .instance import Instance, velorn_executable
from .service import StandIn

__all__ = ["CommandError", "Display", "HarnessError", "Instance", "StandIn", "Unavailable",
           "velorn_executable"]
