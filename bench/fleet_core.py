"""The partition core alone, in process: the per-envelope work of a receiver
(guards, decode, output lines) by its native road and its Python reference
road, interleaved, without a broker. A checkpoint is taken every round, as a
running receiver takes one about a second.

    PYTHONPATH=build/lib /usr/bin/python3 bench/fleet_core.py [--sources 1250] [--rounds 6] [--runs 5]

Prints per road the median CPU microseconds a fact for the batches and for
the checkpoints, and the ratio of the two roads.
"""
from __future__ import annotations

import argparse
import statistics
import time

from brindlecrest.tkcore import Compressor, Sender
from brindlecrest.tkcore.fleet._core import PartitionCore
from brindlecrest.tkcore.fleet._drill import drill_fact
from brindlecrest.tkcore.fleet._guard import SenderChain, bundle, Bundle, packet_fields, wrap


class _Book:
    def __init__(self, highs: dict[int, int]) -> None:
        self.highs = highs

    def high(self, epoch: int, fresh: bool = False) -> int | None:
        return self.highs.get(epoch)


def _trace(sources: int, rounds: int, batch: int) -> tuple[list[list[list[tuple[str, bytes]]]], int]:
    c, s, tx = Compressor(4), Sender(900), SenderChain(7)
    out, n, high = [], 0, 0
    for rnd in range(rounds):
        envelopes = []
        for aid in range(1, sources + 1):
            fact = drill_fact(aid, rnd)
            p = s.send(c, aid, fact)
            cmd, _, tid = packet_fields(p)
            if tx.needs_full(aid, cmd, tid):
                p = s.send(c, aid, fact, True)
                cmd, _, tid = packet_fields(p)
            seq, tprev = tx.stamp(aid, cmd, tid)
            high = max(high, seq)
            envelopes.append(wrap(7, seq, tprev, p))
        batches = []
        for at in range(0, len(envelopes), batch):
            entries = []
            chunk = envelopes[at:at + batch]
            for k in range(0, len(chunk), 16):   # entries of 16 envelopes, as senders publish them
                n += 1
                entries.append((f"1-{n}", Bundle(bundle(chunk[k:k + 16]))))
            batches.append(entries)
        out.append(batches)
    return out, high


def _run(trace: list[list[list[tuple[str, bytes]]]], high: int, reference: bool, ctx: int) -> tuple[float, float, int]:
    core = PartitionCore(0, ctx, _Book({7: high}), reference=reference)
    work = ckpt = 0.0
    facts = 0
    for batches in trace:
        t = time.process_time()
        for entries in batches:
            facts += len(core.process(entries).lines)
        work += time.process_time() - t
        t = time.process_time()
        core.checkpoint()
        ckpt += time.process_time() - t
    core.close()
    return work, ckpt, facts


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sources", type=int, default=1250)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--batch", type=int, default=250)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    trace, high = _trace(args.sources, args.rounds, args.batch)
    got: dict[str, list[tuple[float, float]]] = {"native": [], "reference": []}
    ctx = 1000
    for _ in range(args.runs):
        for name in ("reference", "native"):
            ctx += 1
            work, ckpt, facts = _run(trace, high, name == "reference", ctx)
            got[name].append((work / facts * 1e6, ckpt / facts * 1e6))
    med = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for k, v in got.items()}
    print(f"{args.sources} sources x {args.rounds} rounds, batches of {args.batch}, median of {args.runs}")
    print(f"{'road':<10} {'batches us/fact':>16} {'checkpoint us/fact':>19}")
    for k, (w, c) in med.items():
        print(f"{k:<10} {w:16.2f} {c:19.2f}")
    print(f"reference / native: batches {med['reference'][0] / med['native'][0]:.2f}x, "
          f"checkpoints {med['reference'][1] / med['native'][1]:.2f}x")


if __name__ == "__main__":
    main()
