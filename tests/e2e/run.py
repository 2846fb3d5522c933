"""Runs one end-to-end test module (tests/e2e/test_NAME.py) with unittest and reports each case the
way the C++ tests do, so scripts/test lists skipped cases with their reasons.

    /usr/bin/python3 -B tests/e2e/run.py test_app_road [-k PATTERN]...  (a case runs when its name holds one of them)
"""

import argparse
import importlib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path
from unittest.suite import _ErrorHolder

sys.path.insert(0, str(Path(__file__).resolve().parent))


class Result(unittest.TestResult):
    def __init__(self, module):
        super().__init__()
        self.module = module
        self.started = {}

    def name(self, test):
        if isinstance(test, _ErrorHolder):
            # A class's or the module's set-up or tear-down ("setUpClass (test_x.Case)"): it stands for
            # all of their cases, named so ("test_x.Case.*").
            where = re.fullmatch(r"\w+ \((.+)\)", test.description)
            inner = where.group(1).split(".", 1)[1:] if where else []
            return ".".join([self.module, *inner, "*"])
        return f"{self.module}.{test.id().split('.', 1)[-1]}"

    def startTest(self, test):
        super().startTest(test)
        self.started[test.id()] = time.monotonic()
        print(f"[ RUN      ] {self.name(test)}", flush=True)

    def ms(self, test):
        return int((time.monotonic() - self.started.get(test.id(), time.monotonic())) * 1000)

    def addSuccess(self, test):
        super().addSuccess(test)
        print(f"[       OK ] {self.name(test)} ({self.ms(test)} ms)", flush=True)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        print(self.failures[-1][1], end="")
        print(f"[  FAILED  ] {self.name(test)} ({self.ms(test)} ms)", flush=True)

    def addError(self, test, err):
        super().addError(test, err)
        print(self.errors[-1][1], end="")
        print(f"[  FAILED  ] {self.name(test)} ({self.ms(test)} ms)", flush=True)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            print(f"{subtest.id()}:\n{self._exc_info_to_string(err, test)}", end="", flush=True)

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        print(f"{self.module}: Skipped\n{reason}", flush=True)
        print(f"[  SKIPPED ] {self.name(test)} ({self.ms(test)} ms)", flush=True)


# Inside the user namespace run_in_user_namespace made: this run is root there.
_IN_USERNS = "VELORN_E2E_USERNS"
# Made root of a user namespace of its own, with a network and mount namespace: loopback up, and a
# private /run/netns where `ip netns` keeps the namespaces the test makes.
_USERNS_SETUP = """
ip link set lo up || exit 1
if [ -d /run/netns ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run/netns || exit 1
else
  mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/netns || exit 1
fi
exec "$@"
"""


def run_in_user_namespace(argv: list):
    """For a module that makes network namespaces (its NETNS_IN_USER_NAMESPACE), run by a user other
    than root: the module's run again as root of a user namespace of its own, where it may make them.
    None where user namespaces cannot be made here (the cases then skip as without root); else the
    exit code of that run."""
    unshare = shutil.which("unshare")
    if os.geteuid() == 0 or os.environ.get(_IN_USERNS) or not unshare or not shutil.which("ip"):
        return None
    namespaces = [unshare, "--user", "--map-root-user", "--net", "--mount"]
    if subprocess.run([*namespaces, "true"], capture_output=True).returncode != 0:
        return None
    env = dict(os.environ, **{_IN_USERNS: "1"})
    return subprocess.run([*namespaces, "/bin/sh", "-c", _USERNS_SETUP, "sh",
                           sys.executable, "-B", str(Path(__file__).resolve()), *argv], env=env).returncode


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("module")
    parser.add_argument("-k", dest="pattern", action="append")
    args = parser.parse_args()
    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = [f"*{p}*" for p in args.pattern]
    # Screenshots of the module's roads go to a folder named after it (velorn_e2e.page).
    os.environ.setdefault("VELORN_E2E_MODULE", args.module)
    module = importlib.import_module(args.module)
    if getattr(module, "NETNS_IN_USER_NAMESPACE", False):
        code = run_in_user_namespace(sys.argv[1:])
        if code is not None:
            return code
    suite = loader.loadTestsFromModule(module)
    result = Result(args.module)
    suite.run(result)
    bad = len(result.failures) + len(result.errors)
    print(f"{args.module}: {result.testsRun} run, {bad} failed, {len(result.skipped)} skipped", flush=True)
    return 1 if bad or (result.testsRun == 0 and not result.skipped) else 0


if __name__ == "__main__":
    sys.exit(main())
