"""Emergency stop latency in the real executable: two instances linked through the stand-in, B in use
by A (A's files channel open on B), the chord typed on B's display with xdotool; the time from the
key press to A seeing its session with B closed (the last channel gone). B refuses new consents for
30 s after a stop, so rounds are that far apart.

Writes Google Benchmark JSON ("emergency_chord_to_closed:ours", one entry per round) for
bench/report.py and prints the mean and the worst round (the goal: every stop under 1 s).
    PYTHONPATH=tests/e2e /usr/bin/python3 -B bench/e2e_emergency.py [--rounds N] [--out FILE]
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e.link_pair import connect_ready  # noqa: E402
from test_link_emergency import A, B, WAIT, LinkEmergency  # noqa: E402
from figures import entry, missing_tool, run_case, write  # noqa: E402

PAUSE = 31  # the consent pause after a stop, and a second
ROUNDS = [int(os.environ.get("VELORN_BENCH_ROUNDS", "3"))]
SAMPLES = []


class EmergencyLatency(LinkEmergency):
    # The case's own test would stop B just before the first round, inside its consent pause.
    test_the_chord_cuts_every_link_of_the_device_in_use = None

    def test_the_chord_cut_latency(self):
        for round_no in range(ROUNDS[0]):
            if round_no:
                time.sleep(PAUSE)
            connect_ready(self.service, self.a, self.b, timeout=WAIT)
            path = self.a.downloads / f"held-{round_no}.txt"
            path.write_text("held\n")
            mark = self.b.event_mark()
            self.a.invoke("link_files_offer", {"deviceId": B, "paths": [str(path)]})
            self.b.wait_event("link:indicator", since=mark, timeout=WAIT,
                              match=lambda p: p["active"] and p["emergency"] == "ready")
            a_mark = self.a.event_mark()
            started = time.monotonic()
            subprocess.run(["xdotool", "key", "ctrl+alt+shift+F12"], check=True, timeout=30,
                           env={**self.display.client_env(), "PATH": "/usr/bin:/bin"})
            self.a.wait_event("link:session", since=a_mark, timeout=WAIT,
                              match=lambda p: p["deviceId"] == B and p["state"] == "closed")
            SAMPLES.append((time.monotonic() - started) * 1000)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=ROUNDS[0])
    parser.add_argument("--out")
    args = parser.parse_args()
    ROUNDS[0] = args.rounds
    if missing_tool("e2e_emergency", ("xdotool",)):
        return 0
    if not run_case(EmergencyLatency) or not SAMPLES:
        return 1
    results = [entry("emergency_chord_to_closed:ours", ms) for ms in SAMPLES]
    print(f"e2e_emergency: {len(SAMPLES)} stops, mean {sum(SAMPLES) / len(SAMPLES):.1f} ms, "
          f"worst {max(SAMPLES):.1f} ms (goal: under 1000 ms)", file=sys.stderr)
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
