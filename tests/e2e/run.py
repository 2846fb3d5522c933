"""Runs one end-to-end test module (tests/e2e/test_NAME.py) with unittest and reports each case the
way the C++ tests do, so scripts/test lists skipped cases with their reasons.

    /usr/bin/python3 -B tests/e2e/run.py test_app_road [-k PATTERN]...  (a case runs when its name holds one of them)
"""

import argparse
import importlib
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))


class Result(unittest.TestResult):
    def __init__(self, module):
        super().__init__()
        self.module = module
        self.started = {}

    def name(self, test):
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


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("module")
    parser.add_argument("-k", dest="pattern", action="append")
    args = parser.parse_args()
    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = [f"*{p}*" for p in args.pattern]
    suite = loader.loadTestsFromModule(importlib.import_module(args.module))
    result = Result(args.module)
    suite.run(result)
    bad = len(result.failures) + len(result.errors)
    print(f"{args.module}: {result.testsRun} run, {bad} failed, {len(result.skipped)} skipped", flush=True)
    return 1 if bad or (result.testsRun == 0 and not result.skipped) else 0


if __name__ == "__main__":
    sys.exit(main())
