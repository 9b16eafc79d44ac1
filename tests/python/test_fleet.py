"""Running across machines: the sequence guards against lost, doubled and
replayed packets, the receiver's journal across kills, the gateways on a
broker of their own, and a small drill."""
import errno
import io
import json
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

redis = pytest.importorskip("redis", reason="python3-redis is not installed (scripts/install-deps.sh)")

from brindlecrest.tkcore import Compressor, Receiver, Sender, TkcoreError  # noqa: E402
from brindlecrest.tkcore.fleet._drill import drill_fact  # noqa: E402
from brindlecrest.tkcore.fleet._guard import (APPLY, DUPLICATE, FULL, GAP, ReceiverChain,  # noqa: E402
                                              SenderChain, packet_fields)

AID = 11


class Link:
    """One sender and one receiver joined by a list of envelopes, delivered
    in whatever order a case says; with or without the guards."""

    _ctx = 100

    def __init__(self, tmp_path, guard=True):
        Link._ctx += 2
        self.c = Compressor(4)
        self.tmp = tmp_path
        self.sender = Sender(Link._ctx, str(tmp_path / "tx"))
        self.receiver = Receiver(Link._ctx + 1, str(tmp_path / "rx"))
        self.tx = SenderChain(1)
        self.rx = ReceiverChain()
        self.guard = guard
        self.sent = []      # (round, envelope)
        self.facts = []     # (round the fact names, fact)

    def send(self, rnd, force=False):
        fact = drill_fact(AID, rnd)
        p = self.sender.send(self.c, AID, fact, force)
        cmd, _, tid = packet_fields(p)
        if self.tx.needs_full(AID, cmd, tid):
            p = self.sender.send(self.c, AID, fact, True)
            cmd, _, tid = packet_fields(p)
        seq, tprev = self.tx.stamp(AID, cmd, tid)
        self.sent.append((rnd, (self.tx.epoch, seq, tprev, p)))

    def deliver(self, index):
        epoch, seq, tprev, p = self.sent[index][1]
        cmd, aid, tid = packet_fields(p)
        d = self.rx.decide(aid, epoch, seq, tprev, cmd, tid) if self.guard else APPLY
        if d == APPLY:
            try:
                fact = self.receiver.receive(p)
            except TkcoreError:
                self.rx.refused(aid, epoch, seq, tid)
                return "failed"
            self.rx.applied(aid, epoch, seq, cmd, tid)
            self.facts.append(((fact["t_raw"] - 1_700_000_000_000) // 1000, fact))
        elif d == GAP:
            self.rx.refused(aid, epoch, seq, tid)
            self.tx.forget(aid, tid)  # the request for a full packet, answered at once
        return d

    def wrong(self):
        ref_tx, ref_rx = Sender(Link._ctx + 50), Receiver(Link._ctx + 51)
        bad = 0
        for rnd, fact in self.facts:
            want = ref_rx.receive(ref_tx.send(self.c, AID, drill_fact(AID, rnd), True))
            want.pop("__packet_meta__")
            got = dict(fact)
            got.pop("__packet_meta__")
            bad += got != want
        return bad


def _kinds(link):
    return [packet_fields(env[3])[0] for _, env in link.sent]


# Each case: rounds to send, then the order of delivery by index into what
# was sent (an index may repeat or be missing).
CASES = {
    "in order": (12, list(range(12))),
    "one lost": (12, [0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11]),
    "every packet twice": (10, [i for i in range(10) for _ in (0, 1)]),
    "last four replayed": (12, list(range(12)) + [8, 9, 10, 11]),
    "late old full": (12, list(range(6)) + [0] + list(range(6, 12))),
    "old packets between new": (12, [0, 1, 2, 3, 4, 2, 3, 5, 6, 1, 7, 8, 9, 10, 11]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_guards_keep_every_fact_exact(tmp_path, name):
    rounds, order = CASES[name]
    link = Link(tmp_path)
    # Send and deliver interleaved so that a refused packet's request for a
    # full packet reaches the sender before the later rounds are encoded.
    for rnd in range(rounds):
        link.send(rnd)
    # A repair needs a packet sent after the request: send rounds anew
    # whenever a gap was seen.
    outcomes = [link.deliver(i) for i in order]
    if GAP in outcomes:
        for rnd in range(rounds, rounds + 3):
            link.send(rnd)
            assert link.deliver(len(link.sent) - 1) == APPLY
    assert link.wrong() == 0
    delivered_once = len(set(order))
    assert outcomes.count(APPLY) + outcomes.count(GAP) == delivered_once
    assert outcomes.count(DUPLICATE) == len(order) - delivered_once
    rounds_out = [r for r, _ in link.facts]
    assert len(rounds_out) == len(set(rounds_out))  # no fact twice


def test_without_guards_the_same_faults_decode_wrongly(tmp_path):
    """The fixture shows the faults the guards prevent."""
    found = {}
    for name in ("one lost", "last four replayed", "late old full"):
        rounds, order = CASES[name]
        link = Link(tmp_path / name, guard=False)
        for rnd in range(rounds):
            link.send(rnd)
        for i in order:
            link.deliver(i)
        found[name] = link.wrong()
    assert all(found.values()), found


def test_lost_heartbeat_needs_no_repair_and_lost_diff_breaks_only_its_template(tmp_path):
    link = Link(tmp_path)
    for rnd in range(14):
        link.send(rnd)
    kinds = _kinds(link)
    beat = next(i for i, k in enumerate(kinds) if k == 127 and i > 0)
    outcomes = [link.deliver(i) for i in range(14) if i != beat]
    # Every packet after a lost heartbeat still decodes.
    assert outcomes.count(GAP) == 0 and link.wrong() == 0


def test_new_sender_epoch_starts_every_template_with_a_full_packet(tmp_path):
    link = Link(tmp_path)
    for rnd in range(4):
        link.send(rnd)
        link.deliver(rnd)
    # The sender comes back without its registry and with a new epoch.
    shutil.rmtree(tmp_path / "tx")
    link.sender = Sender(Link._ctx + 90, str(tmp_path / "tx"))
    link.tx = SenderChain(2)
    for rnd in range(4, 8):
        link.send(rnd)
        assert link.deliver(rnd) == APPLY
    assert packet_fields(link.sent[4][1][3])[0] in FULL
    # A packet of the old epoch arriving late changes nothing.
    assert link.deliver(3) == DUPLICATE
    assert link.wrong() == 0 and len(link.facts) == 8


# ---- the partition core, driven directly ------------------------------------------------

from brindlecrest.tkcore.fleet._core import PartitionCore, chain_record, parse_chain, restore_from  # noqa: E402
from brindlecrest.tkcore.fleet._guard import DIFF, ENVELOPE, Bundle, bundle, split_bundle, unwrap, wrap  # noqa: E402


@pytest.mark.parametrize("st", [[7, 2, {}], [1_797_531_975_055, 4_294_967_295, {24: 1, 255: 4_294_967_295}],
                                [1, 0, {30: 0, 24: 9}]])
def test_chain_record_is_the_compact_json_older_checkpoints_hold(st):
    """Checkpoints written by earlier receivers must restore, and theirs by
    this one: the record stays byte for byte what json.dumps made."""
    raw = chain_record(st)
    assert raw == json.dumps([st[0], st[1], {str(t): s for t, s in st[2].items()}], separators=(",", ":")).encode()
    assert parse_chain(raw) == st


class Book:
    """The broker's record of epochs, as a dictionary."""

    def __init__(self, highs):
        self.highs = highs

    def high(self, epoch, fresh=False):
        return self.highs.get(epoch)


class Feed:
    """Senders' messages for a partition, numbered as a stream would, and a
    checkpoint kept the way the fenced commit keeps it."""

    _ctx = 5000

    def __init__(self, tmp_path, aids=range(1, 21), epoch=7):
        Feed._ctx += 10
        self.c = Compressor(4)
        self.sender = Sender(Feed._ctx)
        self.tx = SenderChain(epoch)
        self.aids = list(aids)
        self.tmp = tmp_path
        self.n = 0
        self.checkpoint = {}
        self.book = Book({epoch: 0})

    def round(self, rnd):
        out = []
        for aid in self.aids:
            fact = drill_fact(aid, rnd)
            p = self.sender.send(self.c, aid, fact)
            cmd, _, tid = packet_fields(p)
            if self.tx.needs_full(aid, cmd, tid):
                p = self.sender.send(self.c, aid, fact, True)
                cmd, _, tid = packet_fields(p)
            seq, tprev = self.tx.stamp(aid, cmd, tid)
            self.book.highs[self.tx.epoch] = max(self.book.highs[self.tx.epoch], seq)
            out.append(self.entry(wrap(self.tx.epoch, seq, tprev, p)))
        return out

    def entry(self, message):
        self.n += 1
        return (f"1-{self.n}", message)

    def core(self, name):
        Feed._ctx += 1
        return PartitionCore(0, Feed._ctx + 1000, self.book)

    def commit(self, fx, core, store=True):
        """The resync asks reach the sender; with ``store``, the core's
        checkpoint and the last entry done reach the broker too."""
        for aid, tid in fx.resync:
            self.tx.forget(aid, tid)
        if not store:
            return
        chains, states = core.checkpoint()
        for aid, raw in states.items():
            self.checkpoint[f"s{aid}".encode()] = raw
        for aid, raw in chains.items():
            self.checkpoint[f"c{aid}".encode()] = raw
        self.checkpoint[b"_last"] = core.last.encode()

    def restored(self, name):
        core = self.core(name)
        restore_from(core, [dict(self.checkpoint)], lambda: None)
        return core


def _lines_exact(lines):
    return _exact([json.loads(x) for x in lines])


def test_core_state_moves_through_the_broker_checkpoint_to_another_machine(tmp_path):
    """A new owner with a folder of its own decodes the next diffs and
    heartbeats without a single resync: the checkpoint carried the state."""
    feed = Feed(tmp_path)
    a = feed.core("machine-a")
    lines = []
    for rnd in range(5):
        fx = a.process(feed.round(rnd))
        feed.commit(fx, a)
        lines += fx.lines
    b = feed.restored("machine-b")
    assert b.last == a.last
    for rnd in range(5, 10):
        fx = b.process(feed.round(rnd))
        feed.commit(fx, b)
        lines += fx.lines
    assert b.counters.refused == b.counters.failed == 0 and not any(fx.resync for fx in [fx])
    assert len(lines) == 200 and _lines_exact(lines)


def test_new_owner_replays_the_entries_after_the_last_checkpoint(tmp_path):
    """Checkpoints are taken only now and then: the owner dies with several
    batches done since the last one. The next owner restores that
    checkpoint and decodes the entries after it again, to the same facts,
    and goes on with no repair."""
    feed = Feed(tmp_path, aids=range(1, 11))
    a = feed.core("a")
    entries, lines = [], []
    for rnd in range(12):
        batch = feed.round(rnd)
        entries += batch
        fx = a.process(batch)
        feed.commit(fx, a, store=rnd in (0, 4))  # the last checkpoint covers rounds 0 to 4
        lines += fx.lines
    b = feed.restored("b")
    ids = [eid for eid, _ in entries]
    left = entries[ids.index(b.last) + 1:]
    assert len(left) == 7 * 10
    fx = b.process(left)
    feed.commit(fx, b)
    assert fx.lines == lines[-70:], "the changelog replayed to other facts"
    fx = b.process(feed.round(12))
    assert len(fx.lines) == 10 and _lines_exact(lines + fx.lines)
    assert b.counters.refused == b.counters.failed == b.counters.duplicates == 0


def test_core_checkpoint_holds_only_the_sources_changed_since_the_last():
    feed = Feed(None, aids=[3, 4, 5])
    core = feed.core("a")
    core.process(feed.round(0))
    chains, states = core.checkpoint()
    assert set(chains) == set(states) == {3, 4, 5}
    assert core.checkpoint() == ({}, {})
    feed.aids = [4]
    core.process(feed.round(1))
    chains, states = core.checkpoint()
    assert set(chains) == set(states) == {4}
    assert parse_chain(chains[4])[:2] == [7, 2]


_DOC_FIXTURES = {
    "empty": b"",
    "not a document": b"not json at all",
    "cut short": None,          # the source's own document, halved
    "a list": b"[1, 2, 3]",
    "templates not an object": b'{"aid": "5", "templates": 7}',
    "a byte flipped": None,     # the source's own document with its first brace broken
}


@pytest.mark.parametrize("case", sorted(_DOC_FIXTURES))
def test_state_record_that_does_not_read_is_refused_and_changes_nothing(case):
    """A state record is imported whole or not at all: a damaged one gives
    a clear error, and the source keeps its templates (its next diff still
    decodes) and exports the very same record as before."""
    c = Compressor(4)
    tx, rx = Sender(next(_CTX_CORE)), Receiver(next(_CTX_CORE))
    rx.receive(tx.send(c, 5, drill_fact(5, 0)))
    before = rx.export_source(5)
    assert before is not None
    doc = _DOC_FIXTURES[case]
    if case == "cut short":
        doc = before[:len(before) // 2]
    elif case == "a byte flipped":
        doc = b"[" + before[1:]
    with pytest.raises(ValueError, match="source 5: the state record does not read"):
        rx.import_source(5, doc)
    assert rx.export_source(5) == before
    got = rx.receive(tx.send(c, 5, drill_fact(5, 1)))
    assert got["__packet_meta__"]["cmd"] != 63 and _exact([{"aid": 5, "fact": got}])


def test_state_record_is_the_registry_file_byte_for_byte(tmp_path):
    """What a memory-only receiver checkpoints is what receivers that kept
    registry files stored: either reads the other's, during an upgrade."""
    c = Compressor(4)
    tx = Sender(next(_CTX_CORE))
    on_disk = Receiver(next(_CTX_CORE), str(tmp_path))
    in_memory = Receiver(next(_CTX_CORE))
    for rnd in range(12):
        for aid in (1, 77, 4_000_000_000):
            p = tx.send(c, aid, drill_fact(aid, rnd))
            on_disk.receive(p)
            in_memory.receive(p)
    for aid in (1, 77, 4_000_000_000):
        digits = f"{aid:010d}"
        path = tmp_path / digits[0:2] / digits[2:4] / f"{aid}.json"
        assert in_memory.export_source(aid) == path.read_bytes()
        # And back: a third receiver takes the file's record and decodes the next diff.
        third = Receiver(next(_CTX_CORE))
        third.import_source(aid, path.read_bytes())
        got = third.receive(tx.send(c, aid, drill_fact(aid, 12)))
        assert got["__packet_meta__"]["cmd"] != 63 and _exact([{"aid": aid, "fact": got}])
    assert in_memory.export_source(5) is None


_CTX_CORE = __import__("itertools").count(60000)


def _bundle(*messages):
    return b"".join(len(m).to_bytes(4, "big") + m for m in messages)


# Entries holding several envelopes, as a sender may publish them, beside the
# same envelopes one to an entry: (what the bundled entries hold, the
# envelopes of the round they cover in order, malformed counted).
_BUNDLES = {
    "all in one": (lambda m: [_bundle(*m)], 10, 0),
    "one to a bundle": (lambda m: [_bundle(x) for x in m], 10, 0),
    "bundles and single entries mixed": (lambda m: [_bundle(*m[:3]), m[3], _bundle(*m[4:9]), m[9]], 10, 0),
    "an empty bundle": (lambda m: [b"", _bundle(*m)], 10, 0),
    "a length past the end": (lambda m: [_bundle(*m[:4]) + (1000).to_bytes(4, "big") + m[4]], 4, 1),
    "a piece too short for a length": (lambda m: [_bundle(*m[:6]) + b"\x00\x00"], 6, 1),
    "a zero length among them": (lambda m: [_bundle(*m[:2], b"", *m[2:])], 10, 1),
    "a length of 2**32-1": (lambda m: [_bundle(*m[:5]) + b"\xff\xff\xff\xff" + b"x" * 64], 5, 1),
}


@pytest.mark.parametrize("case", sorted(_BUNDLES))
def test_core_reads_entries_holding_several_envelopes_as_the_same_envelopes_one_by_one(tmp_path, case):
    build, readable, malformed = _BUNDLES[case]
    feed = Feed(tmp_path, aids=range(1, 11))
    warm = feed.round(0)
    messages = [m for _, m in feed.round(1)]
    one_by_one, bundled = feed.core("a"), feed.core("b")
    for core in (one_by_one, bundled):
        core.process(warm)
    want = one_by_one.process([feed.entry(m) for m in messages[:readable]])
    entries = [feed.entry(Bundle(x) if isinstance(x, bytes) and x is not None and x not in messages else x)
               for x in build(messages)]
    got = bundled.process(entries)
    assert got.lines == want.lines and len(got.lines) == readable
    assert got.last == entries[-1][0] and bundled.last == got.last  # done per entry
    assert bundled.counters.malformed == malformed


def test_core_takes_any_bytes_in_an_entry_without_harm(tmp_path):
    """Random, cut and bit-flipped entries, single and bundled, among good
    ones: every entry is done, nothing raises, no wrong fact comes out."""
    import random
    rng = random.Random(29)
    feed = Feed(tmp_path, aids=range(1, 9))
    core = feed.core("a")
    lines = []
    for rnd in range(30):
        good = [m for _, m in feed.round(rnd)]
        entries = []
        for m in good:
            kind = rng.randrange(6)
            if kind == 0:
                bad = bytearray(m)
                for _ in range(rng.randint(1, 4)):
                    bad[rng.randrange(len(bad))] ^= 1 << rng.randrange(8)
                entries.append(feed.entry(bytes(bad)))
            elif kind == 1:
                entries.append(feed.entry(Bundle(_bundle(m)[:rng.randrange(len(m) + 4)])))
            elif kind == 2:
                blob = bytearray(_bundle(m, m))
                blob[rng.randrange(len(blob))] ^= 1 << rng.randrange(8)
                entries.append(feed.entry(Bundle(bytes(blob))))
            elif kind == 3:
                entries.append(feed.entry(Bundle(rng.randbytes(rng.randrange(40)))))
                entries.append(feed.entry(m))
            elif kind == 4:
                entries.append(feed.entry(rng.randbytes(rng.randrange(60))))
                entries.append(feed.entry(Bundle(_bundle(m))))
            else:
                entries.append(feed.entry(m))
        fx = core.process(entries)
        assert fx.last == entries[-1][0]
        feed.commit(fx, core)
        lines += fx.lines
    c = core.counters
    assert lines and _lines_exact(lines)
    assert c.malformed + c.damaged > 0 and c.applied == len(lines)


def test_core_refuses_poison_and_the_source_goes_on(tmp_path):
    """An envelope of an epoch never given out, or with a sequence number
    its sender never announced, changes nothing; before, one such message
    took every later fact of its source as a duplicate."""
    feed = Feed(tmp_path, aids=[9])
    core = feed.core("a")
    lines = []
    for rnd in range(8):
        entries = feed.round(rnd)
        if rnd in (2, 5):
            epoch, seq, tprev, packet = __import__("brindlecrest.tkcore.fleet._guard", fromlist=["unwrap"]).unwrap(
                entries[0][1])
            bad = wrap(epoch | (1 << 62), seq, tprev, packet) if rnd == 2 else wrap(epoch, seq + (1 << 30), tprev, packet)
            entries.insert(0, feed.entry(bad))
        fx = core.process(entries)
        feed.commit(fx, core)
        lines += fx.lines
    assert core.counters.poisoned == 2
    assert len(lines) == 8 and _lines_exact(lines)


@pytest.mark.parametrize("bit", [3, 5])
def test_core_refuses_a_sequence_number_far_ahead_of_its_own_source(tmp_path, bit):
    """One flipped low bit in a source's sequence number gives a number its
    sender's epoch did announce, but for another, busier source of the same
    sender. Such an envelope must change nothing: the source's next packets
    must not be taken as duplicates of it."""
    from brindlecrest.tkcore.fleet._guard import unwrap
    feed = Feed(tmp_path, aids=[9])
    core = feed.core("a")
    lines = []
    for rnd in range(40):  # source 9 alone: the epoch's announced high passes 40
        fx = core.process(feed.round(rnd))
        feed.commit(fx, core)
    feed.aids = [9, 10]
    for rnd in range(40, 60):
        entries = feed.round(rnd)
        if rnd == 41:
            epoch, seq, tprev, packet = unwrap(entries[1][1])  # source 10, sequence number 2
            entries.append(feed.entry(wrap(epoch, seq ^ (1 << bit), tprev, packet)))
        fx = core.process(entries)
        feed.commit(fx, core)
        lines += [x for x in fx.lines if json.loads(x)["aid"] == 10]
    rounds = sorted({(json.loads(x)["fact"]["t_raw"] - 1_700_000_000_000) // 1000 for x in lines})
    assert _lines_exact(lines)
    assert rounds == list(range(40, 60)), f"source 10 lost rounds {sorted(set(range(40, 60)) - set(rounds))}"


def test_core_takes_a_source_back_after_a_real_run_of_losses(tmp_path):
    """Ten packets of a source in a row are lost: the first one after them
    is refused as far ahead, the next one shows the jump was real, and the
    source goes on (repaired by a full packet where a diff lost its base)."""
    feed = Feed(tmp_path, aids=[9])
    core = feed.core("a")
    lines = []
    for rnd in range(25):
        entries = feed.round(rnd)
        fx = core.process([] if 5 <= rnd < 15 else entries)
        feed.commit(fx, core)
        lines += fx.lines
    rounds = {(json.loads(x)["fact"]["t_raw"] - 1_700_000_000_000) // 1000 for x in lines}
    assert _lines_exact(lines) and core.counters.poisoned == 1
    assert rounds >= set(range(5)) | set(range(18, 25)) and 15 not in rounds


def test_core_never_decodes_a_diff_whose_base_field_was_corrupted(tmp_path):
    """A diff is lost (a write lost in a failover, say) and the next diff's
    envelope arrives with its base sequence number (tprev) damaged into the
    one the receiver holds. The receiver must not decode the diff against a
    base it was not made for: a wrong fact is worse than a lost one."""
    from brindlecrest.tkcore.fleet._guard import DIFF, packet_fields, unwrap
    feed = Feed(tmp_path, aids=[10])
    core = feed.core("a")
    lines, lost, damaged = [], None, False
    for rnd in range(20):
        entries = feed.round(rnd)
        epoch, seq, tprev, packet = unwrap(entries[0][1])
        cmd, _, tid = packet_fields(packet)
        if lost is None and rnd >= 5 and cmd in DIFF:
            lost = (seq, tid)  # this diff never arrives
            entries = []
        elif lost is not None and not damaged and tid == lost[1] and tprev == lost[0]:
            held = core.state(10)[2][tid]
            # Damaged on the way: the bytes of tprev, the header's last field, now name the held base.
            message = bytearray(entries[0][1])
            message[ENVELOPE.size - 4:ENVELOPE.size] = held.to_bytes(4, "big")
            entries = [(entries[0][0], bytes(message))]
            damaged = True
        fx = core.process(entries)
        feed.commit(fx, core)
        lines += fx.lines
    assert lost is not None and damaged
    assert _lines_exact(lines), "a diff was decoded against a base it was not made for"
    assert core.counters.damaged == 1


def _reference_unwrap(message):
    """What the envelope reader must answer, by the Python guard's reading."""
    from brindlecrest.tkcore.fleet._guard import DamagedEnvelope, is_legacy, unwrap
    if message is None:
        return 1
    try:
        epoch, seq, tprev, packet = unwrap(message)
        cmd, aid, tid = packet_fields(packet)
    except DamagedEnvelope:
        return 2
    except (ValueError, IndexError):
        return 1
    return (epoch, seq, tprev, packet, cmd, aid, tid, is_legacy(message))


def test_native_envelope_reader_answers_as_the_python_guard_for_any_bytes():
    """Good envelopes of both layouts, every bit of one flipped, cut ones,
    headers claiming more than the packet holds, random bytes: the native
    reader must take each apart (or refuse it) exactly as the reference
    reading does, and its CRC is zlib's."""
    import random
    import zlib
    from brindlecrest.tkcore._native import native
    from brindlecrest.tkcore.fleet._guard import LEGACY
    rng = random.Random(2929)
    c, s = Compressor(4), Sender(next(_CTX_CORE))
    packets = [s.send(c, aid, drill_fact(aid, rnd)) for rnd in range(3) for aid in (1, 300, 70000, 4_000_000_000)]
    good = [wrap(rng.getrandbits(63), rng.randint(1, 2**32 - 1), rng.randint(0, 2**32 - 1), p) for p in packets]
    legacy = [LEGACY.pack(rng.getrandbits(56), 5, 4) + p for p in packets]
    messages = good + legacy + [None, b"", b"\xa5", b"\x00" * 27, b"\x00" * 28]
    one = good[0]
    messages += [one[:i] for i in range(0, len(one), 3)]
    messages += [bytes(one[:i]) + bytes([one[i] ^ (1 << b)]) + one[i + 1:] for i in range(len(one)) for b in range(8)]
    # A packet header claiming more slots than the packet has.
    messages += [wrap(1, 1, 0, bytes([63, n]) + b"\x00" * 10) for n in (0, 1, 2, 3, 255)]
    messages += [rng.randbytes(rng.randrange(80)) for _ in range(300)]
    messages += [b"\xa5" + rng.randbytes(rng.randrange(20, 80)) for _ in range(300)]
    got = native._unwrap_many(messages)
    want = [_reference_unwrap(m) for m in messages]
    assert got == want
    for data in [b"", b"a", rng.randbytes(1000), bytes(range(256))]:
        for start in (0, 1, 0xFFFFFFFF, rng.getrandbits(32)):
            assert native._crc32(data, start) == zlib.crc32(data, start)
    with pytest.raises(TypeError):
        native._unwrap_many([one, "text"])


def test_envelope_refuses_every_flipped_bit_and_still_reads_the_first_layout():
    """Any one bit flipped anywhere in an envelope (version, numbers, CRC or
    packet) is refused; envelopes of the first layout, which a rolling
    upgrade leaves on the broker, still read, and are told apart."""
    from brindlecrest.tkcore.fleet._guard import LEGACY, is_legacy, unwrap
    packet = Sender(Feed._ctx + 7).send(Compressor(4), 11, drill_fact(11, 3), True)
    message = wrap(1_700_000_000_123, 42, 40, packet)
    assert unwrap(message) == (1_700_000_000_123, 42, 40, packet) and not is_legacy(message)
    for bit in range(8 * len(message)):
        damaged = bytearray(message)
        damaged[bit // 8] ^= 0x80 >> (bit % 8)
        with pytest.raises(ValueError):
            unwrap(bytes(damaged))
    old = LEGACY.pack(1_700_000_000_123, 42, 40) + packet
    assert is_legacy(old) and unwrap(old) == (1_700_000_000_123, 42, 40, packet)


def _pkt(cmd, tid, body=b"payload!!"):
    """A packet as far as the chain reads it: command, no header slots, template id."""
    return bytes([cmd, 0, tid]) + body


# Packets (aid, command, template id) stamped by a chain that may have
# stamped some before ("before", one at a time).
STAMP_CASES = {
    "full, diffs and heartbeats": ([], [(5, 63, 30), (5, 170, 30), (5, 127, 30), (5, 171, 30), (5, 128, 30)]),
    "sources and templates interleaved": ([], [(1, 64, 24), (2, 63, 24), (1, 63, 25), (1, 170, 24), (2, 128, 24),
                                               (1, 127, 25), (2, 171, 24)]),
    "a new full is the next base": ([], [(9, 63, 40), (9, 170, 40), (9, 63, 40), (9, 127, 40), (9, 170, 40)]),
    "on top of earlier stamps": ([(3, 63, 24), (3, 170, 24), (4, 63, 99)], [(3, 127, 24), (4, 171, 99),
                                                                             (3, 63, 30), (3, 170, 30)]),
    "nothing": ([(3, 63, 24)], []),
    "top of the sequence numbers": ([(0xFFFFFFFF, 63, 255)], [(0xFFFFFFFF, 127, 255)]),
}


@pytest.mark.parametrize("name", sorted(STAMP_CASES))
def test_batch_stamp_and_wrap_match_the_chain_one_packet_at_a_time(name):
    before, batch = STAMP_CASES[name]
    ref, one_call, per_item = (SenderChain(0x0123456789ABCDEF) for _ in range(3))
    for chain in (ref, one_call, per_item):
        for aid, cmd, tid in before:
            chain.stamp(aid, cmd, tid)
    want = [wrap(ref.epoch, *ref.stamp(aid, cmd, tid), _pkt(cmd, tid)) for aid, cmd, tid in batch]
    assert one_call.stamp_wrap([a for a, _, _ in batch], [_pkt(c, t) for _, c, t in batch]) == want
    assert [per_item.stamp_wrap([a], [_pkt(c, t)])[0] for a, c, t in batch] == want
    for chain in (one_call, per_item):
        assert (chain._seq, chain._tids) == (ref._seq, {a: t for a, t in ref._tids.items() if t})
    assert all(unwrap(m)[3] == _pkt(c, t) for m, (_, c, t) in zip(want, batch))


@pytest.mark.parametrize("name", sorted(STAMP_CASES))
def test_batch_check_for_packets_that_must_go_full_matches_the_chain(name):
    from brindlecrest.tkcore._native import native
    before, batch = STAMP_CASES[name]
    chain = SenderChain(1)
    for aid, cmd, tid in before:
        chain.stamp(aid, cmd, tid)
    # b"" (a fact that gave no packet) is never one of them.
    aids = [a for a, _, _ in batch] + [5]
    packets = [_pkt(c, t) for _, c, t in batch] + [b""]
    want = [i for i, (a, c, t) in enumerate(batch) if chain.needs_full(a, c, t)]
    assert native._needs_full(chain._tids, aids, packets) == want
    for tids, packets, error in (({}, [bytes([170, 200, 30]) + b"x" * 40], ValueError),
                                 ({5: [30]}, [_pkt(170, 30)], TypeError), ({}, [bytearray(_pkt(63, 1))], TypeError),
                                 ({}, [_pkt(63, 1), _pkt(63, 1)], ValueError)):
        with pytest.raises(error):
            native._needs_full(tids, [5], packets)


def test_publish_packing_groups_by_stream_and_names_each_source_once():
    from brindlecrest.tkcore._native import native
    keys, messages, aids = ["p:1", "p:2", "p:1", "p:1", "p:2"], [b"a", b"bb", b"", b"d" * 300, b"e"], [7, 8, 7, -1, 9]
    commands, entries, new_text, all_text, new, every = native._pack_entries(keys, messages, aids, {8: None}, 2)

    def xadd(key, field, value):
        parts = [b"XADD", key.encode(), b"*", field, value]
        return b"*5\r\n" + b"".join(b"$%d\r\n%s\r\n" % (len(x), x) for x in parts)
    # Streams in order of first use, at most 2 envelopes an entry, each entry a bundle.
    assert commands == (xadd("p:1", b"b", bundle([b"a", b""])) + xadd("p:1", b"b", bundle([b"d" * 300])) +
                        xadd("p:2", b"b", bundle([b"bb", b"e"])))
    assert entries == 3 and (new_text, all_text, new, every) == (b"7 9", b"7 8 9", [7, 9], [7, 8, 9])
    one, count, *_ = native._pack_entries(keys[:2], messages[:2], aids[:2], {}, 0)
    assert (one, count) == (xadd("p:1", b"m", b"a") + xadd("p:2", b"m", b"bb"), 2)
    for args, error in ((([1], [b"a"], [1], {}, 2), TypeError), ((["k"], ["a"], [1], {}, 2), TypeError),
                        ((["k"], [b"a"], ["1"], {}, 2), TypeError), ((["k"], [b"a"], [1], set(), 2), TypeError),
                        ((["k", "k"], [b"a"], [1], {}, 2), ValueError), ((["\ud800"], [b"a"], [1], {}, 2), UnicodeError),
                        ((["k"], [b"a"], [1], {}, -1), ValueError)):
        with pytest.raises(error):
            native._pack_entries(*args)
    assert native._pack_entries([], [], [], {}, 16) == (b"", 0, b"", b"", [], [])


def test_native_publish_calls_refuse_lists_changed_by_a_lookup_without_crashing():
    """A dict lookup may run Python code (an int subclass's __eq__) that
    empties the lists being read."""
    from brindlecrest.tkcore._native import native

    class Odd(int):
        __hash__ = int.__hash__

        def __eq__(self, other):
            del keys[:], messages[:], aids[:]
            return False
    keys, messages, aids = ["k", "k"], [b"x" * 100, b"y" * 100], [Odd(7), 8]
    with pytest.raises(ValueError):
        native._pack_entries(keys, messages, aids, {7: None}, 2)
    chain_tids = {7: {30: 1}}
    packets = [_pkt(170, 30), _pkt(170, 30)]
    odd = [7, 7]

    class Emptying(int):
        __hash__ = int.__hash__

        def __eq__(self, other):
            del packets[:]
            chain_tids.clear()
            return False
    odd[0] = Emptying(7)
    with pytest.raises(ValueError):
        native._needs_full(chain_tids, odd, packets)


# A batch the chain refuses whole: what it is given, and the error.
_BAD_STAMPS = [
    ("diff with nothing to stamp against", [7], [_pkt(170, 30)], ValueError),
    ("heartbeat of another template", [5], [_pkt(127, 31)], ValueError),
    ("good packets before a bad one", [5, 6, 5], [_pkt(170, 30), _pkt(63, 1), _pkt(128, 77)], ValueError),
    ("packet shorter than a header", [5], [b"\x3f\x00\x1e"], ValueError),
    ("header slots past the end", [5], [bytes([63, 200, 30]) + b"x" * 40], ValueError),
    ("empty packet", [5], [b""], ValueError),
    ("packet not bytes", [5], [bytearray(_pkt(63, 30))], TypeError),
    ("aid below 0", [-1], [_pkt(63, 30)], ValueError),
    ("aid past 32 bits", [1 << 32], [_pkt(63, 30)], ValueError),
    ("aid not an int", ["5"], [_pkt(63, 30)], TypeError),
    ("lengths differ", [5, 6], [_pkt(63, 30)], ValueError),
    ("sequence numbers used up", [8], [_pkt(63, 30)], OverflowError),
]


@pytest.mark.parametrize("name, aids, packets, error", _BAD_STAMPS, ids=[c[0] for c in _BAD_STAMPS])
def test_batch_stamp_refuses_a_bad_batch_and_records_nothing(name, aids, packets, error):
    chain = SenderChain(3)
    chain.stamp(5, 63, 30)
    chain._seq[8] = 0xFFFFFFFF
    state = (dict(chain._seq), {a: dict(t) for a, t in chain._tids.items()})
    with pytest.raises(error):
        chain.stamp_wrap(aids, packets)
    assert (chain._seq, chain._tids) == state


def test_batch_stamp_refuses_state_of_the_wrong_shape():
    from brindlecrest.tkcore._native import native
    for seqs, tids, error in (([], {}, TypeError), ({}, None, TypeError), ({5: "1"}, {}, TypeError),
                              ({5: 1 << 40}, {}, ValueError), ({5: 1}, {5: [30]}, TypeError),
                              ({5: 1}, {5: {30: -1}}, ValueError)):
        with pytest.raises(error):
            native._stamp_wrap(1, seqs, tids, [5, 5], [_pkt(63, 31), _pkt(170, 30)])
    assert native._stamp_wrap(1, {}, {}, [], []) == []
    with pytest.raises(TypeError):
        native._stamp_wrap(1, {}, {}, (5,), [_pkt(63, 30)])
    with pytest.raises(ValueError):
        native._stamp_wrap(-1, {}, {}, [5], [_pkt(63, 30)])


@pytest.mark.parametrize("record", [[], [30], "abc", None, 7], ids=repr)
def test_batch_stamp_refuses_a_template_record_not_a_dict_and_records_nothing(record):
    from brindlecrest.tkcore._native import native
    seqs, tids = {5: 1}, {5: record}
    with pytest.raises(TypeError):
        native._stamp_wrap(1, seqs, tids, [5], [_pkt(63, 30)])
    assert (seqs, tids) == ({5: 1}, {5: record})


# Odd "b" fields: (what the field holds, the envelopes read, whether whole).
_M1, _M2 = b"\xa5first envelope", b"\xa5second"
SPLIT_CASES = {
    "empty": (b"", [], True),
    "two envelopes": (bundle([_M1, _M2]), [_M1, _M2], True),
    "an empty envelope": (b"\x00\x00\x00\x00", [b""], True),
    "length cut short": (bundle([_M1]) + b"\x00\x00", [_M1], False),
    "envelope cut short": (bundle([_M1, _M2])[:-1], [_M1], False),
    "length far past the end": (b"\xff\xff\xff\xffab", [], False),
}


@pytest.mark.parametrize("name", sorted(SPLIT_CASES))
def test_entry_of_several_envelopes_splits_whatever_it_holds(name):
    data, messages, whole = SPLIT_CASES[name]
    assert split_bundle(data) == (messages, whole)
    assert split_bundle(Bundle(data)) == (messages, whole)


@pytest.mark.parametrize("fault", ["none", "damaged envelope", "cut short", "garbage entries"])
def test_core_reads_entries_of_several_envelopes_beside_single_ones(tmp_path, fault):
    """Entries of several envelopes and of one, mixed: each envelope is
    guarded on its own, so a damaged one or a cut entry costs only its own
    packets (and their repair), and the sources go on."""
    feed = Feed(tmp_path)
    core = feed.core("rx")
    lines = []
    for rnd in range(8):
        messages = [m for _, m in feed.round(rnd)]
        entries = [feed.entry(m) for m in messages[:3]]  # one envelope each, field "m"
        groups = [messages[at:at + 6] for at in range(3, 20, 6)]
        if rnd == 3 and fault == "damaged envelope":
            damaged = bytearray(groups[1][2])
            damaged[-1] ^= 0x04
            groups[1][2] = bytes(damaged)
        fields = [bundle(g) for g in groups]
        if rnd == 3 and fault == "cut short":
            fields[2] = fields[2][:-3]  # the last envelope of the entry cut
        if rnd == 3 and fault == "garbage entries":
            fields += [b"\xff\xff\xff\xffjunk", bundle([b"\xa5"])]
        entries += [(feed.entry(b"")[0], Bundle(f)) for f in fields]
        fx = core.process(entries)
        assert fx.last == entries[-1][0]
        feed.commit(fx, core)
        lines += fx.lines
    c = core.counters
    assert _lines_exact(lines) and len({(x["aid"], x["seq"]) for x in map(json.loads, lines)}) == len(lines)
    assert (c.damaged, c.malformed) == {"none": (0, 0), "damaged envelope": (1, 0), "cut short": (0, 1),
                                        "garbage entries": (0, 2)}[fault]
    assert len(lines) == 160 if fault in ("none", "garbage entries") else 150 < len(lines) < 160
    last_round = {x["aid"] for x in map(json.loads, lines) if x["fact"]["t_raw"] == 1_700_000_000_000 + 7000}
    assert last_round == set(feed.aids)  # the damaged source was repaired


# ---- on a broker ---------------------------------------------------------------------

if shutil.which("redis-server") is None and not __import__("os").path.exists("/usr/bin/redis-server"):
    pytest.skip("redis-server is not installed (scripts/install-deps.sh)", allow_module_level=True)

from brindlecrest.tkcore.fleet import _broker as B  # noqa: E402
from brindlecrest.tkcore.fleet._gateway import Output, ReceiverGateway, SenderGateway  # noqa: E402
from brindlecrest.tkcore.fleet import _gateway  # noqa: E402


@pytest.fixture(scope="module")
def broker():
    with B.LocalBroker() as b:
        yield b


@pytest.fixture
def r(broker):
    conn = B.connect(broker.url)
    conn.flushall()
    B.setup(conn, 4)
    return conn


_CTX = __import__("itertools").count(7000)


class Lines:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines += [json.loads(line) for line in text.splitlines()]

    def flush(self):
        pass


def _drain(gw):
    idle = 0
    while idle < 3:
        idle = 0 if gw.step(10) else idle + 1


def _wrong(lines):
    """The lines whose fact differs from the one sent for their round."""
    ref_tx, ref_rx, c = Sender(next(_CTX)), Receiver(next(_CTX)), Compressor(4)
    bad = []
    for line in lines:
        rnd = (line["fact"]["t_raw"] - 1_700_000_000_000) // 1000
        want = ref_rx.receive(ref_tx.send(c, line["aid"], drill_fact(line["aid"], rnd), True))
        got = dict(line["fact"])
        got["__packet_meta__"] = want["__packet_meta__"] = None
        if got != want:
            bad.append(line)
    return bad


def _exact(lines):
    ref_tx, ref_rx, c = Sender(900), Receiver(901), Compressor(4)
    for line in lines:
        rnd = (line["fact"]["t_raw"] - 1_700_000_000_000) // 1000
        want = ref_rx.receive(ref_tx.send(c, line["aid"], drill_fact(line["aid"], rnd), True))
        got = dict(line["fact"])
        got["__packet_meta__"] = want["__packet_meta__"] = None
        if got != want:
            return False
    return True


def test_partition_moves_between_receivers_without_stale_state(r, tmp_path):
    """Each owner decodes with a context of its own ownership, so a receiver
    that owned the partition before does not decode against what it held."""
    c = Compressor(4)
    tx = SenderGateway(r, 4, c, ctx_id=next(_CTX), registry_root=str(tmp_path / "tx"))
    out = Lines()
    a = ReceiverGateway(r, 4, Output(r, out), name="a")
    b = ReceiverGateway(r, 4, Output(r, out), name="b")
    aids = list(range(1, 41))
    rnd = 0
    for owner in (a, b, a, b, a):
        owner.tick()
        assert len(owner.owned) == 4
        for _ in range(3):
            tx.publish([(x, drill_fact(x, rnd)) for x in aids])
            rnd += 1
        _drain(owner)
        owner.leave()
    assert len(out.lines) == 40 * rnd and _exact(out.lines)


def test_receiver_reads_entries_of_one_envelope_and_of_several_alike(r):
    """A sender may publish one entry per envelope (field m) or one per
    chunk of envelopes (field b); a receiver takes both, in stream order."""
    c = Compressor(4)
    tx = SenderGateway(r, 1, c, ctx_id=next(_CTX), bundled=False)
    aids = list(range(1, 21))
    for rnd in range(4):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    key = B.stream(0)
    entries = r.xrange(key)
    r.delete(key)
    # Rewritten as a mix: runs of 1 to 7 envelopes bundled, the others single.
    at, k = 0, 0
    while at < len(entries):
        n = 1 + k % 7
        run = [fields[b"m"] for _, fields in entries[at:at + n]]
        r.xadd(key, {"b": _bundle(*run)} if k % 3 else {"m": run[0]})
        at += n if k % 3 else 1
        k += 1
    out = Lines()
    rx = ReceiverGateway(r, 4, Output(r, out), name="a")
    rx.tick()
    _drain(rx)
    rx.leave()
    assert len(out.lines) == 80 and _exact(out.lines) and rx.counters.malformed == 0
    assert [x["seq"] for x in out.lines if x["aid"] == 3] == [1, 2, 3, 4]


def test_killed_owner_leaves_unfinished_entries_to_the_next(r, tmp_path):
    c = Compressor(4)
    tx = SenderGateway(r, 4, c, ctx_id=next(_CTX))
    out = Lines()
    a = ReceiverGateway(r, 4, Output(r, out), name="a", lease_ttl_ms=200)
    a.tick()
    tx.publish([(x, drill_fact(x, 0)) for x in range(1, 21)])
    # "a" reads and decodes but dies before its fenced step.
    a.output = Output(r, Lines())
    a.leases.commit = lambda *args, **kw: (_ for _ in ()).throw(SystemExit)
    with pytest.raises(SystemExit):
        a.step(10)
    time.sleep(0.3)  # its leases run out
    r.zrem(B.MEMBERS, "a")  # and so, later, does its place among the live receivers
    b = ReceiverGateway(r, 4, Output(r, out), name="b")
    b.tick()
    assert len(b.owned) == 4
    _drain(b)
    assert len(out.lines) == 20 and _exact(out.lines)


def test_stale_owner_changes_nothing_after_losing_its_lease(r, tmp_path):
    """An owner that stalled past its lease comes back in the middle of a
    batch: its fenced step is refused, it drops the partition, and the owner
    after the next one (the next one killed) still decodes exactly. Before,
    the stalled owner's older state overwrote the shared files."""
    c = Compressor(4)
    tx = SenderGateway(r, 4, c, ctx_id=next(_CTX))
    out = Lines()
    aids = list(range(1, 41))
    a = ReceiverGateway(r, 4, Output(r, out), name="a", lease_ttl_ms=300)
    a.tick()
    for rnd in range(3):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    _drain(a)
    for rnd in range(3, 6):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    # "a" stalls: its leases run out and "b" takes over and works.
    a._renewed_at = time.monotonic() + 3600  # "a" does not notice (it was stopped)
    time.sleep(0.4)
    r.zrem(B.MEMBERS, "a")
    b = ReceiverGateway(r, 4, Output(r, out), name="b", lease_ttl_ms=300)
    b.tick()
    assert len(b.owned) == 4
    _drain(b)
    for rnd in range(6, 9):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    # "a" resumes with its old state and the new entries.
    before = {p: r.hgetall(B.checkpoint(p)) for p in range(4)}
    while a.owned:
        a.step(10)
    assert a.fenced >= 1 and before == {p: r.hgetall(B.checkpoint(p)) for p in range(4)}
    # "b" is killed before doing anything more; "c" takes over.
    time.sleep(0.4)
    r.zrem(B.MEMBERS, "b")
    c_ = ReceiverGateway(r, 4, Output(r, out), name="c", lease_ttl_ms=300)
    c_.tick()
    _drain(c_)
    assert _exact(out.lines)
    assert {(x["aid"], x["seq"]) for x in out.lines} >= {(x, s) for x in aids for s in range(1, 10)}
    assert c_.counters.refused == 0  # the state moved; nothing needed repair


def test_owner_lost_between_checkpoints_leaves_the_changelog_to_the_next(r):
    """A receiver checkpoints once an interval, and loses power in the
    middle of one: its memory is gone, the checkpoint is older than what it
    wrote out. The next owner replays the entries after the checkpoint and
    decodes exactly, with no repair: nothing lost, nothing wrong, only
    facts written again."""
    tx = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX))
    out = Lines()
    aids = list(range(1, 41))
    a = ReceiverGateway(r, 4, Output(r, out), name="a", checkpoint_interval=3600)
    a.tick()
    for rnd in range(6):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
        _drain(a)
    assert a.commits == 4  # each partition's first batch, then nothing within the interval
    assert len(out.lines) == 240
    a.owned.clear()  # the machine loses power: no goodbye
    a.leases.leave()
    for p in range(4):
        r.delete(B.lease(p))  # its leases ran out
    for rnd in range(6, 9):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    b = ReceiverGateway(r, 4, Output(r, out), name="b")
    b.tick()
    _drain(b)
    assert _exact(out.lines) and {(x["aid"], x["seq"]) for x in out.lines} == {(x, s) for x in aids for s in range(1, 10)}
    assert b.counters.refused == b.counters.failed == 0 and len(out.lines) > 360


def test_receiver_commits_once_an_interval_and_at_once_for_a_repair(r):
    """Batches within an interval share one fenced commit; a broken
    template's request for a full packet does not wait for the interval;
    a partition given up cleanly is committed first, so its next owner has
    nothing to replay."""
    tx = SenderGateway(r, 1, Compressor(4), ctx_id=next(_CTX), bundled=False)
    out = Lines()
    rx = ReceiverGateway(r, 4, Output(r, out), name="a", checkpoint_interval=3600, batch=10)
    rx.tick()
    tx.publish([(x, drill_fact(x, 0)) for x in range(1, 41)])
    _drain(rx)
    p = B.partition_of(1, 1)
    assert rx.commits == 1 and len(out.lines) == 40   # 4 batches, one commit
    # Done but not yet checkpointed: on the stream still, waiting no more.
    assert B.backlog(r, 4, unread=False) == (30, 30) and B.backlog(r, 4) == (0, 0)
    # One diff lost on the way: its template's next diff is refused and repaired.
    lost = None
    for rnd in range(1, 30):
        seen = r.xrevrange(B.stream(p), count=1)[0][0]
        tx.publish([(x, drill_fact(x, rnd)) for x in range(1, 41)])
        if lost is None:
            lost = next((eid for eid, fields in r.xrange(B.stream(p), min=B.after(seen.decode()))
                         if packet_fields(unwrap(fields[b"m"])[3])[0] in DIFF), None)
            if lost is not None:
                r.xdel(B.stream(p), lost)
        elif rnd > 20:
            break
    assert lost is not None
    end = r.xrevrange(B.stream(p), count=1)[0][0]
    _drain(rx)
    assert rx.counters.refused >= 1 and rx.commits >= 2
    assert r.xlen(B.RESYNC) >= 1  # asked at once, not an interval later
    rx.leave()
    # Given up with everything committed: the stream is trimmed to its end.
    assert r.hget(B.checkpoint(p), "_last") == end and r.xlen(B.stream(p)) == 0


def test_send_keeps_packets_while_the_broker_is_down(tmp_path):
    """Publishes that fail are kept and sent when the broker is back; before,
    what was published while it was down was dropped."""
    with B.LocalBroker(extra=["--appendonly", "yes"]) as broker:
        r = B.connect(broker.url)
        B.setup(r, 2)
        tx = SenderGateway(r, 2, Compressor(4), ctx_id=next(_CTX), buffer_limit=1000)
        aids = list(range(1, 31))
        tx.publish([(x, drill_fact(x, 0)) for x in aids])
        broker.fixed_port = broker.port
        broker.stop()
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3:
            tx.publish([(x, drill_fact(x, 1)) for x in aids])
            break
        assert tx.buffered == 30 and tx.dropped == 0
        time.sleep(3 - (time.monotonic() - t0))
        broker.start()
        B.setup(r, 2)
        tx.publish([(x, drill_fact(x, 2)) for x in aids])
        assert tx.buffered == 0
        out = Lines()
        rx = ReceiverGateway(r, 2, Output(r, out), name="a")
        rx.tick()
        _drain(rx)
        assert sorted((x["aid"], x["seq"]) for x in out.lines) == [(x, s) for x in aids for s in (1, 2, 3)]
        assert _exact(out.lines)
        # Only what exceeds the buffer is dropped, counted, and sent full later.
        small = SenderGateway(r, 2, Compressor(4), ctx_id=next(_CTX), buffer_limit=10)
        broker.stop()
        small.publish([(x, drill_fact(x, 0)) for x in aids])
        assert small.buffered == 10 and small.dropped == 20


@pytest.mark.parametrize("bundled", [True, False])
def test_sender_puts_a_partitions_packets_in_few_entries_and_receivers_read_both_forms(r, tmp_path, bundled):
    """Up to 16 packets go in one entry of a partition per publish; with
    bundled=False, one per entry, as older receivers read them."""
    tx = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), bundled=bundled)
    out = Lines()
    rx = ReceiverGateway(r, 4, Output(r, out), name="a")
    rx.tick()
    aids = list(range(1, 401))  # 100 sources a partition
    # Two facts of every source in one publish: 200 packets a partition, in order.
    assert tx.publish([(x, drill_fact(x, rnd)) for rnd in range(2) for x in aids]) == 800
    assert tx.published == 800 and tx.entries == (52 if bundled else 800)
    assert B.backlog(r, 4) == ((13, 52) if bundled else (200, 800))
    _, fields = r.xrange(B.stream(1), count=1)[0]
    assert list(fields) == ([b"b"] if bundled else [b"m"])
    _drain(rx)
    assert len(out.lines) == 800 and _exact(out.lines) and rx.counters.malformed == 0


def test_sender_slows_down_while_the_backlog_is_over_its_bound(r):
    tx = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), max_backlog=5, backlog_wait=0.6)
    tx.publish([(x, drill_fact(x, 0)) for x in range(0, 40, 4)])  # 10 packets in partition 0, in one entry
    time.sleep(0.25)
    t0 = time.monotonic()
    tx.publish([(4, drill_fact(4, 1))])
    assert time.monotonic() - t0 >= 0.5  # nobody drained it: the sender waited its bound
    r.xtrim(B.stream(0), maxlen=0)
    time.sleep(0.25)
    t0 = time.monotonic()
    tx.publish([(4, drill_fact(4, 2))])
    assert time.monotonic() - t0 < 0.5


def test_sender_over_its_backlog_bound_waits_at_the_very_next_publish(r):
    """`tkcore send` publishes batch after batch with no pause: a batch that
    took a partition past the bound must hold the next one back, however
    soon it comes."""
    tx = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), max_backlog=5, backlog_wait=0.6)
    tx.publish([(x, drill_fact(x, 0)) for x in range(0, 40, 4)])  # 10 packets in partition 0
    t0 = time.monotonic()
    tx.publish([(4, drill_fact(4, 1))])
    assert time.monotonic() - t0 >= 0.5, "published at once into a stream twice its bound"


def test_stream_key_of_the_wrong_type_neither_piles_up_the_other_streams_nor_goes_unsaid(r):
    """A key of one partition holds a string (an operator's slip): the
    broker refuses that XADD inside EXEC and runs the others."""
    r.delete(B.stream(2))
    r.set(B.stream(2), "not a stream")
    log = io.StringIO()
    tx = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    tx.publish([(a, drill_fact(a, 0)) for a in range(1, 41)])
    assert not tx.drain(1.0)
    entries = [r.xlen(B.stream(p)) for p in (0, 1, 3)]
    assert entries == [1, 1, 1] and "WRONGTYPE" in log.getvalue(), (entries, log.getvalue())
    assert log.getvalue().count("refused part of a publish") == 1   # said once, not per retry
    # Once the key is mended, the kept packets go out, in order, and once.
    tx.publish([(a, drill_fact(a, 1)) for a in range(2, 41, 4)])
    r.delete(B.stream(2))
    assert tx.drain(2.0)
    out = Lines()
    rx = ReceiverGateway(r, 4, Output(r, out), name="a", lease_ttl_ms=1000)
    rx.tick()
    _drain(rx)
    got = sorted((x["aid"], x["seq"]) for x in out.lines)
    assert got == sorted([(a, 1) for a in range(1, 41)] + [(a, 2) for a in range(2, 41, 4)])
    assert _exact(out.lines) and [r.xlen(B.stream(p)) for p in (0, 1, 3)] == [0, 0, 0]


def test_second_sender_of_the_same_sources_is_reported(r):
    log = io.StringIO()
    first = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    second = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    first.publish([(x, drill_fact(x, 0)) for x in (1, 2, 3)])
    second.publish([(x, drill_fact(x, 0)) for x in (3, 4)])
    first.publish([(x, drill_fact(x, 1)) for x in (1, 2, 3)])
    # Both are told, the first too: receivers drop its facts of source 3 now.
    assert second.conflict_aids == {3: first.epoch} and first.conflict_aids == {3: second.epoch}
    assert "aid 3" in log.getvalue() and str(first.epoch) in log.getvalue()
    assert log.getvalue().count("ANOTHER SENDER") == 2 and first.epoch == first.chain.epoch  # no new epoch yet
    # A sender that ended hands its sources on without a report.
    first.close()
    third = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    third.publish([(x, drill_fact(x, 2)) for x in (1, 2)])
    assert third.conflicts == 0


@pytest.mark.parametrize("broker_lost_its_data", [False, True])
def test_sender_that_knows_its_sources_still_sees_another_take_one(r, broker_lost_its_data):
    """A sender looks up only sources it has not found its own while the
    senders' record is unchanged. A second sender taking one of its sources
    changes it, also on a broker that lost everything meanwhile (where any
    count would start again from the same value)."""
    log = io.StringIO()
    first = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    for rnd in range(3):
        first.publish([(x, drill_fact(x, rnd)) for x in (1, 2, 3)])
    if broker_lost_its_data:
        r.flushall()
    second = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    second.publish([(3, drill_fact(3, 0))])
    first.publish([(x, drill_fact(x, 3)) for x in (1, 2, 3)])
    assert first.conflict_aids == {3: second.epoch}
    # Gone again: the first takes a new epoch at its next publish of source 3.
    second.close()
    old = first.epoch
    first.publish([(x, drill_fact(x, 4)) for x in (1, 2, 3)])
    assert first.epoch > old and "has ended" in log.getvalue()


def test_older_sender_is_not_dropped_silently_after_a_second_one_came_and_went(r, tmp_path):
    """A second sender of source 3 publishes once and ends (a test run on
    the wrong fleet, say). The first sender goes on: its facts of source 3
    must reach the output, or the first sender must at least report that
    they are dropped."""
    log = io.StringIO()
    out = Lines()
    rx = ReceiverGateway(r, 4, Output(r, out), name="a", lease_ttl_ms=1000)
    rx.tick()
    first = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    first.publish([(x, drill_fact(x, 0)) for x in (1, 2, 3)])
    _drain(rx)
    second = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    second.publish([(3, drill_fact(3, 50))])
    second.close()
    _drain(rx)
    for rnd in range(1, 6):
        first.publish([(x, drill_fact(x, rnd)) for x in (1, 2, 3)])
        _drain(rx)
    got = {(x["aid"], (x["fact"]["t_raw"] - 1_700_000_000_000) // 1000) for x in out.lines}
    dropped = sorted({(3, rnd) for rnd in range(1, 6)} - got)
    assert _exact(out.lines)
    assert not dropped or first.conflicts, f"the first sender's facts {dropped} were dropped and it reported nothing"


def test_full_broker_slows_senders_and_never_stops_receivers(tmp_path):
    """At the memory limit the broker refuses publishes; leases, membership
    and the receivers' fenced steps still run and free memory, so the fleet
    drains. Before, lease and membership writes were refused too."""
    with B.LocalBroker(extra=["--maxmemory-policy", "noeviction"]) as broker:
        r = B.connect(broker.url)
        B.setup(r, 2)
        out = Lines()
        rx = ReceiverGateway(r, 2, Output(r, out), name="a")
        tx = SenderGateway(r, 2, Compressor(4), ctx_id=next(_CTX), buffer_limit=100_000)
        aids = list(range(1, 201))
        tx.publish([(x, drill_fact(x, 0)) for x in aids])
        rx.tick()
        _drain(rx)  # the checkpoint holds every source: it grows no further
        used = int(r.info("memory")["used_memory"])
        r.config_set("maxmemory", used + 200_000)
        rnd = 1
        while tx.buffered == 0 and rnd < 200:
            tx.publish([(x, drill_fact(x, rnd)) for x in aids])
            rnd += 1
        assert tx.buffered > 0  # the broker is full
        deadline = time.monotonic() + 60
        while (tx.buffered or rx.step(10)) and time.monotonic() < deadline:
            rx.tick()
            rx.step(10)
            tx.flush()
        _drain(rx)
        assert tx.buffered == 0 and tx.dropped == 0
        assert len(out.lines) == 200 * rnd and _exact(out.lines)


def test_broker_whose_checkpoints_outgrew_maxmemory_is_reported_and_drains_once_raised(tmp_path):
    """New sources keep coming: their checkpoints fill the broker up to its
    limit with the streams drained, and then nothing frees memory. The
    sender says so, keeps its packets, and everything arrives once
    maxmemory is raised."""
    with B.LocalBroker(extra=["--maxmemory-policy", "noeviction"]) as broker:
        r = B.connect(broker.url)
        B.setup(r, 2)
        out, log = Lines(), io.StringIO()
        # Every batch checkpointed: the streams are empty after each drain.
        rx = ReceiverGateway(r, 2, Output(r, out), name="a", checkpoint_interval=0)
        tx = SenderGateway(r, 2, Compressor(4), ctx_id=next(_CTX), log=log)
        aids = list(range(1, 201))
        tx.publish([(x, drill_fact(x, 0)) for x in aids])
        rx.tick()
        _drain(rx)
        r.config_set("maxmemory", int(r.info("memory")["used_memory"]) + 200_000)
        sent = len(aids)
        for rnd in range(1, 40):
            aids += range(aids[-1] + 1, aids[-1] + 101)
            tx.publish([(x, drill_fact(x, rnd)) for x in aids])
            sent += len(aids)
            _drain(rx)
            time.sleep(0.1)
            if "streams empty" in log.getvalue():
                break
        assert tx.buffered and B.backlog(r, 2) == (0, 0) and tx.broker_full == 1
        assert "checkpoints outgrew maxmemory" in log.getvalue()
        r.config_set("maxmemory", 0)
        deadline = time.monotonic() + 60
        while (tx.buffered or rx.step(10)) and time.monotonic() < deadline:
            tx.flush()
            _drain(rx)
        assert len(out.lines) == sent and _exact(out.lines) and "takes publishes again" in log.getvalue()


def test_receiver_stays_up_through_a_full_disk_and_goes_on(r, tmp_path):
    """Its output cannot be written for a while: the receiver holds nothing
    meanwhile, and when there is room again every fact arrives. Before, it
    exited and stayed down."""
    class Full(Lines):
        full = True

        def write(self, text):
            if self.full:
                raise OSError(errno.ENOSPC, "No space left on device")
            super().write(text)

    out = Full()
    tx = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX))
    rx = ReceiverGateway(r, 4, Output(r, out), name="a", lease_ttl_ms=1000)
    aids = list(range(1, 41))
    for rnd in range(3):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    t0 = time.monotonic()

    def stop():
        if time.monotonic() - t0 > 1.5:
            out.full = False
        return len(out.lines) >= 120 or time.monotonic() - t0 > 30

    rx.run(stop)
    assert len(out.lines) == 120 and _exact(out.lines)


def test_writes_lost_in_a_failover_are_found_and_repaired(r, tmp_path):
    """The promoted replica lacks the last writes the old master
    acknowledged: packets, announcements and the owner's checkpoints alike.
    The owner starts over from what the broker has; the guards refuse what
    was built on the lost packets and ask for full ones."""
    tx = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX))
    out = Lines()
    rx = ReceiverGateway(r, 4, Output(r, out), name="a")
    rx.tick()
    aids = list(range(1, 41))
    for rnd in range(3):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    _drain(rx)
    replica = {k: (r.dump(k), max(0, r.pttl(k))) for k in r.keys("tk:*")}
    for rnd in range(3, 6):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
    _drain(rx)
    r.flushall()  # the failover: only what the replica had
    for k, (v, ttl) in replica.items():
        if not k.startswith(b"tk:lease:"):  # the leases ran out while the Sentinel promoted
            r.restore(k, ttl, v)
    rx.drop_all()  # as the gateway does on the broken connection
    for rnd in range(6, 14):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
        rx.tick()
        _drain(rx)
    assert _exact(out.lines) and rx.counters.refused > 0
    assert _done(out, aids, 13)


def test_gateways_follow_a_broker_failover(tmp_path):
    """Master, replica and Sentinel; the master is killed mid-run. What the
    old master acknowledged and the replica never got is found by the guards
    and repaired; nothing decodes wrongly."""
    fleet = B.LocalReplicated().start()
    try:
        r = B.connect(fleet.url)
        B.setup(r, 2)
        out = Lines()
        rx = ReceiverGateway(r, 2, Output(r, out), name="a")
        tx = SenderGateway(r, 2, Compressor(4), ctx_id=next(_CTX))
        aids = list(range(1, 41))
        for rnd in range(12):
            if rnd == 5:
                fleet.failover()
                # The replica took over. (On a loaded machine the Sentinel may
                # later see the new master stall and fail over once more: the
                # gateways must follow that too, so only this one is checked.)
                assert fleet.current_master_port() == fleet.servers[1].port
            tx.publish([(x, drill_fact(x, rnd)) for x in aids])
            for _ in range(5):
                try:
                    rx.tick()
                    rx.step(10)
                except redis.RedisError:
                    rx.drop_all()
                    time.sleep(0.2)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (tx.buffered or not _done(out, aids, 11)):
            try:
                tx.flush()
                tx.poll_resync()
                rx.tick()
                _drain(rx)
            except redis.RedisError:
                rx.drop_all()
                time.sleep(0.2)
        assert _exact(out.lines) and _done(out, aids, 11)
    finally:
        fleet.close()


def _done(out, aids, rnd):
    return all(any(x["aid"] == a and x["fact"]["t_raw"] == 1_700_000_000_000 + rnd * 1000 for x in out.lines)
               for a in aids)


def _tkcore(*args, stdin=None, timeout=120):
    return subprocess.run([sys.executable, "-m", "brindlecrest.tkcore", *args], input=stdin,
                          capture_output=True, text=True, timeout=timeout)


def test_send_and_receive_commands(broker, tmp_path):
    conn = B.connect(broker.url)
    conn.flushall()
    facts = []
    for rnd in range(3):
        for aid in (3, 4, 5):
            f = drill_fact(aid, rnd)
            facts.append(json.dumps({"aid": aid, "source_id": f.source_id, "state": f.state,
                                     "timestamp": f.timestamp,
                                     "readings": [[x.sensor_id, x.state, x.value, x.unit] for x in f.readings]}))
    sent = _tkcore("send", "--broker", broker.url, "--partitions", "2", "--registry", str(tmp_path / "tx"),
                   stdin="\n".join(facts) + "\nnot json\n")
    assert sent.returncode == 1 and "tkcore: <stdin>:10: " in sent.stderr and "published 9" in sent.stderr
    out = tmp_path / "facts.jsonl"
    # An existing command line with the receiver's old cache folder still works, and is told it is not needed.
    got = _tkcore("receive", "--broker", broker.url, "--partitions", "2", "--out", str(out), "--idle-exit", "1",
                  "--registry", str(tmp_path / "rx"))
    assert got.returncode == 0, got.stderr
    assert got.stderr.count("--registry is no longer needed") == 1 and not (tmp_path / "rx").exists()
    lines = [json.loads(x) for x in out.read_text().splitlines()]
    assert len(lines) == 9 and _exact(lines)
    assert [x["seq"] for x in lines if x["aid"] == 3] == [1, 2, 3]
    # The fleet on this broker has 2 partitions: a gateway with 3 does not start.
    for extra in (["send"], ["receive", "--idle-exit", "1"]):
        wrong = _tkcore(*extra, "--broker", broker.url, "--partitions", "3", stdin="")
        assert wrong.returncode == 2 and "2 partitions" in wrong.stderr and "given 3" in wrong.stderr


def _fact_line(aid, value, **extra):
    return json.dumps({"aid": aid, "source_id": "env", "state": "ok", "timestamp": 1_700_000_000,
                       "readings": [["t", "ok", value, "celsius"]], **extra})


def test_receive_reads_values_at_the_senders_precision_and_bad_facts_are_reported(broker, tmp_path):
    """The facts arrive as sent: values at the senders' precision, aliases
    and seconds applied by the sender. A fact that cannot travel is named by
    its line and the others are published."""
    conn = B.connect(broker.url)
    conn.flushall()
    lines = [_fact_line(aid, 21.5) for aid in range(1, 50)]
    lines.insert(20, _fact_line(99, 1e300))
    sent = _tkcore("send", "--broker", broker.url, "--partitions", "2", "--precision", "2", "--seconds-autoscale",
                   "--unit-alias", "celsius=Cel", "--state-alias", "ok=OK", stdin="\n".join(lines) + "\n")
    assert sent.returncode == 1 and "internal error" not in sent.stderr
    assert "tkcore: <stdin>:21: " in sent.stderr and "too large" in sent.stderr
    assert "published 49" in sent.stderr and "not encodable 1" in sent.stderr
    out = tmp_path / "facts.jsonl"
    got = _tkcore("receive", "--broker", broker.url, "--partitions", "2", "--precision", "2", "--out", str(out),
                  "--idle-exit", "1", "--stats-interval", "0.2")
    assert got.returncode == 0, got.stderr
    assert "receive [" in got.stderr and "partitions owned" in got.stderr  # counters on the way
    facts = [json.loads(x)["fact"] for x in out.read_text().splitlines()]
    assert sorted(json.loads(x)["aid"] for x in out.read_text().splitlines()) == list(range(1, 50))
    assert {(f["s1_v"], f["s1_u"], f["s1_s"], f["t_raw"]) for f in facts} == {(21.5, "Cel", "OK", 1_700_000_000_000)}


def test_send_reports_each_bad_line_by_number_and_publishes_the_rest(broker, tmp_path):
    """Lines the native reader takes and lines it leaves to the Python one,
    in one batch: every bad one is named by its line number with the
    Python reader's message, the good ones, however they were read, arrive."""
    B.connect(broker.url).flushall()
    lines = [
        _fact_line(1, 21.5).encode(),                                      # 1
        b"",                                                               # 2: blank, skipped
        b"not json",                                                       # 3
        _fact_line(2, 1e300).encode(),                                     # 4: beyond the precision
        b'{"aid":8,"source_id":"\\ud800","state":"ok","timestamp":1700000000}',  # 5: lone surrogate
        (_fact_line(3, 22.5)[:-1] + ', "aid": 4}').encode(),                # 6: aid 3 then 4: the last counts
        _fact_line(5, 23.5, source_id="b\u00fcro").encode().replace(b"\\u00fc", b"\xfc"),  # 7: not UTF-8
        b'{"source_id":"env","state":"ok","timestamp":1700000000}',        # 8: no aid, no --aid
        _fact_line(6, True).encode(),                                      # 9
        b"\x0b \xc2\xa0",                                                   # 10: blank to the Python reader
        _fact_line(7, 24.5).encode() + b"\r",                              # 11
    ]
    run = subprocess.run([sys.executable, "-m", "brindlecrest.tkcore", "send", "--broker", broker.url,
                          "--partitions", "2", "--precision", "2"], input=b"\n".join(lines) + b"\n",
                         capture_output=True, timeout=120)
    err = run.stderr.decode()
    assert run.returncode == 1 and "internal error" not in err, err
    told = {int(x.split(":")[2]): x.split(": ", 2)[2] for x in err.splitlines() if x.startswith("tkcore: <stdin>:")}
    assert sorted(told) == [3, 4, 5, 8, 9], err
    assert told[3].startswith("Expecting value") and "too large" in told[4] and "UTF-8" in told[5]
    assert told[8].startswith("no source aid") and told[9] == "readings[0]: value must be a number, not bool"
    assert "published 4" in err
    out = tmp_path / "facts.jsonl"
    got = _tkcore("receive", "--broker", broker.url, "--partitions", "2", "--precision", "2", "--out", str(out),
                  "--idle-exit", "1")
    assert got.returncode == 0, got.stderr
    facts = {x["aid"]: x["fact"] for x in map(json.loads, out.read_text().splitlines())}
    assert sorted(facts) == [1, 4, 5, 7] and facts[4]["s1_v"] == 22.5 and facts[7]["s1_v"] == 24.5
    assert facts[5]["id"] == "b\ufffdro"


def test_send_prints_its_counters_while_it_runs(broker):
    conn = B.connect(broker.url)
    conn.flushall()
    run = subprocess.Popen([sys.executable, "-m", "brindlecrest.tkcore", "send", "--broker", broker.url,
                            "--partitions", "2", "--stats-interval", "0.2"],
                           stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines: list[str] = []
    reader = threading.Thread(target=lambda: lines.extend(run.stderr), daemon=True)
    reader.start()
    sent = 0
    try:
        # A slow input: the sender is running between the lines. It goes on
        # until a counter line came (a loaded machine starts the sender
        # late), for 30 s and 200 lines at most.
        deadline = time.monotonic() + 30
        while sent < 200 and time.monotonic() < deadline and (
                sent < 6 or not any(x.startswith("send [") for x in list(lines))):
            run.stdin.write(_fact_line(sent % 50, 1.5) + "\n")
            run.stdin.flush()
            sent += 1
            time.sleep(0.15)
        run.stdin.close()
        assert run.wait(30) == 0, "".join(lines)
        reader.join(10)
    finally:
        run.kill()
        run.wait()
    err = "".join(lines)
    on_the_way = [x for x in err.splitlines() if x.startswith("send [")]
    assert on_the_way and all("published " in x for x in on_the_way) and f"send: published {sent}" in err


def test_send_names_a_source_out_of_template_ids(broker):
    """Every new sensor name is a new template of the source; it has 232."""
    B.connect(broker.url).flushall()
    lines = [json.dumps({"aid": 5, "source_id": "env", "state": "ok", "timestamp": 1_700_000_000_000,
                         "readings": [[f"s{i}", "ok", 1.5, "Cel"]]}) for i in range(233)]
    sent = _tkcore("send", "--broker", broker.url, "--partitions", "2", stdin="\n".join(lines) + "\n")
    assert sent.returncode == 1, sent.stderr
    assert "tkcore: <stdin>:233: source 5 has run out of template ids" in sent.stderr
    assert "published 232" in sent.stderr and "not encodable 1" in sent.stderr


def _status(broker):
    run = _tkcore("status", "--broker", broker.url, "--json", timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def _receiver(broker, partitions, out, name):
    return subprocess.Popen([sys.executable, "-m", "brindlecrest.tkcore", "receive", "--broker", broker.url,
                             "--partitions", str(partitions), "--out", str(out), "--name", name,
                             "--stats-interval", "0.2"], stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def _until(what, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        got = what()
        if got:
            return got
        assert time.monotonic() < deadline, "not reached in time"
        time.sleep(0.2)


def test_status_shows_owners_backlog_and_the_fleet_counters(broker, tmp_path):
    conn = B.connect(broker.url)
    conn.flushall()
    nothing = _tkcore("status", "--broker", broker.url)
    assert nothing.returncode == 1 and nothing.stderr.startswith("tkcore: no fleet on ") and not nothing.stdout
    sent = _tkcore("send", "--broker", broker.url, "--partitions", "3",
                   stdin="".join(_fact_line(aid, 1.5) + "\n" for aid in range(1, 13)))
    assert sent.returncode == 0, sent.stderr
    # One entry a partition, of 4 packets each; the one of partition 1 delivered twice.
    conn.xadd(B.stream(1), conn.xrange(B.stream(1), count=1)[0][1])
    st = _status(broker)
    assert st["partitions"] == 3 and [p["backlog"] for p in st["table"]] == [1, 2, 1] and st["backlog"] == 4
    assert all(p["owner"] is None and p["oldest_ms"] >= 0 for p in st["table"])
    assert st["counters"]["send.published"] == 12 and st["receivers"] == [] and st["senders"] == []
    rx = _receiver(broker, 3, tmp_path / "out.jsonl", "rx-a")
    try:
        st = _until(lambda: (lambda s: s if s["backlog"] == 0 and s["counters"].get("receive.applied") == 12
                             and all(p["owner"] for p in s["table"]) else None)(_status(broker)))
        assert {p["owner"] for p in st["table"]} == {"rx-a"} and [r["name"] for r in st["receivers"]] == ["rx-a"]
        assert all(p["token"] > 0 and 0 < p["lease_ms_left"] <= 3000 for p in st["table"])
        assert st["counters"]["receive.duplicates"] == 4 and st["counters"]["receive.refused"] == 0
        text = _tkcore("status", "--broker", broker.url).stdout.splitlines()
        assert text[0].endswith(": 3 partitions, 1 receivers, 0 senders alive"), text
        rows = [line.split() for line in text[2:5]]
        assert [r[:3] for r in rows] == [[str(p["partition"]), "rx-a", str(p["token"])] for p in st["table"]]
        assert any(line.startswith("receive counters so far: applied 12, duplicates dropped 4") for line in text)
    finally:
        rx.terminate()
        rx.wait(30)


def test_status_counts_resync_requests_a_live_sender_has_not_read(broker):
    import signal
    conn = B.connect(broker.url)
    conn.flushall()
    tx = subprocess.Popen([sys.executable, "-m", "brindlecrest.tkcore", "send", "--broker", broker.url,
                           "--partitions", "2", "--stats-interval", "0.2"],
                          stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        tx.stdin.write(_fact_line(1, 1.5) + "\n")
        tx.stdin.flush()
        _until(lambda: conn.exists(B.PARTITIONS))  # the sender is up
        _until(lambda: len(_status(broker)["senders"]) == 1 and _status(broker)["resync"]["waiting"] == 0)
        tx.send_signal(signal.SIGSTOP)  # alive for a few seconds more, reading nothing
        for aid in (1, 2):
            conn.xadd(B.RESYNC, {"a": aid, "t": 24})
        assert _status(broker)["resync"] == {"waiting": 2, "last_minute": 2, "kept": 2}
        tx.send_signal(signal.SIGCONT)
        _until(lambda: _status(broker)["resync"]["waiting"] == 0)
    finally:
        tx.send_signal(signal.SIGCONT)
        tx.kill()
        tx.wait(30)


def test_repartition_only_when_stopped_and_drained_and_sources_keep_their_state(broker, tmp_path):
    conn = B.connect(broker.url)
    conn.flushall()

    def send(rnd, partitions):
        facts = "".join(json.dumps({"aid": aid, "source_id": f.source_id, "state": f.state, "timestamp": f.timestamp,
                                    "readings": [[x.sensor_id, x.state, x.value, x.unit] for x in f.readings]}) + "\n"
                        for aid in range(1, 9) for f in [drill_fact(aid, rnd)])
        assert _tkcore("send", "--broker", broker.url, "--partitions", str(partitions), stdin=facts).returncode == 0

    def receive(partitions, out):
        run = _tkcore("receive", "--broker", broker.url, "--partitions", str(partitions), "--out", str(out),
                      "--idle-exit", "1")
        assert run.returncode == 0, run.stderr
        return [json.loads(x) for x in out.read_text().splitlines()]

    def repartition(n):
        return _tkcore("repartition", "--broker", broker.url, "--partitions", str(n))

    send(0, 2)
    # Source 1's first packet (the first of the partition's one entry), delivered again later.
    again = {"m": split_bundle(conn.xrange(B.stream(1), count=1)[0][1][b"b"])[0][0]}
    waiting = repartition(3)
    assert waiting.returncode == 1 and "entries not yet done in partitions: 0 (1), 1 (1)" in waiting.stderr
    assert len(receive(2, tmp_path / "a.jsonl")) == 8
    rx = _receiver(broker, 2, tmp_path / "b.jsonl", "rx-live")
    try:
        _until(lambda: conn.exists(B.lease(0)) and conn.exists(B.lease(1)))
        live = repartition(3)
        assert live.returncode == 1 and "partitions still leased" in live.stderr and "rx-live" in live.stderr
    finally:
        rx.terminate()
        rx.wait(30)
    assert conn.get(B.PARTITIONS) == b"2"
    done = repartition(3)
    assert done.returncode == 0 and "2 -> 3 partitions, checkpoints of 8 sources moved" in done.stdout, done.stderr
    # Every source's records are where the new count puts it.
    placed = {q: {int(k[1:]) for k in conn.hkeys(B.checkpoint(q)) if k != b"_last"} for q in range(3)}
    assert placed == {q: {a for a in range(1, 9) if a % 3 == q} for q in range(3)}
    old = _tkcore("send", "--broker", broker.url, "--partitions", "2", stdin="")
    assert old.returncode == 2 and "3 partitions" in old.stderr
    # The old packet comes back on source 1's new partition: its new owner knows it from the moved records.
    conn.xadd(B.stream(1), again)
    send(1, 3)
    lines = receive(3, tmp_path / "c.jsonl")
    assert sorted(x["aid"] for x in lines) == list(range(1, 9)) and _exact(lines)
    assert {x["fact"]["t_raw"] for x in lines} == {1_700_000_001_000}
    # A repartition cut short: gateways refuse until it is run again.
    conn.set(B.PARTITIONS, "moving:3:4")
    cut = _tkcore("send", "--broker", broker.url, "--partitions", "3", stdin="")
    assert cut.returncode == 1 and "repartition" in cut.stderr.splitlines()[-1]
    assert "UNFINISHED" in _tkcore("status", "--broker", broker.url).stdout
    assert repartition(5).returncode == 1
    assert repartition(4).returncode == 0 and _status(broker)["partitions"] == 4


@pytest.mark.parametrize("args, code, says", [
    (["send", "--partitions", "0"], 2, "--partitions must be at least 1"),
    (["send", "--partitions", "-2"], 2, "--partitions must be at least 1"),
    (["receive", "--partitions", "0"], 2, "--partitions must be at least 1"),
    (["send", "--partitions", "2", "--precision", "19"], 2, "--precision must be 0..18"),
    (["receive", "--partitions", "2", "--precision", "-1"], 2, "--precision must be 0..18"),
    (["receive", "--partitions", "2", "--lease-ms", "0"], 2, "--lease-ms"),
    (["send", "--partitions", "2", "--broker", "127.0.0.1:{port}"], 2, "--broker 127.0.0.1:"),
    (["receive", "--partitions", "2", "--broker", "127.0.0.1:{port}"], 2, "--broker 127.0.0.1:"),
    (["drill", "--senders", "0"], 2, "--senders must be at least 1"),
    (["drill", "--drop", "1.5"], 2, "--drop must be a fraction"),
    (["send", "--partitions", "2", "--broker", "redis://127.0.0.1:{dead}/0"], 1, "cannot reach the broker"),
    (["receive", "--partitions", "2", "--broker", "redis://127.0.0.1:{dead}/0"], 1, "cannot reach the broker"),
    (["receive", "--partitions", "2", "--out", "{tmp}/missing/facts.jsonl"], 1, "No such file or directory"),
    (["status", "--broker", "redis://127.0.0.1:{dead}/0"], 1, "cannot reach the broker"),
    (["status", "--broker", "127.0.0.1:{port}"], 2, "--broker 127.0.0.1:"),
    (["repartition", "--partitions", "2", "--broker", "redis://127.0.0.1:{dead}/0"], 1, "cannot reach the broker"),
    (["repartition", "--partitions", "0"], 2, "--partitions must be 1..1000000"),
    (["drill", "--stats-interval", "-1"], 2, "--stats-interval must be 0 or more"),
])
def test_operator_faults_end_in_one_line_naming_the_cause(broker, tmp_path, args, code, says):
    import socket
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    fill = {"port": broker.port, "dead": dead, "tmp": tmp_path}
    args = [a.format(**fill) for a in args]
    if args[0] != "drill" and "--broker" not in args:
        args += ["--broker", broker.url]
    if args[0] == "receive":
        args += ["--idle-exit", "0.5"]
    run = _tkcore(*args, stdin="", timeout=60)
    assert run.returncode == code, run.stderr
    message = run.stderr.strip().splitlines()
    assert message[-1].startswith("tkcore: ") and says in message[-1] and "internal error" not in run.stderr
    assert not (tmp_path / "missing").exists()


def _drill(*args, sources=120, rounds=6, progress=None):
    # Bounded twice: the drill's own limit on its traffic, and the test's on the whole run
    # (generous: a loaded shared machine starts Python processes slowly).
    run = _tkcore("drill", "--sources", str(sources), "--rounds", str(rounds), "--partitions", "4",
                  "--timeout", "120", *args, timeout=240)
    last = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else ""
    assert last.startswith(f"drill: sent {sources * rounds}, "), run.stdout + run.stderr
    fields = dict(part.strip().split(" ") for part in last[len("drill: "):].split(",")[:5])
    if progress is not None:
        progress.extend(x for x in run.stderr.splitlines() if x.startswith("drill ["))
    return run.returncode, {k: int(v) for k, v in fields.items()}


def test_drill_under_every_fault_has_no_wrong_fact():
    """Kills, a stalled owner whose successor is killed, a master failover, a
    local folder put back to an older copy, separate folders, and lost,
    doubled, replayed and poisoned messages. Progress shows on the way."""
    progress = []
    rc, got = _drill("--kill", "1", "--stall", "1", "--broker-failover", "1", "--power-loss", "1",
                     "--separate-roots", "--drop", "0.01", "--duplicate", "0.02", "--replay", "0.02",
                     "--poison", "0.01", "--stats-interval", "0.5", rounds=12, progress=progress)
    assert rc == 0 and got["wrong"] == 0
    assert got["exact"] + got["lost"] == 1440 and got["exact"] >= 1200
    # sent S, received R, wrong W, F facts/s: the figures only grow, and end near the result.
    seen = [[int(w) for w in re.findall(r"(?:sent|received|wrong) (\d+)", x)] for x in progress]
    assert len(seen) >= 2 and all(len(x) == 3 for x in seen), progress
    assert all(a <= b for x, y in zip(seen, seen[1:]) for a, b in zip(x, y)), progress
    assert seen[-1][1] > 0 and seen[-1][2] == 0 and seen[-1][1] <= got["exact"]


def test_drill_sees_wrong_facts_when_the_guards_are_off():
    rc, got = _drill("--drop", "0.03", "--replay", "0.05", "--unguarded")
    assert rc == 1 and got["wrong"] > 0


def test_epochs_rise_even_after_the_broker_lost_its_counter(r):
    first = B.new_epoch(r)
    second = B.new_epoch(r)
    assert second > first
    r.flushall()  # a broker restarted without its data, a few milliseconds later
    time.sleep(0.005)
    assert B.new_epoch(r) > second


def test_publishes_refused_in_part_at_the_memory_limit_lose_nothing(tmp_path):
    """At the memory limit, receivers running at the same time free memory
    between the commands of one publish. Before, the broker then took some
    packets of a publish and refused earlier ones; retried, a source's
    packets reached the stream out of order and the receivers refused the
    later ones as gaps or duplicates: facts lost with nothing dropped by the
    sender."""
    import threading
    with B.LocalBroker(extra=["--maxmemory-policy", "noeviction"]) as broker:
        r = B.connect(broker.url)
        B.setup(r, 2)
        out = Lines()
        rx = ReceiverGateway(B.connect(broker.url), 2, Output(r, out), name="a")
        tx = SenderGateway(r, 2, Compressor(4), ctx_id=next(_CTX))
        aids = list(range(1, 201))
        tx.publish([(x, drill_fact(x, 0)) for x in aids])
        rx.tick()
        _drain(rx)
        r.config_set("maxmemory", int(r.info("memory")["used_memory"]) + 400_000)
        stop = threading.Event()

        def receive():
            while not stop.is_set():
                rx.step(10)
        t = threading.Thread(target=receive)
        t.start()
        rounds = 60
        try:
            for rnd in range(1, rounds):
                tx.publish([(x, drill_fact(x, rnd)) for x in aids])
            deadline = time.monotonic() + 60
            while tx.buffered and time.monotonic() < deadline:
                tx.flush()
                time.sleep(0.01)
        finally:
            stop.set()
            t.join()
        _drain(rx)
        got = {(x["aid"], (x["fact"]["t_raw"] - 1_700_000_000_000) // 1000) for x in out.lines}
        lost = len(aids) * rounds - len(got)
        assert tx.dropped == 0 and tx.broker_full and _exact(out.lines)
        info = (tx.buffered, B.backlog(r, 2), r.info("memory")["used_memory"], tx.retries)
        assert lost == 0, f"{lost} facts lost, {rx.counters}, {info}"


def _send_lines(broker, lines, *extra):
    sent = _tkcore("send", "--broker", broker.url, "--partitions", "2", *extra, stdin="\n".join(lines) + "\n")
    assert sent.returncode == 0, sent.stderr


def test_receive_reports_envelopes_refused_for_their_crc(broker, tmp_path):
    """A damaged envelope is refused; the counters receive prints say so,
    as they do for poison."""
    conn = B.connect(broker.url)
    conn.flushall()
    _send_lines(broker, [_fact_line(aid, 21.5) for aid in range(1, 5)], "--entry-per-packet")
    _, fields = conn.xrange(B.stream(0), count=1)[0]
    damaged = bytearray(fields[b"m"])
    damaged[-1] ^= 0x10  # a bit of the packet: only the CRC sees it
    conn.xadd(B.stream(0), {"m": bytes(damaged)})
    got = _tkcore("receive", "--broker", broker.url, "--partitions", "2", "--out", str(tmp_path / "f.jsonl"),
                  "--idle-exit", "1")
    assert got.returncode == 0 and len((tmp_path / "f.jsonl").read_text().splitlines()) == 4
    assert "damaged envelopes refused 1," in got.stderr.splitlines()[-1], got.stderr


def test_receiver_with_another_precision_than_the_fleets_refuses_to_start(broker, tmp_path):
    """Values travel as integers scaled by the senders' precision: a receiver
    given another one would write every value off by a power of ten."""
    conn = B.connect(broker.url)
    conn.flushall()
    _send_lines(broker, [_fact_line(aid, 21.5) for aid in range(1, 5)], "--precision", "4")
    out = tmp_path / "f.jsonl"
    got = _tkcore("receive", "--broker", broker.url, "--partitions", "2", "--precision", "2", "--out", str(out),
                  "--idle-exit", "1")
    values = {json.loads(x)["fact"]["s1_v"] for x in out.read_text().splitlines()} if out.exists() else set()
    assert values <= {21.5}
    assert got.returncode == 2 and "precision" in got.stderr.splitlines()[-1], got.stderr


def test_owner_stalled_between_checkpoint_pages_writes_nothing_wrong(r):
    """An owner stopped between two pages of its checkpoint (a large
    partition reads in several) while its lease runs out and another owner
    works and checkpoints: the rest of its restore reads the newer
    checkpoint. It must not decode with such a mix: its lease moved, so it
    should write nothing at all, and never a wrong fact."""
    r.delete(B.PARTITIONS)
    B.setup(r, 1)
    tx = SenderGateway(r, 1, Compressor(4), ctx_id=next(_CTX))
    aids = list(range(1, 1501))   # two fields a source: several pages of the checkpoint
    out_b, out_a = Lines(), Lines()
    b = ReceiverGateway(r, 1, Output(r, out_b), name="b", lease_ttl_ms=300, checkpoint_interval=0)
    b.tick()
    for rnd in range(2):
        tx.publish([(x, drill_fact(x, rnd)) for x in aids])
        _drain(b)
    b.leave()
    a = ReceiverGateway(r, 1, Output(r, out_a), name="a", lease_ttl_ms=300, checkpoint_interval=0)
    pages = a._pages
    taken = []

    def stalled(p):
        it = pages(p)
        yield next(it)
        time.sleep(0.4)   # "a" is stopped here; its lease runs out
        b2 = ReceiverGateway(r, 1, Output(r, out_b), name="b2", lease_ttl_ms=300, checkpoint_interval=0)
        b2.tick()
        taken.append(len(b2.owned))
        for rnd in range(2, 5):
            tx.publish([(x, drill_fact(x, rnd)) for x in aids])
            _drain(b2)
        for rnd in range(5, 7):
            tx.publish([(x, drill_fact(x, rnd)) for x in aids])
        yield from it

    a._pages = stalled
    a.tick()
    deadline = time.monotonic() + 30
    while a.owned and time.monotonic() < deadline:
        a.step(10)
    assert taken == [1] and _exact(out_b.lines)   # the owners that held the lease decode exactly
    wrong = _wrong(out_a.lines)
    assert not wrong, f"{len(wrong)} wrong of {len(out_a.lines)} lines written by the stalled owner"
    assert out_a.lines == []


def _two_cores_fed_alike(feed, rounds, hidden):
    """Two guarded cores given the same entries; the entry of source
    ``hidden`` in the first round is lost, so the cores know that source by
    its sequence numbers only (a bare chain record and no state record)."""
    a, b = feed.core("a"), feed.core("b")
    for rnd in range(rounds):
        batch = feed.round(rnd)
        if rnd == 0:
            batch = [e for e, aid in zip(batch, feed.aids) if aid != hidden]
        for core in (a, b):
            fx = core.process(batch)
        feed.commit(fx, a, store=False)
    return a, b


def test_checkpoint_written_natively_is_the_one_the_field_list_writes_and_restores_both_ways(r):
    """The checkpoint command the core writes itself leaves on the broker
    byte for byte what the (field, value) list of the other road leaves:
    enough sources that the script stores them in several slices, and one
    source held without templates. A reference-road owner restores that
    checkpoint, goes on and checkpoints through the list; a native owner
    restores that and goes on, exact."""
    hidden = 17
    feed = Feed(None, aids=range(1, 1201))
    a, b = _two_cores_fed_alike(feed, 2, hidden)
    assert b.state(hidden) is not None and b.receiver.export_source(hidden) is None
    leases = B.Leases(r, "t", 30_000)
    ta, tb = leases.acquire(0), leases.acquire(1)
    assert leases.commit(0, ta, a.last, B.Wired(*a.checkpoint_wire()), [], [], None)
    chains, states = b.checkpoint()
    fields = [x for aid, raw in states.items() for x in (b"s%d" % aid, raw)]
    fields += [x for aid, raw in chains.items() for x in (b"c%d" % aid, raw)]
    assert leases.commit(1, tb, b.last, fields, [], [], None)
    native_cp, listed_cp = r.hgetall(B.checkpoint(0)), r.hgetall(B.checkpoint(1))
    assert native_cp == listed_cp
    assert len(native_cp) == 2 * 1200 and b"s%d" % hidden not in native_cp
    assert parse_chain(native_cp[b"c%d" % hidden])[2] == {}
    assert not a.changed and a.checkpoint() == ({}, {})

    ref = PartitionCore(0, 9100, feed.book, reference=True)
    restore_from(ref, [native_cp], lambda: None)
    fx = ref.process(feed.round(2))
    lines = fx.lines
    chains, states = ref.checkpoint()
    fields = [x for aid, raw in states.items() for x in (b"s%d" % aid, raw)]
    fields += [x for aid, raw in chains.items() for x in (b"c%d" % aid, raw)]
    assert leases.commit(0, ta, ref.last, fields, [], [], None)
    back = feed.core("c")
    restore_from(back, [r.hgetall(B.checkpoint(0))], lambda: None)
    fx = back.process(feed.round(3))
    lines += fx.lines
    aids = {json.loads(x)["aid"] for x in lines}
    assert aids >= set(feed.aids) - {hidden} and _lines_exact(lines)
    assert ref.counters.failed == back.counters.failed == 0
    for core in (a, b, ref, back):
        core.close()


class _LeaseTakenBeforeExec:
    """Hands out the client's connections, and moves the lease to another
    owner just before a transaction is sent (after its check), as an owner
    that acquired an expired lease in that moment would."""

    def __init__(self, r, key):
        self.pool, self.r, self.key, self.moved = r.connection_pool, r, key, 0

    def get_connection(self, *args, **kw):
        conn = self.pool.get_connection(*args, **kw)
        send = conn.send_packed_command

        def sending(command, *a, **k):
            if command and command[0].startswith(b"*1\r\n$5\r\nMULTI"):
                other = redis.Redis(connection_pool=self.pool)
                other.set(self.key, "b/2")
                self.moved += 1
            return send(command, *a, **k)
        conn.send_packed_command = sending
        return conn

    def release(self, conn):
        conn.__dict__.pop("send_packed_command", None)
        self.pool.release(conn)


@pytest.mark.parametrize("road", ["records", "script alone", "moved after the check"])
def test_commit_refused_after_the_lease_moved_leaves_the_broker_as_it_was(r, road):
    """Both roads of the fenced step (a transaction when there are
    checkpoint records, the script alone when there are none) refuse once
    the lease holds another owner, also when it moved after the check:
    nothing of the commit reaches the broker (no checkpoint field, no trim,
    no output line, no resync request). A broker that forgot the script
    (restarted) gets it again and takes the commit."""
    feed = Feed(None, aids=range(1, 31))
    core = feed.core("a")
    leases = B.Leases(r, "a", 30_000)
    token = leases.acquire(0)
    for rnd in range(2):
        for eid, body in feed.round(rnd):
            r.xadd(B.stream(0), {"m": body}, id=eid)
    entries = [(eid.decode(), fields[b"m"]) for eid, fields in r.xrange(B.stream(0))]
    fx = core.process(entries[:30])
    assert leases.commit(0, token, fx.last, B.Wired(*core.checkpoint_wire()), fx.lines, [], "tk:out")
    fx = core.process(entries[30:])
    records = B.Wired(*core.checkpoint_wire()) if road != "script alone" else B.Wired(0, b"")
    assert records.count or road == "script alone"

    def broker():
        return (r.hgetall(B.checkpoint(0)), r.xrange(B.stream(0)), r.xrange(B.RESYNC), r.xrange("tk:out"),
                r.get(B.lease(0)))
    if road == "moved after the check":
        racing = _LeaseTakenBeforeExec(r, B.lease(0))
        r.connection_pool = racing
        try:
            before = broker()
            assert not leases.commit(0, token, fx.last, records, fx.lines, [5, 24], "tk:out")
        finally:
            r.connection_pool = racing.pool
        assert racing.moved == 1
        assert broker()[:4] == before[:4] and r.get(B.lease(0)) == b"b/2"
    else:
        r.set(B.lease(0), "b/1")   # another owner took the partition
        before = broker()
        assert not leases.commit(0, token, fx.last, records, fx.lines, [5, 24], "tk:out")
        assert broker() == before

    r.set(B.lease(0), leases.holder(token))
    r.script_flush()
    assert leases.commit(0, token, fx.last, records, fx.lines, [5, 24], "tk:out")
    cp = r.hgetall(B.checkpoint(0))
    assert cp[b"_last"] == fx.last.encode()
    # The records of the second round arrived with it, or none on the script's road.
    assert {parse_chain(cp[b"c%d" % x])[1] for x in feed.aids} == {1 if road == "script alone" else 2}
    assert r.xlen(B.RESYNC) == 1 and r.xlen("tk:out") == 60 and r.xlen(B.stream(0)) == 0
    core.close()


def test_takeover_by_a_sender_that_writes_only_the_senders_record_is_still_found(r):
    """A sender of the release before (still running on some host during an
    upgrade) claims sources by writing tk:senders alone: it takes source 3
    here, publishes it once and ends. The first sender goes on with source
    3: its facts must reach the output, or it must report that they are
    dropped, as it did when it looked at every source at every publish."""
    log = io.StringIO()
    out = Lines()
    rx = ReceiverGateway(r, 4, Output(r, out), name="a", lease_ttl_ms=1000)
    rx.tick()
    first = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    for rnd in range(2):
        first.publish([(x, drill_fact(x, rnd)) for x in (1, 2, 3)])
    _drain(rx)
    # What the earlier release's claim leaves behind: tk:senders names the
    # newer epoch, tk:claims is as it was.
    seen = r.get("tk:claims")
    second = SenderGateway(r, 4, Compressor(4), ctx_id=next(_CTX), log=log)
    second.publish([(3, drill_fact(3, 50))])
    if seen is None:
        r.delete("tk:claims")
    else:
        r.set("tk:claims", seen)
    assert r.hget(B.SENDERS, 3) == str(second.epoch).encode()
    _drain(rx)
    # Nothing tells the first sender to look; it looks again after a while.
    time.sleep(_gateway._LOOK_AGAIN)
    first.publish([(x, drill_fact(x, 2)) for x in (1, 2, 3)])
    clash_seen = first.conflicts
    second.close()
    for rnd in range(3, 8):
        first.publish([(x, drill_fact(x, rnd)) for x in (1, 2, 3)])
        _drain(rx)
    got = {(x["aid"], (x["fact"]["t_raw"] - 1_700_000_000_000) // 1000) for x in out.lines}
    dropped = sorted({(3, rnd) for rnd in range(3, 8)} - got)
    assert _exact(out.lines)
    # The clash is found at the first publish after a look is due, and the
    # end of the second at the next one (a new epoch; the one
    # publish's facts dropped meanwhile are reported).
    ended = "has ended" in log.getvalue()
    assert clash_seen and (ended or not dropped), (
        f"takeover found at the next publish: {bool(clash_seen)}; the first sender's facts {dropped} were "
        f"dropped, its end reported: {ended}")


@pytest.mark.xfail(strict=True, reason="send publishes a fact larger than the 1 MiB a receiver rebuilds by default "
                   "(max_answer_bytes); every receiver refuses it (a counter, no line), the sender says published")
def test_fact_too_large_for_a_receiver_is_named_by_the_sender_or_arrives(broker, tmp_path):
    conn = B.connect(broker.url)
    conn.flushall()
    big = json.loads(_fact_line(14, 21.5))
    big["source_id"] = "x" * 1_200_000
    lines = [_fact_line(13, 1.0), json.dumps(big), _fact_line(15, 2.0)]
    sent = _tkcore("send", "--broker", broker.url, "--partitions", "2", stdin="\n".join(lines) + "\n")
    out = tmp_path / "facts.jsonl"
    got = _tkcore("receive", "--broker", broker.url, "--partitions", "2", "--out", str(out), "--idle-exit", "1")
    assert got.returncode == 0, got.stderr
    aids = sorted(json.loads(x)["aid"] for x in out.read_text().splitlines())
    named = "tkcore: <stdin>:2: " in sent.stderr
    assert aids == [13, 14, 15] or (named and aids == [13, 15]), (aids, sent.stderr[-300:])


def test_commit_whose_lease_runs_out_inside_the_transaction_is_all_or_nothing(r):
    """A lease that is still there when the transaction starts but runs out
    while the broker stores a big checkpoint: the commit must either take
    effect whole (the transaction started under the lease, nobody else can
    have taken it) or leave the broker as it was. Found by searching the
    lease's remaining time between one that runs out before the transaction
    (refused, nothing changed) and one that outlives it (taken whole)."""
    n = 300_000
    records = B.Wired(2 * n, b"".join(B._bulk(b"s%d" % a) + B._bulk(b"x" * 100) for a in range(n)))
    leases = B.Leases(r, "a", 60_000)
    token = leases.acquire(0)

    def attempt(remaining_ms):
        r.delete(B.checkpoint(0), B.stream(0), "tk:out")
        r.xadd(B.stream(0), {"m": b"x"}, id="5-1")
        r.xadd(B.stream(0), {"m": b"x"}, id="6-1")
        r.set(B.lease(0), leases.holder(token), px=remaining_ms)
        took = leases.commit(0, token, "5-1", records, ["line"], [], "tk:out")
        cp_len, last = r.hlen(B.checkpoint(0)), r.hget(B.checkpoint(0), "_last")
        state = (took, cp_len, last, r.xlen(B.stream(0)), r.xlen("tk:out"))
        whole = took and cp_len == n + 1 and last == b"5-1" and state[3:] == (1, 1)
        untouched = not took and cp_len == 0 and state[3:] == (2, 0)
        return whole, untouched, state

    lo, hi = 0, 0
    whole = False
    while not whole and hi < 20_000:   # a remaining time the whole commit fits in
        hi = hi * 2 or 500
        whole, untouched, state = attempt(hi)
        assert whole or untouched, state
    for _ in range(12):
        mid = (lo + hi) // 2
        whole, untouched, state = attempt(mid)
        assert whole or untouched, (mid, state)
        lo, hi = (lo, mid) if whole else (mid, hi)
        if hi - lo < 5:
            break
