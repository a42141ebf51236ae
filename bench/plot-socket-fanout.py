#!/usr/bin/python3
"""Delivered payloads/s against clients, one line per row (ours, raw,
raw-batched, redis) and one panel per transport, from the CSV that
bench-socket-fanout --csv writes. The bars span the min-max of the runs.

    bench/plot-socket-fanout.py RESULTS.csv [--size 512] [--mode throughput] [-o OUT.png]
"""
import argparse
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROWS = ["ours", "raw", "raw-batched", "redis"]
STYLE = {"ours": "o-", "raw": "s--", "raw-batched": "^--", "redis": "D-"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("csv")
    parser.add_argument("--size", type=int, default=512, help="payload size to draw (512)")
    parser.add_argument("--mode", default="throughput", help="throughput or burst (throughput)")
    parser.add_argument("-o", "--out", default="docs/socket-fanout.png")
    args = parser.parse_args()

    with open(args.csv, newline="") as f:
        lines = [r for r in csv.DictReader(f)
                 if r["mode"] == args.mode and int(r["size"]) == args.size]
    if not lines:
        sys.exit(f"{args.csv}: no {args.mode} results for {args.size} B payloads")
    transports = [t for t in ("unix", "tcp") if any(r["transport"] == t for r in lines)]
    figure, axes = plt.subplots(1, len(transports), figsize=(6 * len(transports), 4.5),
                                squeeze=False)
    for axis, transport in zip(axes[0], transports):
        for row in ROWS:
            points = sorted(((int(r["clients"]), r) for r in lines
                             if r["transport"] == transport and r["row"] == row
                             and r["complete"] == "1"), key=lambda point: point[0])
            if not points:
                continue
            x = [c for c, _ in points]
            y = [float(r["payloads_per_second"]) / 1e6 for _, r in points]
            low = [max(0.0, v - float(r["pps_min"]) / 1e6) for v, (_, r) in zip(y, points)]
            high = [max(0.0, float(r["pps_max"]) / 1e6 - v) for v, (_, r) in zip(y, points)]
            axis.errorbar(x, y, yerr=[low, high], fmt=STYLE[row], capsize=3, label=row)
        counts = sorted({int(r["clients"]) for r in lines if r["transport"] == transport})
        axis.set_xscale("log", base=2)
        axis.set_xticks(counts)
        axis.set_xticklabels([str(count) for count in counts])
        axis.set_xlabel("clients")
        axis.set_ylabel("delivered payloads/s (millions)")
        axis.set_title(f"{transport}, {args.size} B payloads ({args.mode})")
        axis.set_ylim(bottom=0)
        axis.grid(True, alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(args.out, dpi=100)
    print(args.out)


if __name__ == "__main__":
    main()
