"""Keyboard and mouse sharing between the two instances of a RelayedPairCase: the sharing settings each
finds on disk, a logind of the test's own on each one's system bus, and every session ended after a
case."""

import json
import shutil
import time

from .logind import LogindStandIn
from .testing import RelayedPairCase


def kvm_settings(**over) -> dict:
    """Sharing on, through the relay, switching at the screen's edge at once; `over` changes any of it."""
    settings = {"enabled": True, "controllable": True, "mode": "relay", "edgeSwitch": True, "edgeDelayMs": 0,
                "enableAck": True}
    settings.update(over)
    return settings


class KvmCase(RelayedPairCase):
    """A and B with `settings` in their data folders and a logind stand-in each (`cls.logind_a`,
    `cls.logind_b`). Its cases need xdotool; whatever session a case leaves is ended after it."""

    settings = kvm_settings()
    status_wait = 45  # how long `wait_status` waits unless told
    logind_a = logind_b = None

    @classmethod
    def prepare_instances(cls):
        cls.logind_a = LogindStandIn().start()
        cls.logind_b = LogindStandIn().start()
        for inst, logind in ((cls.a, cls.logind_a), (cls.b, cls.logind_b)):
            cls.prepare_kvm(inst, logind)

    @classmethod
    def prepare_kvm(cls, inst, logind) -> None:
        """The instance's sharing settings on disk and its logind on its system bus."""
        inst.prepare()
        inst.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address
        inst.data_dir.mkdir(parents=True, exist_ok=True)
        (inst.data_dir / "kvm.json").write_text(json.dumps(cls.settings))

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            for logind in (cls.logind_a, cls.logind_b):
                if logind:
                    logind.stop()
            cls.logind_a = cls.logind_b = None

    def setUp(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool")
        self.addCleanup(self.leave_clean)

    def leave_clean(self):
        """No session left on either side."""
        for inst in (self.a, self.b):
            for s in inst.invoke("kvm_status")["sessions"]:
                inst.invoke("kvm_disconnect", {"deviceId": s["deviceId"]})

    def diagnostics(self) -> str:
        lines = {i.name: [line[11:] for line in i.log().splitlines() if "kvm" in line][-30:]
                 for i in (self.a, self.b)}
        return json.dumps(lines, ensure_ascii=False, indent=1)

    def wait_status(self, inst, match, what: str, timeout: float | None = None) -> dict:
        """`inst`'s sharing status once `match` holds for it; the case fails after `timeout` seconds."""
        deadline = time.monotonic() + (self.status_wait if timeout is None else timeout)
        while True:
            status = inst.invoke("kvm_status")
            if match(status):
                return status
            if time.monotonic() > deadline:
                self.fail(f"{inst.name}: waited for {what}: {status}; {self.diagnostics()}")
            time.sleep(0.05)
