"""What every Python benchmark shares: its figures in the JSON form bench/report.py reads, written to the
file named by its output option or printed, plus the small measures several of them take."""

import json
import math
import os
import shutil
import sys
import unittest
from pathlib import Path


def entry(name, value, unit="ms", **extra):
    """One benchmark row; extra keys go after the standard ones (a given iterations replaces the 1)."""
    row = {"name": name, "run_type": "iteration", "iterations": 1, "real_time": value, "cpu_time": value,
           "time_unit": unit}
    row.update(extra)
    return row


def write(results, out) -> int:
    """Writes {"benchmarks": results} to the file out, or prints it where out is empty; returns 0."""
    text = json.dumps({"benchmarks": results}, indent=1)
    if out:
        Path(out).write_text(text)
    else:
        print(text)
    return 0


def percentile(values, p):
    """The nearest-rank percentile p (0 to 100) of values."""
    s = sorted(values)
    return s[min(len(s) - 1, int(math.ceil(p / 100 * len(s))) - 1)]


def cpu_ms(pids) -> float:
    """User and system CPU time of the processes in ms; a process that is gone counts nothing."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total * 1000 / tick


def missing_tool(bench: str, tools) -> bool:
    """Says the benchmark is skipped, and returns True, where one of the programs is not on PATH."""
    for tool in tools:
        if not shutil.which(tool):
            print(f"{bench}: skipped: {tool} is missing", file=sys.stderr)
            return True
    return False


def run_case(case) -> bool:
    """Runs the unittest case class that takes the measures, reporting to stderr; True where it passed."""
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    return unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(suite).wasSuccessful()


MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def missing_minibrowser(bench: str) -> bool:
    """Says the benchmark is skipped, and returns True, where WebKit's MiniBrowser is not installed."""
    if os.access(MINIBROWSER, os.X_OK):
        return False
    print(f"{bench}: {MINIBROWSER} is missing (package libwebkit2gtk-4.1-0)", file=sys.stderr)
    return True


def with_service(bench: str, measure):
    """measure(service, display) with an X display and the stand-in service up, both stopped after;
    None, said on stderr, where the harness finds something unavailable."""
    from velorn_e2e import Display, StandIn, Unavailable

    display = Display()
    service = None
    try:
        display.start()
        service = StandIn().start()
        return measure(service, display)
    except Unavailable as e:
        print(f"{bench}: skipped: {e}", file=sys.stderr)
        return None
    finally:
        if service:
            service.stop()
        display.stop()
