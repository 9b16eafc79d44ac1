"""Sending and receiving from Python, side by side with what a Python developer
would write instead: json + zstandard with a trained 32 KiB dictionary (both
from Debian's python3-zstandard), one message per fact.

A fleet of 400 sources of two device kinds reports six readings a fact; every
round takes the next 2,560 facts of the stream, in batches of 256, and times
each contender on the same facts, the order of the contenders alternating
from round to round. Figures are medians over the rounds, in µs per fact.

    PYTHONPATH=build/lib /usr/bin/python3 bench/python_batch.py [--rounds N]
"""
from __future__ import annotations

import argparse
import json
import random
import statistics
import time
from typing import Callable

import zstandard

from brindlecrest import tkcore

SOURCES, BATCH, BATCHES_PER_ROUND, PRECISION = 400, 256, 10, 2
KINDS = {
    "env": [("t", "Cel", 21.5, 0.1), ("h", "%RH", 45.0, 0.5), ("p", "hPa", 1013.2, 0.2),
            ("co2", "ppm", 600.0, 5.0), ("voc", "ppb", 120.0, 2.0), ("bat", "V", 3.61, 0.0)],
    "power": [("u", "V", 230.1, 0.3), ("i", "A", 4.2, 0.1), ("pw", "W", 966.4, 8.0),
              ("e", "kWh", 1520.25, 0.01), ("f", "Hz", 50.0, 0.01), ("pf", "1", 0.97, 0.0)],
}


class Fleet:
    """The stream of facts: each source's readings walk a little each step."""

    def __init__(self) -> None:
        self.rng = random.Random(7)
        self.sources = []
        for aid in range(1, SOURCES + 1):
            kind = "env" if aid % 2 else "power"
            self.sources.append((aid, f"{kind}-{aid:04d}", kind, [base for _, _, base, _ in KINDS[kind]]))
        self.step = 0

    def next_facts(self, n: int) -> list[tuple[int, tkcore.Fact]]:
        out = []
        while len(out) < n:
            aid, name, kind, values = self.sources[self.step % SOURCES]
            t = 1_700_000_000.0 + 10 * (self.step // SOURCES)
            for i, (_, _, _, walk) in enumerate(KINDS[kind]):
                if walk and self.rng.random() < 0.6:
                    values[i] = round(values[i] + self.rng.uniform(-walk, walk), PRECISION)
            readings = [tkcore.Reading(sid, "OK", v, unit) for (sid, unit, _, _), v in zip(KINDS[kind], values)]
            out.append((aid, tkcore.Fact(name, "OK", t, readings)))
            self.step += 1
        return out


def as_json(fact: tkcore.Fact) -> dict[str, object]:
    """The fact as a Python developer would put it in JSON."""
    return {"id": fact.source_id, "s": fact.state, "t": fact.timestamp,
            "r": [{"id": r.sensor_id, "s": r.state, "v": r.value, "u": r.unit} for r in fact.readings]}


def timed(fn: Callable[[], object], facts: int) -> float:
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) / facts * 1e6


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--markdown", action="store_true", help="also print the table for README")
    args = ap.parse_args()

    fleet = Fleet()
    training = [json.dumps(as_json(f), separators=(",", ":")).encode() for _, f in fleet.next_facts(8 * SOURCES)]
    zdict = zstandard.train_dictionary(32 * 1024, training)
    zc = zstandard.ZstdCompressor(dict_data=zdict)
    zd = zstandard.ZstdDecompressor(dict_data=zdict)

    comp = tkcore.Compressor(PRECISION, seconds_autoscale=True)
    sender = tkcore.Sender(71_001)
    receiver = tkcore.Receiver(71_002, precision=PRECISION)
    one_sender = tkcore.Sender(71_003)
    one_receiver = tkcore.Receiver(71_004, precision=PRECISION)
    # Every source's first, full packet, outside the timing.
    warm = fleet.next_facts(SOURCES)
    receiver.receive_many(sender.send_batch(comp, warm))
    for aid, f in warm:
        one_receiver.receive(one_sender.send(comp, aid, f))

    rows: dict[str, list[float]] = {k: [] for k in (
        "Sender.send_batch", "json.dumps + zstd compress", "Receiver.receive_many",
        "zstd decompress + json.loads", "Sender.send (one call a fact)", "Receiver.receive (one call a fact)",
        "Compressor.compress (one call a fact)")}
    size_ours: list[int] = []
    size_json: list[int] = []
    for r in range(args.rounds):
        facts = fleet.next_facts(BATCH * BATCHES_PER_ROUND)
        batches = [facts[i:i + BATCH] for i in range(0, len(facts), BATCH)]
        n = len(facts)
        # The peer gets its facts as the dicts it would hold anyway.
        dicts = [[as_json(f) for _, f in b] for b in batches]
        packets: list[list[bytes]] = []
        messages: list[list[bytes]] = []

        def ours_send() -> None:
            packets.extend(sender.send_batch(comp, b) for b in batches)

        def peer_send() -> None:
            dumps, compress = json.dumps, zc.compress
            messages.extend([compress(dumps(d, separators=(",", ":")).encode()) for d in b] for b in dicts)

        def ours_receive() -> None:
            for b in packets:
                got = receiver.receive_many(b)
                assert not isinstance(got[0], Exception), got[0]

        def peer_receive() -> None:
            loads, decompress = json.loads, zd.decompress
            for b in messages:
                [loads(decompress(m)) for m in b]

        def one_send() -> None:
            for aid, f in facts:
                one_receiver_queue.append(one_sender.send(comp, aid, f))

        def one_receive() -> None:
            for p in one_receiver_queue:
                one_receiver.receive(p)

        def one_compress() -> None:
            for _, f in facts:
                comp.compress(f)

        one_receiver_queue: list[bytes] = []
        pairs = [(("Sender.send_batch", ours_send), ("json.dumps + zstd compress", peer_send)),
                 (("Receiver.receive_many", ours_receive), ("zstd decompress + json.loads", peer_receive))]
        for a, b in pairs:
            for name, fn in ((a, b) if r % 2 == 0 else (b, a)):
                rows[name].append(timed(fn, n))
        rows["Sender.send (one call a fact)"].append(timed(one_send, n))
        rows["Receiver.receive (one call a fact)"].append(timed(one_receive, n))
        rows["Compressor.compress (one call a fact)"].append(timed(one_compress, n))
        size_ours.extend(len(p) for b in packets for p in b)
        size_json.extend(len(m) for b in messages for m in b)

    med = {k: statistics.median(v) for k, v in rows.items()}
    print(f"{SOURCES} sources, 6 readings a fact, batches of {BATCH}, {args.rounds} rounds of "
          f"{BATCH * BATCHES_PER_ROUND} facts; medians")
    print(f"{'':40} {'µs/fact':>8} {'ratio':>6}")
    peers = {"Sender.send_batch": "json.dumps + zstd compress",
             "Receiver.receive_many": "zstd decompress + json.loads"}
    for k, v in med.items():
        ratio = f"{v / med[peers[k]]:6.2f}" if k in peers else ""
        print(f"{k:40} {v:8.2f} {ratio}")
    print(f"mean bytes a fact: packets {statistics.mean(size_ours):.1f}, json+zstd {statistics.mean(size_json):.1f}")
    if args.markdown:
        print("\n| call | µs per fact | ratio to its peer |\n|---|---:|---:|")
        for k, v in med.items():
            ratio = f"{v / med[peers[k]]:.2f}" if k in peers else ""
            print(f"| {k} | {v:.2f} | {ratio} |")


if __name__ == "__main__":
    main()
