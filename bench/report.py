"""Pairs '<case>:ours' with '<case>:ref:<tool>' from Google Benchmark JSON files and prints the ratio.
Benchmarks that count files ('files/s') get that rate printed beside the main figure."""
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
            line = f"{case:32} {o:>10.2f} {unit:<3} {r:>10.2f} {unit:<3} {key[4:]:>14} {ratio:>7.2f}x"
            if "files/s" in ours and "files/s" in ref:
                line += f"   files/s {ours['files/s']:>10.0f} vs {ref['files/s']:>10.0f}"
            print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
