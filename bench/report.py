"""Pairs '<case>:ours' with '<case>:ref:<tool>' from Google Benchmark JSON files and prints the ratio."""
import json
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
                case, _, rest = name.partition(":")
                cases.setdefault(case, {})[rest] = b
    print(f"{'case':32} {'ours':>14} {'reference':>14} {'tool':>14} {'ratio':>8}")
    for case, runs in sorted(cases.items()):
        ours = runs.get("ours")
        for key, ref in runs.items():
            if not key.startswith("ref:") or ours is None:
                continue
            o, unit, higher_better = figure(ours)
            r, _, _ = figure(ref)
            # ratio > 1 means ours is better
            ratio = (o / r) if higher_better else (r / o)
            print(f"{case:32} {o:>10.2f} {unit:<3} {r:>10.2f} {unit:<3} {key[4:]:>14} {ratio:>7.2f}x")


if __name__ == "__main__":
    main(sys.argv[1:])
