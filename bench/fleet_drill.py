"""The fleet across processes on one machine: 2 senders, 3 receivers, 8
partitions, 10,000 sources, without faults, with registries on ext4 (/tmp),
on tmpfs (/dev/shm) and without registries; interleaved rounds, medians.

    PYTHONPATH=build/lib /usr/bin/python3 bench/fleet_drill.py [--rounds R] [--fact-rounds N]

Columns: facts/s end to end by the wall clock (from the first publish to the
last acknowledgement); CPU time of all processes per fact, and what that
gives on two cores nobody else uses; the broker's share of the CPU time.
On a shared machine the wall-clock figure follows the load, the CPU figures
much less.
"""
from __future__ import annotations

import argparse
import io
import os
import statistics
import sys

from brindlecrest.tkcore.fleet._drill import DrillConfig, run_drill

SETUPS = (("ext4 (/tmp)", {"registry": "/tmp"}), ("tmpfs (/dev/shm)", {"registry": "/dev/shm"}),
          ("no registry", {"no_registry": True}))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3, help="runs of each setup (interleaved)")
    ap.add_argument("--fact-rounds", type=int, default=6, help="facts per source in one run")
    ap.add_argument("--sources", type=int, default=10000)
    args = ap.parse_args()
    rows: dict[str, list] = {name: [] for name, _ in SETUPS}
    loads = []
    for _ in range(args.rounds):
        for name, extra in SETUPS:
            cfg = DrillConfig(senders=2, receivers=3, partitions=8, sources=args.sources, rounds=args.fact_rounds,
                              **extra)
            res = run_drill(cfg, io.StringIO())
            if res.wrong or not res.details.get("drained"):
                print(f"{name}: {res.line()} (not drained or wrong)", file=sys.stderr)
                return 1
            rows[name].append((res.facts_per_s, res.details["cpu_us_per_fact"], res.broker_cpu_share))
            loads.append(os.getloadavg()[0])
    print(f"{args.sources} sources x {args.fact_rounds} facts, 2 senders, 3 receivers, 8 partitions; median of "
          f"{args.rounds} interleaved runs; load average {min(loads):.1f}..{max(loads):.1f}")
    print(f"{'registry':<18}{'facts/s':>10}{'CPU us/fact':>13}{'2 idle cores':>14}{'broker':>8}")
    for name, vals in rows.items():
        fps = statistics.median(v[0] for v in vals)
        cpu = statistics.median(v[1] for v in vals)
        share = statistics.median(v[2] for v in vals)
        print(f"{name:<18}{fps:>10.0f}{cpu:>13.0f}{2e6 / cpu:>14.0f}{100 * share:>7.0f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
