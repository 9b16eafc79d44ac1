"""The partition core's two roads, the native one and the Python reference,
fed the same entries: same lines, counters, resync requests and checkpoint
records after every batch, whatever the entries hold."""
from __future__ import annotations

import dataclasses
import random

import pytest

pytest.importorskip("redis", reason="python3-redis is not installed (scripts/install-deps.sh)")

from brindlecrest.tkcore import Compressor, Sender  # noqa: E402
from brindlecrest.tkcore.fleet._core import PartitionCore, restore_from  # noqa: E402
from brindlecrest.tkcore.fleet._drill import drill_fact  # noqa: E402
from brindlecrest.tkcore.fleet._guard import (DIFF, FULL, LEGACY, Bundle, SenderChain, bundle,  # noqa: E402
                                              packet_fields, unwrap, wrap)

_ctx = 3_000_000  # clear of the contexts other test files use


def _next_ctx():
    global _ctx
    _ctx += 1
    return _ctx


class Book:
    def __init__(self):
        self.highs = {}
        self.asked = 0

    def high(self, epoch, fresh=False):
        self.asked += 1
        return self.highs.get(epoch)


class Feed:
    """One sender's messages for a partition; the book is what the broker
    would say of its epochs."""

    def __init__(self, aids, epoch=7, book=None):
        self.c = Compressor(4)
        self.sender = Sender(_next_ctx())
        self.tx = SenderChain(epoch)
        self.aids = list(aids)
        self.book = book if book is not None else Book()
        self.book.highs.setdefault(epoch, 0)

    def messages(self, rnd, aids=None):
        out = []
        for aid in aids if aids is not None else self.aids:
            fact = drill_fact(aid, rnd)
            p = self.sender.send(self.c, aid, fact)
            cmd, _, tid = packet_fields(p)
            if self.tx.needs_full(aid, cmd, tid):
                p = self.sender.send(self.c, aid, fact, True)
                cmd, _, tid = packet_fields(p)
            seq, tprev = self.tx.stamp(aid, cmd, tid)
            self.book.highs[self.tx.epoch] = max(self.book.highs[self.tx.epoch], seq)
            out.append(wrap(self.tx.epoch, seq, tprev, p))
        return out


class Pair:
    """Both roads side by side, compared after every batch."""

    def __init__(self, book):
        self.book = book
        self.n = 0
        self.ref = PartitionCore(0, _next_ctx(), book, reference=True)
        self.nat = PartitionCore(0, _next_ctx(), book)
        assert self.nat.native and not self.ref.native
        self.checkpoint = {}

    def entries(self, bodies):
        out = []
        for body in bodies:
            self.n += 1
            out.append((f"1-{self.n}", body))
        return out

    def feed(self, bodies, store=True):
        entries = self.entries(bodies)
        a, b = self.ref.process(entries), self.nat.process(entries)
        assert b.lines == a.lines
        assert b.resync == a.resync and b.last == a.last
        assert self.nat.counters == self.ref.counters
        if store:
            ra, rb = self.ref.checkpoint(), self.nat.checkpoint()
            assert rb == ra
            for aid, raw in ra[1].items():
                self.checkpoint[f"s{aid}".encode()] = raw
            for aid, raw in ra[0].items():
                self.checkpoint[f"c{aid}".encode()] = raw
            self.checkpoint[b"_last"] = self.ref.last.encode()
        return a

    def restart(self):
        """Both roads start again from the reference road's checkpoint."""
        counters = (self.ref.counters, self.nat.counters)
        self.ref.close()
        self.nat.close()
        self.ref = PartitionCore(0, _next_ctx(), self.book, counters[0], reference=True)
        self.nat = PartitionCore(0, _next_ctx(), self.book, counters[1])
        for core in (self.ref, self.nat):
            restore_from(core, [dict(self.checkpoint)], lambda: None)


def _flip(message, bit):
    b = bytearray(message)
    b[bit // 8 % len(b)] ^= 1 << (bit % 8)
    return bytes(b)


def _legacy(message):
    epoch, seq, tprev, packet = unwrap(message)
    return LEGACY.pack(epoch & 0xFFFFFFFFFFFFFF, seq, tprev) + packet


def _rewrap(message, **change):
    epoch, seq, tprev, packet = unwrap(message)
    f = {"epoch": epoch, "seq": seq, "tprev": tprev, "packet": packet} | change
    return wrap(f["epoch"], f["seq"], f["tprev"], f["packet"])


# Each scenario: (round, that round's messages, state) -> the bodies to deliver.
def _duplicates(rnd, ms, st):
    return ms + ms[:2] if rnd % 3 else ms


def _gaps(rnd, ms, st):
    # Every third round loses its diffs: later diffs of their templates are refused.
    return [m for m in ms if not (rnd % 3 == 1 and packet_fields(unwrap(m)[3])[0] in DIFF)]


def _replays(rnd, ms, st):
    st.setdefault("old", []).extend(ms)
    return ms + (st["old"][:6] if rnd in (6, 9) else [])


def _older_epoch(rnd, ms, st):
    if "other" not in st:
        st["other"] = Feed(st["aids"], epoch=3, book=st["book"])
    return ms + st["other"].messages(rnd) if rnd >= 3 else st["other"].messages(rnd) + ms


def _damaged_and_legacy(rnd, ms, st):
    out = []
    for i, m in enumerate(ms):
        if (rnd + i) % 7 == 0:
            out.append(_flip(m, 8 * 21 + 40 + rnd))      # a bit of the packet: the CRC refuses it
        elif (rnd + i) % 5 == 0:
            out.append(_legacy(m))
        elif (rnd + i) % 11 == 0:
            out.append(m[:20])
        else:
            out.append(m)
    return out + ([None] if rnd == 4 else [])


def _far_ahead(rnd, ms, st):
    if rnd == 5:
        # A number far ahead that the epoch record allows (another busier
        # source of the sender reached it), then a real run of losses.
        st["book"].highs[7] += 100
        return ms + [_rewrap(ms[0], seq=unwrap(ms[0])[1] + 64)]
    if 8 <= rnd < 16:
        return ms[1:]
    return ms


def _poison(rnd, ms, st):
    if rnd in (2, 5, 8):
        epoch, seq, tprev, packet = unwrap(ms[0])
        return [wrap(epoch | (1 << 62), seq, tprev, packet), wrap(epoch, seq + (1 << 30), tprev, packet),
                wrap(epoch, 0, tprev, packet)] + ms
    return ms


def _resync_throttle(rnd, ms, st):
    # A source's full packets never arrive and its asks never reach the
    # sender: refusals past 20 ask again.
    st["ignore"] = True
    return [m for m in ms if packet_fields(unwrap(m)[3])[:2] not in ((FULL[0], 5), (FULL[1], 5))]


def _twice_in_a_run(rnd, ms, st):
    later = st["feed"].messages(rnd + 100)
    return ms + later + ms[:1]


def _library_refusals(rnd, ms, st):
    if rnd in (3, 4):
        # A full packet of a real source that passes its envelope but not the library.
        aid = st["aids"][0]
        junk = bytes([FULL[0], 1]) + aid.to_bytes(4, "big") + bytes([30]) + bytes(range(40, 70))
        seq = st["feed"].tx._seq[aid] + 1
        st["book"].highs[7] = max(st["book"].highs[7], seq)
        return ms + [wrap(7, seq, 0, junk)]
    return ms


def _bundles(rnd, ms, st):
    whole = Bundle(bundle(ms[:3]))
    cut = Bundle(bundle(ms[3:5])[:-7])
    return [whole, cut] + ms[5:]


SCENARIOS = {f.__name__.strip("_"): f for f in (
    _duplicates, _gaps, _replays, _older_epoch, _damaged_and_legacy, _far_ahead, _poison, _resync_throttle,
    _twice_in_a_run, _library_refusals, _bundles)}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_native_road_answers_as_the_reference_road(name):
    aids = [3, 70000, 9, 12, 40, 41] if name != "resync_throttle" else [5, 6]
    book = Book()
    feed = Feed(aids, book=book)
    pair = Pair(book)
    st = {"aids": aids, "book": book, "feed": feed}
    rounds = 60 if name == "resync_throttle" else 20
    for rnd in range(rounds):
        bodies = SCENARIOS[name](rnd, feed.messages(rnd), st)
        fx = pair.feed(bodies, store=rnd % 4 != 3)
        if not st.get("ignore"):
            for aid, tid in fx.resync:
                feed.tx.forget(aid, tid)
        if rnd == 12:
            pair.restart()
    c = dataclasses.asdict(pair.ref.counters)
    assert c["applied"] > 0
    expect = {"duplicates": "duplicates", "gaps": "refused", "replays": "duplicates", "older_epoch": "older_epoch",
              "damaged_and_legacy": "damaged", "far_ahead": "poisoned", "poison": "poisoned",
              "resync_throttle": "refused", "twice_in_a_run": "applied", "library_refusals": "failed",
              "bundles": "malformed"}
    assert c[expect[name]] > 0, c
    if name == "damaged_and_legacy":
        assert c["unchecked"] > 0 and c["malformed"] > 0
    if name == "resync_throttle":
        assert c["refused"] > 40 and c["resynced"] == 0


def test_native_road_answers_as_the_reference_road_for_damaged_entries():
    """Random flips, cuts and splices of real envelopes, alone and in
    bundles: no crash, and the roads agree on everything."""
    rng = random.Random(29)
    book = Book()
    feed = Feed([1, 2, 3, 4], book=book)
    pair = Pair(book)
    pool = []
    for rnd in range(120):
        ms = feed.messages(rnd)
        pool += ms
        bodies = []
        for m in ms + rng.sample(pool, min(4, len(pool))):
            kind = rng.randrange(14)
            if kind == 0:
                m = _flip(m, rng.randrange(len(m) * 8))
            elif kind == 1:
                m = m[:rng.randrange(len(m))]
            elif kind == 2:
                m = _rewrap(m, seq=rng.choice([0, 1, 0xFFFFFFFF, unwrap(m)[1] + rng.randrange(1, 9)]))
            elif kind == 3:
                m = _rewrap(m, tprev=rng.randrange(0, 1 << 32))
            elif kind == 4:
                m = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
            elif kind == 5:
                m = _legacy(m) if rng.random() < 0.5 else _flip(_legacy(m), rng.randrange(128))
            bodies.append(m)
        if rng.random() < 0.3:
            cut = bundle(bodies[:3])
            bodies = [Bundle(cut[:rng.randrange(len(cut) + 1)])] + bodies[3:]
        fx = pair.feed(bodies, store=rng.random() < 0.7)
        for aid, tid in fx.resync:
            feed.tx.forget(aid, tid)
        if rnd % 40 == 39:
            pair.restart()
    c = pair.ref.counters
    assert c.applied > 50 and c.damaged and c.malformed and c.poisoned and c.refused and c.duplicates


def test_native_guard_refuses_bad_calls_without_harm():
    """Wrong arguments give exceptions, a closed core's guard is gone, and a
    core takes batches as before afterwards."""
    from brindlecrest.tkcore._native import native
    book = Book()
    feed = Feed([1], book=book)
    core = PartitionCore(0, _next_ctx(), book)
    h, r = core._handle, core.receiver
    good = (h, r.ctx_id, r._root, r.max_answer_bytes, r._divisor)
    for args, exc in [((*good, "not a list", {}, True, Bundle), TypeError),
                      ((*good, ["text"], {}, True, Bundle), TypeError),
                      ((*good, [b"x"], [], True, Bundle), TypeError),
                      ((h, r.ctx_id, r._root, r.max_answer_bytes, 0.0, [], {}, True, Bundle), ValueError),
                      ((-1, *good[1:], [], {}, True, Bundle), (ValueError, OverflowError)),
                      ((*good, [], {}), TypeError)]:
        with pytest.raises(exc):
            native._guard_batch(*args)
    for args in [(h, 1, 2, 3, [(1,)]), (h, 1, 2, 3, [(1, -2)]), (h, 1, 2, 3, "x"), (h, -1, 2, 3, [])]:
        with pytest.raises((TypeError, ValueError, OverflowError)):
            native._guard_load(*args)
    for args in [(h, r.ctx_id, "x"), (h, r.ctx_id, [-1]), (h, r.ctx_id, ["1"]), (h, -1, [1]), (h, r.ctx_id)]:
        with pytest.raises((TypeError, ValueError, OverflowError)):
            native._guard_wire(*args)
    assert len(core.process([("1-1", feed.messages(0)[0])]).lines) == 1
    # Sources the guard does not know give no record.
    count, data = native._guard_wire(h, r.ctx_id, [1, 99, 1 << 40])
    assert count == 4 and data.startswith(b"$2\r\ns1\r\n$") and data.endswith(b"$2\r\nc1\r\n$14\r\n[7,1,{\"24\":1}]\r\n")
    core.close()
    for name, args in [("_guard_state", (h, 1)), ("_guard_wire", (h, r.ctx_id, [1]))]:
        with pytest.raises(ValueError):
            getattr(native, name)(*args)
