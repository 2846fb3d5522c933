"""Start-up and command round trip of the real executable driven through WebKitWebDriver, beside a bare
WebKitGTK window (WebKit's MiniBrowser) started the same way:

- e2e_first_answer: from the process's launch (the driver is started and asked for a session once it
  listens on its inspector port) to the first answer in the page: for velorn `velorn.invoke("app_platform")`, for the bare window a script's answer.
- e2e_round_trip: one call through the driver and back, averaged over a batch: for velorn a command
  through the page's bridge and the native dispatcher, for the bare window a script returning a value
  and (MiniBrowser-async) an asynchronous script answered from a resolved promise, the driver's road
  that a command's promise takes.

Writes Google Benchmark JSON (names "<case>:ours" and "<case>:ref:MiniBrowser") for bench/report.py.
    /usr/bin/python3 -B bench/e2e_startup.py [--rounds N] [--out FILE]
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance  # noqa: E402
from figures import MINIBROWSER, entry, missing_minibrowser, with_service, write  # noqa: E402

BATCH = 200
# A value handed back from a promise's reaction, as a command's answer is.
_ASYNC_ANSWER = "const done = arguments[0]; Promise.resolve('linux').then(done);"


def measure_ours(service, display):
    inst = Instance("bench", service=service, display=display)
    try:
        inst.start()
        first = inst.invoke("app_platform")
        first_ms = (time.monotonic() - inst.launched_at) * 1000
        assert first
        t = time.monotonic()
        for _ in range(BATCH):
            inst.invoke("app_platform")
        trip_ms = (time.monotonic() - t) * 1000 / BATCH
        inst.stop()
        return first_ms, trip_ms
    finally:
        inst.cleanup()


def measure_ref(display):
    inst = Instance("bench-ref", display=display, exe=MINIBROWSER, browser_name="MiniBrowser")
    try:
        inst.start()
        inst.script("return document.readyState;")
        first_ms = (time.monotonic() - inst.launched_at) * 1000
        t = time.monotonic()
        for _ in range(BATCH):
            inst.script("return 'linux';")
        trip_ms = (time.monotonic() - t) * 1000 / BATCH
        inst.set_script_limit(30)
        t = time.monotonic()
        for _ in range(BATCH):
            inst.driver.execute_async_script(_ASYNC_ANSWER)
        async_ms = (time.monotonic() - t) * 1000 / BATCH
        return first_ms, trip_ms, async_ms
    finally:
        inst.cleanup()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELORN_BENCH_ROUNDS", "4")))
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_minibrowser("e2e_startup"):
        return 0

    def measure(service, display):
        results = []
        # Turns: ours, then the reference, round after round; the first round warms caches up.
        for _ in range(args.rounds):
            first, trip = measure_ours(service, display)
            ref_first, ref_trip, ref_async = measure_ref(display)
            results += [entry("e2e_first_answer:ours", first), entry("e2e_first_answer:ref:MiniBrowser", ref_first),
                        entry("e2e_round_trip:ours", trip), entry("e2e_round_trip:ref:MiniBrowser", ref_trip),
                        entry("e2e_round_trip:ref:MiniBrowser-async", ref_async)]
        return results

    results = with_service("e2e_startup", measure)
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
