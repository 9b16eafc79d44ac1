"""One partition's receiving work, free of any transport.

A :class:`PartitionCore` takes the broker entries of its partition in order
and answers what should happen, as data: the output lines, the id up to which
the entries are done, the requests for full packets and the checkpoint
records of the sources that changed. The gateway carries these effects to the
broker in one fenced step (see ``_broker.commit``); tests drive the class
directly.

The checkpoint of a partition holds per source one chain record (the guard's
epoch and sequence numbers) and one state record (the library's registry
file of that source, byte for byte). The two always describe the same
moment: a template whose state was not saved is dropped from the chain
record, so nothing is ever decoded against a state the record does not hold.
The core's local folder is a cache of its own ownership, filled from the
checkpoint when the core starts; nothing else ever reads it. When the cache
does not take a state change (a full disk, say), the batch stops before the
run of entries that needed it: those entries stay on the broker, and the
owner starts the partition over from the checkpoint (``Effects.unsaved``).
"""
from __future__ import annotations

import dataclasses
import json
import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, Protocol, Sequence

from .. import Receiver, TkcoreError
from ._guard import (APPLY, DIFF, DUPLICATE, FULL, Bundle, DamagedEnvelope, ReceiverChain, SourceState, is_legacy,
                     packet_fields, split_bundle, unwrap)

# A broker entry: its id and its message (None for an entry without one).
Entry = tuple[str, bytes | None]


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


def registry_path(root: Path, aid: int) -> Path:
    """Where the library keeps source ``aid``'s registry file under ``root``."""
    digits = f"{aid:010d}"
    return root / digits[0:2] / digits[2:4] / f"{aid}.json"


def chain_record(st: SourceState) -> bytes:
    return json.dumps([st[0], st[1], {str(t): s for t, s in st[2].items()}], separators=(",", ":")).encode()


def parse_chain(raw: bytes) -> SourceState:
    epoch, seq, tids = json.loads(raw)
    return [int(epoch), int(seq), {int(t): int(s) for t, s in tids.items()}]


@dataclass
class Effects:
    """What one batch of entries asks for; nothing of it has happened yet."""

    lines: list[str] = field(default_factory=list)     # facts to write out, one JSON line each
    last: str = ""                                     # every entry up to this id is done
    resync: list[tuple[int, int]] = field(default_factory=list)   # (aid, tid) needing a full packet
    chains: dict[int, bytes] = field(default_factory=dict)        # aid -> chain record
    states: dict[int, bytes] = field(default_factory=dict)        # aid -> registry file bytes
    # The cache did not take a state change: the entries after ``last`` are
    # not done, and this core's memory is ahead of what it may commit. Its
    # owner commits these effects and starts over from the checkpoint.
    unsaved: bool = False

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
    save_failed: int = 0       # the local cache did not take a state change
    resynced: int = 0


_RUN_LIMIT = 4096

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

    def __init__(self, p: int, ctx_id: int, cache: Path | None, book: EpochBook | None = None,
                 counters: Counters | None = None, *, guard: bool = True, precision: int = 4) -> None:
        self.p = p
        self.guard = guard
        self.cache = cache
        self.book: EpochBook = book if book is not None else OpenBook()
        self.counters = counters if counters is not None else Counters()
        if cache is not None:
            shutil.rmtree(cache, ignore_errors=True)
            cache.mkdir(parents=True, exist_ok=True)
        self.receiver = Receiver(ctx_id, str(cache) if cache is not None else None, precision=precision)
        self.chain = ReceiverChain()
        self.last = "0-0"
        self._asked: dict[tuple[int, int], int] = {}
        self._folders: set[str] = set()
        self._stored: set[int] = set()   # sources whose registry file came from the checkpoint
        self._ahead: dict[int, tuple[int, int]] = {}   # aid -> (epoch, seq) refused as far ahead

    # ---- start ---------------------------------------------------------------------

    def restore(self, last: str, chains: Iterable[tuple[int, bytes]], states: Iterable[tuple[int, bytes]]) -> None:
        """Takes over a checkpoint: chain records, registry files and the id
        of the last entry done. May be called in pieces, states before the
        chains that need them; records that do not parse are left out, and a
        source whose state is missing keeps only its sequence numbers (its
        templates wait for full packets)."""
        if last:
            self.last = last
        if self.cache is not None:
            root = str(self.cache)
            for aid, raw in states:
                digits = f"{aid:010d}"
                folder = f"{root}/{digits[0:2]}/{digits[2:4]}"
                if folder not in self._folders:
                    os.makedirs(folder, exist_ok=True)
                    self._folders.add(folder)
                fd = os.open(f"{folder}/{aid}.json", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    os.write(fd, raw)
                finally:
                    os.close(fd)
                self._stored.add(aid)
        for aid, raw in chains:
            try:
                st = parse_chain(raw)
            except (ValueError, TypeError, AttributeError):
                continue
            if aid not in self._stored:
                st[2] = {}
            self.chain.sources[aid] = st

    def close(self) -> None:
        self.receiver.close()
        if self.cache is not None:
            shutil.rmtree(self.cache, ignore_errors=True)

    # ---- one batch -------------------------------------------------------------------

    def process(self, entries: Sequence[Entry]) -> Effects:
        """The effects of the next entries of the partition, in order. With
        ``unsaved`` set, they cover only the entries up to ``last``, and this
        core must not be given more (see :class:`Effects`)."""
        fx = Effects()
        items: list[_Item] = []
        for index, (eid, entry) in enumerate(entries):
            fx.last = eid
            # An entry of several envelopes: each is taken as an entry of its
            # own with the entry's id; a run redone starts at that entry, and
            # the guards drop what of it was applied before.
            if isinstance(entry, Bundle):
                messages, whole = split_bundle(entry)
                if not whole:
                    self.counters.malformed += 1
            elif entry is None:
                self.counters.malformed += 1
                continue
            else:
                messages = [entry]
            for message in messages:
                try:
                    epoch, seq, tprev, packet = unwrap(message)
                    cmd, aid, tid = packet_fields(packet)
                except DamagedEnvelope:
                    self.counters.damaged += 1
                    continue
                except (ValueError, IndexError):
                    self.counters.malformed += 1
                    continue
                if is_legacy(message):
                    self.counters.unchecked += 1
                if self.guard and not self._possible(epoch, seq):
                    self.counters.poisoned += 1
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
            if not self._apply_run(run, fx):
                # Nothing of this run is in the effects: it is done again,
                # from its first entry, by the core that restores the
                # checkpoint these effects leave.
                first = run[0][0]
                fx.last = entries[first - 1][0] if first > 0 else self.last
                fx.unsaved = True
                break
        self.last = fx.last or self.last
        return fx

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

    def _apply_run(self, run: list[_Item], fx: Effects) -> bool:
        """Adds the effects of a run in which no source occurs twice; False,
        with nothing added and the counters as they were, when the cache did
        not take a state change of the run."""
        chain = self.chain
        counted = dataclasses.replace(self.counters)
        out = Effects()
        todo = []
        touched: list[int] = []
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
                self._ask(aid, tid, out)
                touched.append(aid)
        before = {it[6]: self._stat(it[6]) for it in todo if it[5] in FULL or it[5] in DIFF}
        results = self.receiver.receive_many([it[4] for it in todo]) if todo else []
        for item, res in zip(todo, results):
            _, epoch, seq, _, _, cmd, aid, tid = item
            touched.append(aid)
            if isinstance(res, TkcoreError):
                if res.code == "registry_save_failed":
                    return self._unsaved(counted)
                self.counters.failed += 1
                chain.refused(aid, epoch, seq, tid)
                self._ask(aid, tid, out)
                continue
            chain.applied(aid, epoch, seq, cmd, tid)
            self.counters.applied += 1
            if aid in before and self.cache is not None:
                after = self._stat(aid)
                if after is None or after == before[aid]:
                    return self._unsaved(counted)  # decoded in memory, not stored
                try:
                    out.states[aid] = registry_path(self.cache, aid).read_bytes()
                except OSError:
                    return self._unsaved(counted)
            if cmd in FULL and self._asked.pop((aid, tid), None) is not None:
                self.counters.resynced += 1
            out.lines.append(json.dumps({"aid": aid, "epoch": epoch, "seq": seq, "fact": res},
                                        ensure_ascii=False, separators=(",", ":")) + "\n")
        for aid in touched:
            st = chain.sources[aid]
            out.chains[aid] = chain_record(st if self.cache is not None else [st[0], st[1], {}])
        fx.lines += out.lines
        fx.resync += out.resync
        fx.chains.update(out.chains)
        fx.states.update(out.states)
        return True

    def _unsaved(self, counted: Counters) -> bool:
        for f in dataclasses.fields(Counters):
            setattr(self.counters, f.name, getattr(counted, f.name))
        self.counters.save_failed += 1
        return False

    def _stat(self, aid: int) -> tuple[int, int] | None:
        if self.cache is None:
            return None
        try:
            s = os.stat(registry_path(self.cache, aid))
        except OSError:
            return None
        return s.st_ino, s.st_mtime_ns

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
    registry files are written page by page, the chain records (small) after
    all of them, since a page may hold a source's chain without its state."""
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
