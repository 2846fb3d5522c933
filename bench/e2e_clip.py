"""Clipboard text from a copy on one computer to the other computer's clipboard, in the real executable:
two instances on X displays of their own, a GTK program copying a text on A's screen, A's watcher
sending it through the stand-in, the harness handing the item A's page hears of (`clip:sent`) to B's
`clip_received` as B's page would, B putting it on its clipboard. Timed from the moment the program
owns the clipboard to B's answer (B's clipboard is written before it answers).

The reference is the bare round trip through the service on the same road: the harness posts the same
kind of text item to the stand-in as device A and hands the service's answer to B's `clip_received`.
What lies between the two is the watcher's part (seeing the owner change, reading the clipboard) and
the event to A's page.

Writes Google Benchmark JSON ("clip_text_to_peer:ours" and "clip_text_to_peer:ref:service", ms one entry
a round) for bench/report.py and prints the medians and their difference (the goal: at most 100 ms
over the reference).
    PYTHONPATH=tests/e2e /usr/bin/python3 -B bench/e2e_clip.py [--rounds N] [--out FILE]
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from test_clip_sync import A, OWNER, WAIT, ClipSync  # noqa: E402
from velorn_e2e.processes import end  # noqa: E402
from figures import entry, missing_tool, percentile, run_case, write  # noqa: E402

ROUNDS = [int(os.environ.get("VELORN_BENCH_ROUNDS", "10"))]
SAMPLES = {"ours": [], "ref": []}


class ClipLatency(ClipSync):
    # Only the measure runs here.
    test_1_texts_of_xclip_and_a_gtk_program = None
    test_2_pictures_arrive_as_pictures = None
    test_3_a_copied_file_is_a_file_item_never_the_text_of_its_path = None
    test_4_a_text_that_names_a_file_stays_a_text = None
    test_5_a_picture_past_the_largest_clip_is_kept_back_and_reported = None

    def test_copy_to_the_peers_clipboard(self):
        headers = {"Authorization": f"Bearer {self.a.token}", "X-Sync-Device": str(A)}
        for round_no in range(ROUNDS[0] + 1):  # the first a warm-up
            text = f"round {round_no} {time.time_ns()}"
            mark = self.a.event_mark()
            owner = subprocess.Popen(["/usr/bin/python3", "-B", str(OWNER), f"UTF8_STRING={text}"],
                                     env=self.env_a(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
            try:
                self.assertEqual(owner.stdout.readline().strip(), "ready")
                started = time.monotonic()
                item = self.a.wait_event("clip:sent", since=mark, timeout=WAIT)["payload"]
                self.assertIs(self.b.invoke("clip_received", {"item": item}), True)
                ours = time.monotonic() - started
                self.assertEqual(self.b_clipboard().decode(), text)
            finally:
                end(owner)
            ref_text = f"reference {text}"
            started = time.monotonic()
            status, stored = self.service.call("POST", "/api/sync/clipboard", {"kind": "text", "text": ref_text},
                                               headers=headers)
            self.assertEqual(status, 200, stored)
            self.assertIs(self.b.invoke("clip_received", {"item": stored}), True)
            ref = time.monotonic() - started
            self.assertEqual(self.b_clipboard().decode(), ref_text)
            if round_no:
                SAMPLES["ours"].append(ours * 1000)
                SAMPLES["ref"].append(ref * 1000)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=ROUNDS[0])
    parser.add_argument("--out")
    args = parser.parse_args()
    ROUNDS[0] = args.rounds
    if missing_tool("e2e_clip", ("xclip",)):
        return 0
    if not run_case(ClipLatency) or not SAMPLES["ours"]:
        return 1
    ours, ref = percentile(SAMPLES["ours"], 50), percentile(SAMPLES["ref"], 50)
    print(f"e2e_clip: copy to the peer's clipboard: median {ours:.1f} ms (max {max(SAMPLES['ours']):.1f}), the "
          f"bare round trip through the service {ref:.1f} ms: {ours - ref:.1f} ms over it, ratio {ours / ref:.2f} "
          f"(goal: at most 100 ms over)", file=sys.stderr)
    results = [entry("clip_text_to_peer:ours", v) for v in SAMPLES["ours"]]
    results += [entry("clip_text_to_peer:ref:service", v) for v in SAMPLES["ref"]]
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
