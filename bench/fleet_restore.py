"""How long a new owner on another machine takes to restore a partition from
the broker's checkpoint: one partition with N sources, filled by a receiver,
then taken over by another (the state records loaded into its memory, the
guards' sequence numbers loaded). Median of interleaved takeovers; the broker on 127.0.0.1.

    PYTHONPATH=build/lib /usr/bin/python3 bench/fleet_restore.py [--sources 10000 100000] [--rounds 3]

Also prints the checkpoint's size on the broker and the restore rate.
"""
from __future__ import annotations

import argparse
import shutil
import statistics
import tempfile
import time

from brindlecrest.tkcore import Compressor
from brindlecrest.tkcore.fleet import _broker as B
from brindlecrest.tkcore.fleet._drill import drill_fact
from brindlecrest.tkcore.fleet._gateway import Output, ReceiverGateway, SenderGateway


def fill(r: B.Client, sources: int, folder: str) -> None:
    B.setup(r, 1)
    tx = SenderGateway(r, 1, Compressor(4), ctx_id=11)
    rx = ReceiverGateway(r, 1, Output(r, None), name="filler", batch=2000)
    rx.tick()
    for at in range(1, sources + 1, 2000):
        tx.publish([(a, drill_fact(a, 0)) for a in range(at, min(sources + 1, at + 2000))])
        while rx.step(0):
            pass
    rx.leave()
    tx.close()


def takeover(r: B.Client, folder: str, n: int) -> float:
    rx = ReceiverGateway(r, 1, Output(r, None), name=f"new-{n}", lease_ttl_ms=10_000)
    t0 = time.perf_counter()
    rx.tick()
    took = time.perf_counter() - t0
    assert rx.owned, "the partition was not taken"
    rx.leave()
    return took


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sources", type=int, nargs="+", default=[10_000, 100_000])
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="tkrestore-")
    brokers = {n: B.LocalBroker().start() for n in args.sources}
    try:
        for n, broker in brokers.items():
            fill(B.connect(broker.url), n, f"{scratch}/fill-{n}")
        times: dict[int, list[float]] = {n: [] for n in args.sources}
        for i in range(args.rounds):
            for n, broker in brokers.items():
                times[n].append(takeover(B.connect(broker.url), f"{scratch}/machine-{i}", i))
        for n, broker in brokers.items():
            r = B.connect(broker.url)
            size = r.memory_usage(B.checkpoint(0), samples=0) or 0
            med = statistics.median(times[n])
            print(f"{n:>7} sources: restore {med:.2f} s (median of {args.rounds}; "
                  f"{min(times[n]):.2f}-{max(times[n]):.2f}), {n / med:,.0f} sources/s, "
                  f"checkpoint {size / 1e6:.1f} MB on the broker")
    finally:
        for b in brokers.values():
            b.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
