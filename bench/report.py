"""Pairs '<case>:ours' with '<case>:ref:<tool>' from Google Benchmark JSON files and prints one line per
case and tool: the median figures and the median ratio with its spread (min..max) over the rounds.

A case registered in turns (bench/turns.hpp), or whose executable bench/run started once per round (one
file per run, given in the order they ran), has several runs per side in the order they ran: the first
round is a warm-up and is dropped, and run i of ours is paired with run i of the reference. A case with
one run per side gives one pair. A ratio above 1 means ours is better. Counters a benchmark sets are
printed too, as medians of ours and the reference: 'files/s', 'cpu_ms' (user and system CPU of a run:
this process for ours, the reference's processes measured from outside), 'peak_MB' and 'answer_MB' (peak
memory of a run and the size of its answer) and 'service_cpu_ms' (the
stand-in service's CPU during a run), 'requests' (requests sent to the service), 'discontinuities'
(jumps in a recorded sine), 'max_gap_ms' (the longest wait for a command's answer during a load) and
'loop_gap_ms' / 'loop_gap_max_ms' (the GTK main loop's longest late turn during a load)."""
import json
import statistics
import sys


def figure(b):
    if "bytes_per_second" in b:
        return b["bytes_per_second"] / 1e6, "MB/s", True
    return b["real_time"], b.get("time_unit", "ns"), False


def main(paths):
    cases = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                    continue
                name = b["name"].split("/")[0]
                case, _, side = name.partition(":")
                cases.setdefault(case, {}).setdefault(side, []).append(b)
    print(f"{'case':24} {'ours':>14} {'reference':>14} {'tool':>16} {'ratio':>8} {'min':>7} {'max':>7} {'n':>3}")
    for case, sides in sorted(cases.items()):
        ours_runs = sides.get("ours")
        if not ours_runs:
            continue
        for side, ref_runs in sides.items():
            if not side.startswith("ref:"):
                continue
            pairs = list(zip(ours_runs, ref_runs))
            if len(pairs) > 1:
                pairs = pairs[1:]  # the warm-up round
            ratios, ours_fig, ref_fig = [], [], []
            unit = ""
            for o_run, r_run in pairs:
                o, unit, higher_better = figure(o_run)
                r, _, _ = figure(r_run)
                ours_fig.append(o)
                ref_fig.append(r)
                ratios.append((o / r) if higher_better else (r / o))
            o, r = statistics.median(ours_fig), statistics.median(ref_fig)
            line = (f"{case:24} {o:>10.2f} {unit:<3} {r:>10.2f} {unit:<3} {side[4:]:>16} "
                    f"{statistics.median(ratios):>7.2f}x {min(ratios):>6.2f}x {max(ratios):>6.2f}x {len(ratios):>3}")
            for counter, label, fmt in (("p50_ms", "p50 ms", ".1f"), ("p99_ms", "p99 ms", ".1f"),
                                        ("files/s", "files/s", ".0f"), ("cpu_ms", "cpu ms", ".0f"),
                                        ("peak_MB", "peak MB", ".0f"), ("answer_MB", "answer MB", ".1f"),
                                        ("service_cpu_ms", "service cpu ms", ".0f"), ("requests", "requests", ".0f"),
                                        ("discontinuities", "discontinuities", ".0f"),
                                        ("max_gap_ms", "max gap ms", ".1f"), ("loop_gap_ms", "loop gap ms", ".1f"),
                                        ("loop_gap_max_ms", "loop gap max ms", ".1f")):
                o_values = [p[0][counter] for p in pairs if counter in p[0]]
                r_values = [p[1][counter] for p in pairs if counter in p[1]]
                if o_values or r_values:
                    o_text = format(statistics.median(o_values), fmt) if o_values else "-"
                    r_text = format(statistics.median(r_values), fmt) if r_values else "-"
                    line += f"   {label} {o_text} vs {r_text}"
            print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
