"""Starts and stops instances in parallel loops and counts the starts that failed, with their causes:
what a change to the harness's start is measured against.

    /usr/bin/python3 -B tests/e2e/start_churn.py [--workers N] [--starts N] [--port-range LOW HIGH]

Each worker starts an instance, calls one command, stops it and starts the next, until `--starts`
starts were made in all. Every failed start's error goes to standard error as it happens (its folders
are kept); the last line is "F failed of N starts ...", with the time a start took.

`--port-range` (root) runs it all in a network namespace of its own whose kernel hands out ephemeral
ports from LOW to HIGH only: a port chosen as free and then taken by another socket in the same moment,
rare over the whole range, comes often enough there to be counted. Xvfb, the driver and the
instances all run in that namespace.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velorn_e2e import Display, HarnessError, Instance  # noqa: E402
from velorn_e2e.instance import START_FAILED  # noqa: E402

IN_NAMESPACE = "VELORN_CHURN_NAMESPACE"  # set once the script runs in its own network namespace


def enter_namespace(low: int, high: int) -> None:
    """Runs this script again in a network namespace of its own with the ephemeral range LOW..HIGH,
    and exits with its code."""
    if os.environ.get(IN_NAMESPACE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write(f"{low} {high}\n")
        return
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    code = subprocess.run(["unshare", "--net", "--", sys.executable, "-B", *sys.argv], env=env).returncode
    sys.exit(code)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=6)
    parser.add_argument("--starts", type=int, default=60)
    parser.add_argument("--port-range", type=int, nargs=2, metavar=("LOW", "HIGH"))
    opts = parser.parse_args()
    if opts.port_range:
        enter_namespace(*opts.port_range)

    display = Display(private=True)
    display.start()
    lock = threading.Lock()
    left = [opts.starts]
    made, failed, unclean, took = [0], [], [], []

    def worker(number: int):
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
                made[0] += 1
            inst = Instance(f"churn{number}", display=display)
            began = time.monotonic()
            try:
                inst.start()
                took.append(time.monotonic() - began)
            except Exception as e:  # a failed start, whatever its kind: counted and told
                failed.append(f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}")
                told = str(e) if isinstance(e, HarnessError) else traceback.format_exc()
                print(f"start failed: {told}", file=sys.stderr, flush=True)
                if inst.root and not (inst.root / START_FAILED).exists():
                    (inst.root / START_FAILED).write_text(told)  # its folders stay for a look
                print(f"  (folders: {inst.root})", file=sys.stderr, flush=True)
                inst.cleanup()
                continue
            try:
                inst.invoke("app_platform")
                inst.stop()
            except Exception as e:  # counted apart: the start itself went through
                unclean.append(str(e).splitlines()[0])
                print(f"after a start: {e}", file=sys.stderr, flush=True)
            finally:
                inst.cleanup()

    workers = [threading.Thread(target=worker, args=(n,), name=f"churn{n}") for n in range(opts.workers)]
    began = time.monotonic()
    try:
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    finally:
        display.stop()
    spread = (f"start {statistics.median(took):.1f} s median, {min(took):.1f} to {max(took):.1f} s"
              if took else "no start went through")
    range_told = f", ephemeral ports {opts.port_range[0]}-{opts.port_range[1]}" if opts.port_range else ""
    print(f"{len(failed)} failed of {made[0]} starts ({opts.workers} at once{range_told}; {spread}; "
          f"{len(unclean)} failed after their start; {time.monotonic() - began:.0f} s in all)", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
