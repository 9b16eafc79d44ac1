"""One receiver draining a filled broker, alone: the receiving side's cost
per fact, without senders competing for the cores.

A real SenderGateway fills the partitions' streams with N envelopes (S
sources, facts of the drill); then one ReceiverGateway, owning every
partition, reads them all and writes the facts to a file. Timed: the
receiver's own CPU time and the broker's while it drains, and the wall
clock. Each run is a process of its own, so that packages of different
trees can be compared side by side, runs of each interleaved:

    PYTHONPATH=build/lib /usr/bin/python3 bench/fleet_receive.py \
        [--tree before=/path/to/other/lib] [--tree after=build/lib] [--runs 5] [--facts 60000]

A tree is a folder holding a `brindlecrest` package and the module beside
it (build/lib, or a copy of another checkout's). A tree whose receiver
still takes a cache folder gets one on /tmp (ext4), as receivers ran then.
For steadier figures run it under `chrt -f 10`. Prints medians.
"""
from __future__ import annotations

import argparse
import inspect
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def _one(facts: int, sources: int, partitions: int) -> dict[str, float]:
    from brindlecrest.tkcore import Compressor
    from brindlecrest.tkcore.fleet import _broker as B
    from brindlecrest.tkcore.fleet._drill import drill_fact
    from brindlecrest.tkcore.fleet._gateway import Output, ReceiverGateway, SenderGateway

    scratch = tempfile.mkdtemp(prefix="tkrxbench-", dir="/tmp")
    try:
        with B.LocalBroker() as broker:
            r = B.connect(broker.url)
            B.setup(r, partitions)
            tx = SenderGateway(r, partitions, Compressor(4), ctx_id=21)
            rounds = -(-facts // sources)
            for rnd in range(rounds):
                for at in range(1, sources + 1, 1000):
                    tx.publish([(a, drill_fact(a, rnd)) for a in range(at, min(sources + 1, at + 1000))])
            tx.close()
            sent = rounds * sources
            kw = {}
            if "registry" in inspect.signature(ReceiverGateway).parameters:
                kw["registry"] = f"{scratch}/rx"
            with open(f"{scratch}/out.jsonl", "w", encoding="utf-8") as out:
                rx = ReceiverGateway(r, partitions, Output(r, out), name="bench", lease_ttl_ms=30_000, **kw)
                rx.tick()
                cpu0 = resource.getrusage(resource.RUSAGE_SELF)
                broker0 = broker.cpu_seconds()
                t0 = time.perf_counter()
                idle = 0
                while idle < 2:
                    idle = 0 if rx.step(0) else idle + 1
                rx.leave()
                wall = time.perf_counter() - t0
                cpu1 = resource.getrusage(resource.RUSAGE_SELF)
                broker_cpu = broker.cpu_seconds() - broker0
            applied = rx.counters.applied
            if applied != sent:
                raise SystemExit(f"applied {applied} of {sent}")
            cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
            return {"facts": sent, "wall_s": wall, "rx_us": 1e6 * cpu / sent, "broker_us": 1e6 * broker_cpu / sent,
                    "facts_per_s": sent / wall}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", action="append", default=[], metavar="NAME=DIR",
                    help="a package tree to measure (default: this process's own, as 'this')")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--facts", type=int, default=60_000)
    ap.add_argument("--sources", type=int, default=2000)
    ap.add_argument("--partitions", type=int, default=8)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(_one(args.facts, args.sources, args.partitions)))
        return 0
    trees = [t.split("=", 1) for t in args.tree] or [["this", ""]]
    got: dict[str, list[dict[str, float]]] = {name: [] for name, _ in trees}
    for _ in range(args.runs):
        for name, folder in trees:
            env = dict(os.environ)
            if folder:
                env["PYTHONPATH"] = os.path.abspath(folder)
                env["BC_LIB_DIR"] = os.path.abspath(folder)
            run = subprocess.run([sys.executable, __file__, "--child", "--facts", str(args.facts), "--sources",
                                  str(args.sources), "--partitions", str(args.partitions)],
                                 env=env, capture_output=True, text=True, timeout=600)
            if run.returncode != 0:
                print(f"{name}: {run.stderr.strip()[-2000:]}", file=sys.stderr)
                return 1
            got[name].append(json.loads(run.stdout.strip().splitlines()[-1]))
    facts = next(iter(got.values()))[0]["facts"]
    print(f"one receiver draining {facts:.0f} facts of {args.sources} sources on {args.partitions} partitions; "
          f"median of {args.runs} interleaved runs; load average {os.getloadavg()[0]:.1f}")
    print(f"{'tree':<10}{'facts/s':>10}{'rx CPU us/fact':>16}{'broker us/fact':>16}")
    for name, runs in got.items():
        med = {k: statistics.median(x[k] for x in runs) for k in ("facts_per_s", "rx_us", "broker_us")}
        print(f"{name:<10}{med['facts_per_s']:>10.0f}{med['rx_us']:>16.1f}{med['broker_us']:>16.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
