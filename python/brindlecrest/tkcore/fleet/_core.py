"""One partition's receiving work, free of any transport.

A :class:`PartitionCore` takes the broker entries of its partition in order
and answers what should happen, as data: the output lines, the id up to which
the entries are done and the requests for full packets. Its templates live in
its receiving context only; :meth:`PartitionCore.checkpoint` gives the
records of the sources that changed since the last call, which the gateway
stores on the broker in one fenced step (see ``_broker.commit``) once a
checkpoint interval, together with the id of the last entry they cover. The
entries after that id stay on the broker: they are the changelog a new owner
replays on top of the checkpoint. Tests drive the class directly.

The checkpoint of a partition holds per source one chain record (the guard's
epoch and sequence numbers) and one state record (the source's templates as
a registry document, the form a registry file of it takes). Both come from
memory at the same moment, between batches, so they always describe the
same state, and nothing is ever decoded against a state the record does not
hold.
"""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Protocol, Sequence

from .. import Receiver, TkcoreError
from .._native import native
from ._guard import APPLY, DUPLICATE, FULL, Bundle, ReceiverChain, SourceState, split_bundle

# A broker entry: its id and its message (a Bundle for an entry holding
# several, None for an entry without any).
Entry = tuple[str, bytes | Bundle | None]


class EpochBook(Protocol):
    """What the broker knows of sender epochs: the highest sequence number a
    sender announced for ``epoch`` before publishing it, or None for an epoch
    no sender was ever given. ``fresh`` asks the broker again instead of
    answering from what is remembered."""

    def high(self, epoch: int, fresh: bool = False) -> int | None: ...


class OpenBook:
    """An epoch book that takes every envelope as possible (no poison check)."""

    def high(self, epoch: int, fresh: bool = False) -> int | None:
        return 0xFFFFFFFF


def chain_record(st: SourceState) -> bytes:
    # The compact JSON that json.dumps gives for these integers, written
    # directly: a running fleet writes one per changed source a checkpoint.
    tids = ",".join([f'"{t:d}":{s:d}' for t, s in st[2].items()])
    return f"[{st[0]:d},{st[1]:d},{{{tids}}}]".encode()


def parse_chain(raw: bytes) -> SourceState:
    epoch, seq, tids = json.loads(raw)
    return [int(epoch), int(seq), {int(t): int(s) for t, s in tids.items()}]


@dataclass
class Effects:
    """What one batch of entries asks for; nothing of it has happened yet."""

    lines: list[str] = field(default_factory=list)     # facts to write out, one JSON line each
    last: str = ""                                     # every entry up to this id is done
    resync: list[tuple[int, int]] = field(default_factory=list)   # (aid, tid) needing a full packet

    def __bool__(self) -> bool:
        return bool(self.last)


@dataclass
class Counters:
    applied: int = 0
    duplicates: int = 0
    older_epoch: int = 0       # of the duplicates: an epoch older than the source's (a second sender?)
    refused: int = 0           # a gap before the packet
    failed: int = 0            # refused by the library
    malformed: int = 0
    damaged: int = 0           # an envelope whose CRC did not match
    unchecked: int = 0         # envelopes of the first layout, which carry no CRC
    poisoned: int = 0          # an epoch never given out, a sequence number never announced or far ahead
    resynced: int = 0


_RUN_LIMIT = 4096
_U64 = 0xFFFFFFFFFFFFFFFF

# What the envelope reader answers for a message it refuses.
_MALFORMED, _DAMAGED = 1, 2

# How far a source's sequence number may jump past the last one seen of it
# before the envelope needs a second one to vouch for it. Packets are lost
# one at a time (a drop, the tail a failover loses); a jump of more is a
# damaged or forged number far more often than a run of losses, and taking
# one would make every later packet of the source up to it a "duplicate".
_AHEAD = 4

# An envelope taken apart: (index of its entry, epoch, seq, tprev, packet, cmd, aid, tid).
_Item = tuple[int, int, int, int, bytes, int, int, int]


class PartitionCore:
    """decide -> decode -> checkpoint -> resync for one partition and one
    ownership of it."""

    def __init__(self, p: int, ctx_id: int, book: EpochBook | None = None, counters: Counters | None = None, *,
                 guard: bool = True, precision: int = 4, reference: bool = False) -> None:
        self.p = p
        self.guard = guard
        # The guards and the decode of a batch run in one native call; the
        # reference road (Python, envelope by envelope) gives the same answers
        # and stays for comparison and for running without guards.
        self.native = guard and not reference
        self._handle: int | None = None
        self._highs: dict[int, int | None] = {}        # epoch -> the book's last answer
        self.book: EpochBook = book if book is not None else OpenBook()
        self.counters = counters if counters is not None else Counters()
        self.receiver = Receiver(ctx_id, None, precision=precision)
        self.chain = ReceiverChain()
        self.last = "0-0"
        self._asked: dict[tuple[int, int], int] = {}
        self._ahead: dict[int, tuple[int, int]] = {}   # aid -> (epoch, seq) refused as far ahead
        self._changed: set[int] = set()                # sources changed since the last checkpoint
        self._stored: set[int] = set()                 # sources whose state came from the checkpoint
        if self.native:
            self._handle = native._guard_new()

    # ---- start ---------------------------------------------------------------------

    def restore(self, last: str, chains: Iterable[tuple[int, bytes]], states: Iterable[tuple[int, bytes]]) -> None:
        """Takes over a checkpoint: chain records, state records and the id
        of the last entry done. May be called in pieces, states before the
        chains that need them; records that do not read are left out, and a
        source whose state is missing keeps only its sequence numbers (its
        templates wait for full packets)."""
        if last:
            self.last = last
        for aid, raw in states:
            try:
                self.receiver.import_source(aid, raw)
            except ValueError:
                continue
            self._stored.add(aid)
        for aid, raw in chains:
            try:
                st = parse_chain(raw)
            except (ValueError, TypeError, AttributeError):
                continue
            if aid not in self._stored:
                st[2] = {}
            if self._handle is None:
                self.chain.sources[aid] = st
            elif all(0 <= x <= _U64 for x in (aid, st[0], st[1], *st[2], *st[2].values())):
                native._guard_load(self._handle, aid, st[0], st[1], list(st[2].items()))

    def close(self) -> None:
        self.receiver.close()
        if self._handle is not None:
            native._guard_free(self._handle)
            self._handle = None

    def state(self, aid: int) -> SourceState | None:
        """The source's chain: [epoch, seq, {tid: seq of its last state change}]."""
        if self._handle is not None:
            got: SourceState | None = native._guard_state(self._handle, aid)
            return got
        return self.chain.sources.get(aid)

    def touch(self) -> None:
        """Marks the context as in use: the library forgets contexts left
        idle for an hour, and a quiet partition must keep its templates."""
        self.receiver.export_source(0)

    # ---- checkpoint ------------------------------------------------------------------

    def checkpoint(self) -> tuple[dict[int, bytes], dict[int, bytes]]:
        """(chain records, state records) of the sources changed since the
        last call, as of now: what a new owner needs, with the entries after
        ``last``, to go on from here."""
        chains: dict[int, bytes] = {}
        states: dict[int, bytes] = {}
        if self._handle is not None:
            aids = sorted(self._changed)
            bare: list[bool] = []
            for aid in aids:
                doc = self.receiver.export_source(aid)
                if doc is not None:
                    states[aid] = doc
                bare.append(doc is None)
            records: list[bytes | None] = native._guard_records(self._handle, aids, bare)
            for aid, rec in zip(aids, records):
                if rec is not None:
                    chains[aid] = rec
                else:
                    states.pop(aid, None)
            self._changed.clear()
            return chains, states
        for aid in sorted(self._changed):
            st = self.state(aid)
            if st is None:
                continue
            doc = self.receiver.export_source(aid)
            if doc is not None:
                states[aid] = doc
            # Without a state record the templates must wait for full packets.
            chains[aid] = chain_record(st if doc is not None else [st[0], st[1], {}])
        self._changed.clear()
        return chains, states

    def checkpoint_wire(self) -> tuple[int, bytes]:
        """What :meth:`checkpoint` gives, as arguments of a broker command in
        its wire form, and how many: per changed source ``s<aid>`` and its
        state record (when there is one), ``c<aid>`` and its chain record.
        Written natively, with no Python object per record; the guarded
        (native) road only."""
        if self._handle is None:
            raise RuntimeError("checkpoint_wire needs the native road")
        got: tuple[int, bytes] = native._guard_wire(self._handle, self.receiver.ctx_id, sorted(self._changed))
        self._changed.clear()
        return got

    @property
    def changed(self) -> bool:
        """Whether some source changed since the last checkpoint."""
        return bool(self._changed)

    # ---- one batch -------------------------------------------------------------------

    def process(self, entries: Sequence[Entry]) -> Effects:
        """The effects of the next entries of the partition, in order."""
        fx = Effects()
        if self._handle is not None:
            bodies = [body for _, body in entries]
            if entries:
                fx.last = entries[-1][0]
            self._process_native(bodies, fx)
            self.last = fx.last or self.last
            return fx
        items: list[_Item] = []
        owners: list[int] = []                 # the entry of each message
        messages: list[bytes | None] = []
        for index, (eid, body) in enumerate(entries):
            fx.last = eid
            if isinstance(body, Bundle):
                several, whole = split_bundle(body)
                if not whole:
                    self.counters.malformed += 1
                messages += several
                owners += [index] * len(several)
            else:
                messages.append(body)
                owners.append(index)
        # Every envelope of the batch taken apart (CRC, packet header) in one call.
        parts: list[Any] = native._unwrap_many(messages) if messages else []
        counters = self.counters
        for index, got in zip(owners, parts):
            if type(got) is int:
                if got == _DAMAGED:
                    counters.damaged += 1
                else:
                    counters.malformed += 1
                continue
            epoch, seq, tprev, packet, cmd, aid, tid, legacy = got
            if legacy:
                counters.unchecked += 1
            if self.guard and not self._possible(epoch, seq):
                counters.poisoned += 1
                continue
            items.append((index, epoch, seq, tprev, packet, cmd, aid, tid))
        runs: list[list[_Item]] = []
        seen: set[int] = set()
        for item in items:
            if not runs or item[6] in seen or len(runs[-1]) >= _RUN_LIMIT:
                runs.append([])
                seen = set()
            runs[-1].append(item)
            seen.add(item[6])
        for run in runs:
            self._apply_run(run, fx)
        self.last = fx.last or self.last
        return fx

    def _process_native(self, bodies: list[bytes | Bundle | None], fx: Effects) -> None:
        r = self.receiver
        args = (self._handle, r.ctx_id, r._root, r.max_answer_bytes, r._divisor, bodies, self._highs)
        got: Any = native._guard_batch(*args, False, Bundle)
        if type(got) is list:
            # Epochs the book was not asked about yet, or sequence numbers
            # above what it said: asked as the reference road asks, then the
            # batch again, nothing of it taken yet.
            for epoch, seq in got:
                high = self.book.high(epoch)
                if high is None or seq > high:
                    high = self.book.high(epoch, fresh=True)
                self._highs[epoch] = None if high is None else min(max(high, 0), _U64)
            got = native._guard_batch(*args, True, Bundle)
        lines, odd, asks, deltas, changed = got
        for index, fact in odd:
            lines[index] += json.dumps(fact, ensure_ascii=False, separators=(",", ":")) + "}\n"
        fx.lines += lines
        fx.resync += asks
        c = self.counters
        (applied, duplicates, older, refused, failed, malformed, damaged, unchecked, poisoned, resynced) = deltas
        c.applied += applied
        c.duplicates += duplicates
        c.older_epoch += older
        c.refused += refused
        c.failed += failed
        c.malformed += malformed
        c.damaged += damaged
        c.unchecked += unchecked
        c.poisoned += poisoned
        c.resynced += resynced
        self._changed.update(changed)

    def _possible(self, epoch: int, seq: int) -> bool:
        """An envelope the broker's record of epochs allows: a given-out
        epoch and a sequence number its sender announced."""
        high = self.book.high(epoch)
        if high is None or seq > high:
            high = self.book.high(epoch, fresh=True)
        return high is not None and 0 < seq <= high

    def _far_ahead(self, aid: int, epoch: int, seq: int) -> bool:
        """Whether ``seq`` jumps further past the source's last sequence
        number than losses explain. Such an envelope is refused until a
        second one beyond it shows that the packets between were lost, so a
        real run of losses costs one fact more and a damaged number none."""
        st = self.chain.sources.get(aid)
        if st is not None and epoch < st[0]:
            return False  # an older epoch: the guards drop it
        base = st[1] if st is not None and epoch == st[0] else 0  # a new epoch starts at 1
        if seq - base <= _AHEAD:
            return False
        held = self._ahead.get(aid)
        if held is not None and held[0] == epoch and base < held[1] < seq:
            del self._ahead[aid]
            return False
        if held is None or held[0] != epoch or held[1] <= base or seq < held[1]:
            self._ahead[aid] = (epoch, seq)
        return True

    def _apply_run(self, run: list[_Item], fx: Effects) -> None:
        """Adds the effects of a run in which no source occurs twice."""
        chain = self.chain
        todo = []
        for item in run:
            _, epoch, seq, tprev, _, cmd, aid, tid = item
            if self.guard and self._far_ahead(aid, epoch, seq):
                self.counters.poisoned += 1
                continue
            d = chain.decide(aid, epoch, seq, tprev, cmd, tid) if self.guard else APPLY
            if d == APPLY:
                todo.append(item)
            elif d == DUPLICATE:
                self.counters.duplicates += 1
                st = chain.sources.get(aid)
                if st is not None and epoch < st[0]:
                    self.counters.older_epoch += 1
            else:
                self.counters.refused += 1
                chain.refused(aid, epoch, seq, tid)
                self._ask(aid, tid, fx)
                self._changed.add(aid)
        results = self.receiver.receive_json([it[4] for it in todo]) if todo else []
        for item, res in zip(todo, results):
            _, epoch, seq, _, _, cmd, aid, tid = item
            self._changed.add(aid)
            if isinstance(res, TkcoreError):
                self.counters.failed += 1
                chain.refused(aid, epoch, seq, tid)
                self._ask(aid, tid, fx)
                continue
            chain.applied(aid, epoch, seq, cmd, tid)
            self.counters.applied += 1
            if cmd in FULL and self._asked.pop((aid, tid), None) is not None:
                self.counters.resynced += 1
            fx.lines.append(f'{{"aid":{aid},"epoch":{epoch},"seq":{seq},"fact":{res}}}\n')

    def _ask(self, aid: int, tid: int, fx: Effects) -> None:
        # Once per broken template, and again every 16 refusals in case the
        # request itself was lost.
        k = (aid, tid)
        n = self._asked.get(k)
        if n is None or n >= 16:
            fx.resync.append(k)
            self._asked[k] = 0
        else:
            self._asked[k] = n + 1


def restore_from(core: PartitionCore, pages: Iterable[dict[bytes, bytes]], keepalive: Callable[[], None]) -> int:
    """Fills a core from checkpoint hash pages ({field: value}, fields
    ``_last``, ``c<aid>`` and ``s<aid>``); the number of sources. The
    states are taken page by page, the chain records (small) after all of
    them, since a page may hold a source's chain without its state."""
    last = ""
    chains: list[tuple[int, bytes]] = []
    for page in pages:
        states: list[tuple[int, bytes]] = []
        for k, v in page.items():
            if k == b"_last":
                last = v.decode()
            elif k[:1] == b"c" and k[1:].isdigit():
                chains.append((int(k[1:]), v))
            elif k[:1] == b"s" and k[1:].isdigit():
                states.append((int(k[1:]), v))
        core.restore("", [], states)
        keepalive()
    core.restore(last, chains, [])
    return len(chains)
