"""Sender and receiver gateways between the package and the broker.

Receiver's crash argument. For one partition the receiver, chunk by chunk
(a chunk never holds two packets of one source):

1. decodes the chunk; the library rewrites each changed source's registry file;
2. writes the facts out and flushes them;
3. appends the chunk's chain entries to the partition's journal;
4. acknowledges the chunk's entries at the broker (after the whole batch).

A kill at any instant leaves each source's registry file at most one packet
ahead of the journal, and that packet is unacknowledged, so it comes again
first. Decoding the latest packet a second time against the state it itself
produced gives the same fact and the same state (a diff carries the new
values, not differences; a full packet carries everything), so the journal and
the registry never disagree in a way that decodes wrongly. Facts of that
packet may be written out twice; the line's (aid, epoch, seq) names it.
"""
from __future__ import annotations

import itertools
import json
import os
import random
import time
from pathlib import Path
from typing import IO, Callable, Iterable, Iterator, Sequence, TypeVar

import redis

from .. import Compressor, Fact, Receiver, Sender, TkcoreError
from . import _broker as B
from ._guard import APPLY, DUPLICATE, FULL, ReceiverChain, SenderChain, packet_fields, unwrap, wrap


# A message read from a partition, ready to apply:
# (entry id, epoch, seq, tprev, packet, command, source aid, template id).
_Item = tuple[bytes, int, int, int, bytes, int, int, int]

_T = TypeVar("_T")


def _runs(items: Sequence[_T], aid_of: Callable[[_T], int]) -> Iterator[list[_T]]:
    """Consecutive runs of items in which no source occurs twice."""
    run: list[_T] = []
    seen: set[int] = set()
    for item in items:
        aid = aid_of(item)
        if aid in seen:
            yield run
            run, seen = [], set()
        run.append(item)
        seen.add(aid)
    if run:
        yield run


class Faults:
    """Network faults a drill injects at the publisher: silent loss, double
    delivery, and late re-delivery of old messages."""

    def __init__(self, drop: float = 0.0, duplicate: float = 0.0, replay: float = 0.0, seed: int | None = None) -> None:
        self.drop, self.duplicate, self.replay = drop, duplicate, replay
        self.rng = random.Random(seed)
        self.pool: list[tuple[int, str, bytes]] = []
        self.batches = 0
        self.dropped = self.duplicated = self.replayed = 0

    def route(self, key: str, message: bytes) -> list[tuple[str, bytes]]:
        out: list[tuple[str, bytes]] = []
        rng = self.rng
        if self.replay and rng.random() < self.replay:
            self.pool.append((self.batches + rng.randint(1, 6), key, message))
        if self.drop and rng.random() < self.drop:
            self.dropped += 1
            return out
        out.append((key, message))
        if self.duplicate and rng.random() < self.duplicate:
            self.duplicated += 1
            out.append((key, message))
        return out

    def due(self) -> list[tuple[str, bytes]]:
        self.batches += 1
        due = [(k, m) for at, k, m in self.pool if at <= self.batches]
        self.pool = [e for e in self.pool if e[0] > self.batches]
        self.replayed += len(due)
        return due


class SenderGateway:
    """Turns facts into packets and publishes each to its source's partition.

    A new epoch at every start: the first packet of every template of every
    source goes out full, so nothing is decoded against a state this sender
    no longer has. Facts of one source must come in order through one sender.
    """

    def __init__(self, r: B.Client, partitions: int, compressor: Compressor, *, ctx_id: int = 1,
                 registry_root: str | None = None, faults: Faults | None = None) -> None:
        self.r = r
        self.partitions = partitions
        self.compressor = compressor
        self.sender = Sender(ctx_id, registry_root)
        self.faults = faults
        self.epoch = B.new_epoch(r)
        self.chain = SenderChain(self.epoch)
        last = r.xrevrange(B.RESYNC, count=1)
        self._resync_id: bytes = last[0][0] if last else b"0-0"
        self.published = self.failed = self.unencodable = self.forced = self.resync_requests = 0

    def poll_resync(self) -> int:
        """Reads receivers' requests for full packets; sources this sender
        never sent are someone else's."""
        try:
            got = self.r.xread({B.RESYNC: self._resync_id}, count=100000)
        except redis.RedisError:
            return 0  # receivers ask again while a template stays broken
        n = 0
        for _, entries in got or []:
            entry_id: bytes
            fields: dict[bytes, bytes]
            for entry_id, fields in entries:
                self._resync_id = entry_id
                try:
                    aid = int(fields[b"a"])
                    tid = int(fields[b"t"]) if fields.get(b"t", b"") != b"" else None
                except (KeyError, ValueError):
                    continue
                if aid in self.chain._seq:
                    self.chain.forget(aid, tid)
                    n += 1
        self.resync_requests += n
        return n

    def publish(self, items: Sequence[tuple[int, Fact]]) -> int:
        """Publishes facts in order; the number that reached the broker."""
        self.poll_resync()
        done = 0
        for run in _runs(items, lambda it: it[0]):
            done += self._publish_run(run)
        return done

    def _publish_run(self, run: list[tuple[int, Fact]]) -> int:
        # A source whose change its registry could not store gives b"" this
        # time: its state is back to its file, and its next fact tries again.
        packets = self.sender.send_batch(self.compressor, run, False)
        redo = [i for i, p in enumerate(packets) if p and self.chain.needs_full(run[i][0], *self._cmd_tid(p))]
        if redo:
            again = self.sender.send_batch(self.compressor, [run[i] for i in redo], True)
            for i, p in zip(redo, again):
                packets[i] = p
            self.forced += len(redo)
        messages: list[tuple[str, bytes]] = []
        aids: list[int] = []
        for (aid, _), packet in zip(run, packets):
            if not packet:
                self.unencodable += 1
                continue
            cmd, tid = self._cmd_tid(packet)
            seq, tprev = self.chain.stamp(aid, cmd, tid)
            key = B.stream(B.partition_of(aid, self.partitions))
            message = wrap(self.epoch, seq, tprev, packet)
            aids.append(aid)
            if self.faults is None:
                messages.append((key, message))
            else:
                messages += self.faults.route(key, message)
        if self.faults is not None:
            messages += self.faults.due()
        try:
            pipe = self.r.pipeline(transaction=False)
            for key, message in messages:
                pipe.xadd(key, {"m": message})
            pipe.execute()
        except redis.RedisError:
            # Some may have landed, some not: the receivers' chains sort that
            # out; what matters is that nothing later is sent against them.
            for aid in aids:
                self.chain.forget(aid)
            self.failed += len(aids)
            return 0
        self.published += len(aids)
        return len(aids)

    @staticmethod
    def _cmd_tid(packet: bytes) -> tuple[int, int]:
        cmd, _, tid = packet_fields(packet)
        return cmd, tid


class Journal:
    """The chain entries of one partition: a snapshot and an append log.

    The log of generation g only ever follows the snapshot of generation g,
    so a kill between writing a new snapshot and removing the old log never
    replays older entries over newer ones. Nothing is flushed to the disk.
    """

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.snapshot = folder / "chain.json"
        self.gen = 0
        self.log_bytes = 0
        self.snapshot_bytes = 0
        self._log: IO[str] | None = None

    def _log_path(self, gen: int) -> Path:
        return self.folder / f"chain.{gen}.log"

    def load(self, chain: ReceiverChain) -> str:
        """Fills the chain; the last stream entry id applied ("0-0" if none)."""
        last = "0-0"
        try:
            doc = json.loads(self.snapshot.read_text())
            self.gen = int(doc["gen"])
            chain.load_entries(doc["sources"])
            last = doc["last"]
            self.snapshot_bytes = self.snapshot.stat().st_size
        except (OSError, ValueError, KeyError, TypeError):
            self.gen = 0
        try:
            with open(self._log_path(self.gen), encoding="utf-8") as f:
                for line in f:
                    try:
                        rec = json.loads(line)
                        chain.load_entries(rec["s"])
                        last = rec["l"]
                    except (ValueError, KeyError, TypeError):
                        break  # a line cut short by a kill: the rest was never acknowledged
        except OSError:
            pass
        return last

    def append(self, chain: ReceiverChain, aids: Iterable[int], last: str) -> None:
        if self._log is None:
            self.folder.mkdir(parents=True, exist_ok=True)
            self._log = open(self._log_path(self.gen), "a", encoding="utf-8")
            self.log_bytes = self._log.tell()
        line = json.dumps({"l": last, "s": chain.entries(aids)}, separators=(",", ":")) + "\n"
        self._log.write(line)
        self._log.flush()
        self.log_bytes += len(line)
        if self.log_bytes > 65536 + 2 * self.snapshot_bytes:
            self.compact(chain, last)

    def compact(self, chain: ReceiverChain, last: str) -> None:
        old = self.gen
        self.gen += 1
        data = json.dumps({"gen": self.gen, "last": last, "sources": chain.entries(chain.sources)},
                          separators=(",", ":"))
        tmp = self.folder / "chain.json.tmp"
        tmp.write_text(data)
        os.replace(tmp, self.snapshot)
        self.snapshot_bytes = len(data)
        if self._log is not None:
            self._log.close()
        self._log = open(self._log_path(self.gen), "a", encoding="utf-8")
        self.log_bytes = 0
        try:
            os.unlink(self._log_path(old))
        except OSError:
            pass

    def close(self) -> None:
        if self._log is not None:
            self._log.close()
            self._log = None


# Context ids for ownerships, process-wide and far above the small ids
# callers pick for their own senders and receivers.
_CONTEXTS = itertools.count(1 << 40)


class _Owned:
    """One partition this receiver owns now: its own fusion context (so no
    state from an earlier ownership is ever used), chain and journal."""

    def __init__(self, p: int, ctx_id: int, registry: Path | None) -> None:
        self.p = p
        self.key = B.stream(p)
        root = registry / f"p{p}" if registry is not None else None
        self.receiver = Receiver(ctx_id, str(root) if root is not None else None)
        self.chain = ReceiverChain()
        self.journal = Journal(root) if root is not None else None
        self.last = self.journal.load(self.chain) if self.journal is not None else "0-0"
        self.pending = True  # read what an earlier owner left unacknowledged first

    def close(self) -> None:
        if self.journal is not None:
            self.journal.close()


class Output:
    """Where decoded facts go: JSON lines to a text stream and/or entries of
    a broker stream. One line per fact: aid, epoch, seq and the fact object."""

    def __init__(self, r: B.Client | None, text: IO[str] | None = None, stream: str | None = None) -> None:
        self.r = r
        self.text = text
        self.stream = stream

    def write(self, lines: list[str]) -> None:
        if not lines:
            return
        if self.text is not None:
            self.text.write("".join(lines))
            self.text.flush()
        if self.stream is not None and self.r is not None:
            pipe = self.r.pipeline(transaction=False)
            for line in lines:
                pipe.xadd(self.stream, {"f": line})
            pipe.execute()


class ReceiverGateway:
    """Owns a fair share of the partitions, decodes their packets in order,
    writes the facts out and acknowledges only what is applied and journaled."""

    def __init__(self, r: B.Client, partitions: int, output: Output, *, name: str,
                 registry: str | None = None, lease_ttl_ms: int = 3000, batch: int = 256,
                 guard: bool = True, linger: float = 0.01) -> None:
        self.r = r
        self.partitions = partitions
        self.output = output
        self.name = name
        self.registry = Path(registry) if registry else None
        self.leases = B.Leases(r, name, lease_ttl_ms)
        self.batch = batch
        self.guard = guard
        self.linger = linger
        self.owned: dict[int, _Owned] = {}
        self._renewed_at = 0.0
        self._asked: dict[tuple[int, int], int] = {}
        self.applied = self.duplicates = self.refused = self.failed = self.malformed = self.resynced = 0
        self.acquired = 0
        self._order = list(range(partitions))
        random.Random(name).shuffle(self._order)

    # ---- ownership -----------------------------------------------------------

    def tick(self) -> None:
        self._renewed_at = time.monotonic()
        live = self.leases.alive_members()
        target = -(-self.partitions // live)
        for p in list(self.owned):
            if not self.leases.renew(p):
                self._drop(p)
        while len(self.owned) > target:
            p = max(self.owned)
            self._drop(p)
            self.leases.release(p)
        for p in self._order:
            if len(self.owned) >= target:
                break
            if p not in self.owned and self.leases.acquire(p):
                self.owned[p] = _Owned(p, next(_CONTEXTS), self.registry)
                self.acquired += 1

    def _drop(self, p: int) -> None:
        self.owned.pop(p).close()

    def leave(self) -> None:
        for p in list(self.owned):
            self._drop(p)
            self.leases.release(p)
        self.leases.leave()

    # ---- reading ---------------------------------------------------------------

    def step(self, block_ms: int = 100) -> int:
        if time.monotonic() - self._renewed_at > self.leases.ttl_ms / 2000:
            self.tick()  # never work on a lease that may have run out
        if not self.owned:
            time.sleep(block_ms / 1000)
            return 0
        streams = {o.key: ("0" if o.pending else ">") for o in self.owned.values()}
        block = None if any(o.pending for o in self.owned.values()) else block_ms
        got = self.r.xreadgroup(B.GROUP, B.CONSUMER, streams, count=self.batch, block=block)
        by_key = {o.key: o for o in self.owned.values()}
        seen: set[str] = set()
        n = 0
        key: bytes | str
        entries: list[B.StreamEntry]
        for key, entries in got or []:
            key = key.decode() if isinstance(key, bytes) else key
            if time.monotonic() - self._renewed_at > self.leases.ttl_ms / 2000:
                self.tick()  # a slow batch: renew before the next partition's work
            o = by_key.get(key)
            if o is None or self.owned.get(o.p) is not o:
                continue  # no longer ours: the entries stay pending for the next owner
            seen.add(key)
            if o.pending and not entries:
                o.pending = False
            n += self._process(o, entries)
        for o in self.owned.values():
            if o.pending and o.key not in seen:
                o.pending = False
        if 0 < n < self.batch // 4 and self.linger:
            # Small batches cost the same round trips and journal line as
            # full ones: let a few milliseconds of packets gather.
            time.sleep(self.linger)
        return n

    def _process(self, o: _Owned, entries: list[B.StreamEntry]) -> int:
        ids = [eid for eid, _ in entries]
        items: list[_Item] = []
        for eid, fields in entries:
            try:
                if fields is None:
                    raise KeyError("m")  # deleted while pending
                epoch, seq, tprev, packet = unwrap(fields[b"m"])
                cmd, aid, tid = packet_fields(packet)
            except (TypeError, KeyError, ValueError, IndexError):
                self.malformed += 1  # a deleted entry or a foreign message: nothing to apply
                continue
            items.append((eid, epoch, seq, tprev, packet, cmd, aid, tid))
        for run in _runs(items, lambda it: it[6]):
            self._apply_run(o, run)
        if ids:
            # Everything older than the last entry is applied and journaled
            # (a killed owner's pending entries come first), so it may go.
            pipe = self.r.pipeline(transaction=False)
            pipe.xack(o.key, B.GROUP, *ids)
            pipe.xtrim(o.key, minid=ids[-1], approximate=True)
            pipe.execute()
        return len(entries)

    def _apply_run(self, o: _Owned, run: list[_Item]) -> None:
        chain = o.chain
        todo: list[_Item] = []
        asks: list[tuple[int, int]] = []
        for item in run:
            _, epoch, seq, tprev, packet, cmd, aid, tid = item
            d = chain.decide(aid, epoch, seq, tprev, cmd, tid) if self.guard else APPLY
            if d == APPLY:
                todo.append(item)
            elif d == DUPLICATE:
                self.duplicates += 1
            else:
                self.refused += 1
                chain.refused(aid, epoch, seq, tid)
                self._ask(aid, tid, asks)
        lines: list[str] = []
        results = o.receiver.receive_many([it[4] for it in todo]) if todo else []
        for item, res in zip(todo, results):
            _, epoch, seq, _, _, cmd, aid, tid = item
            if isinstance(res, TkcoreError):
                self.failed += 1
                chain.refused(aid, epoch, seq, tid)
                self._ask(aid, tid, asks)
                continue
            chain.applied(aid, epoch, seq, cmd, tid)
            self.applied += 1
            if cmd in FULL and self._asked.pop((aid, tid), None) is not None:
                self.resynced += 1
            lines.append(json.dumps({"aid": aid, "epoch": epoch, "seq": seq, "fact": res},
                                    ensure_ascii=False, separators=(",", ":")) + "\n")
        self.output.write(lines)
        if asks:
            pipe = self.r.pipeline(transaction=False)
            for aid, tid in asks:
                pipe.xadd(B.RESYNC, {"a": aid, "t": tid}, maxlen=100000, approximate=True)
            pipe.execute()
        o.last = run[-1][0].decode() if isinstance(run[-1][0], bytes) else run[-1][0]
        if o.journal is not None:
            o.journal.append(chain, [it[6] for it in run], o.last)

    def _ask(self, aid: int, tid: int, asks: list[tuple[int, int]]) -> None:
        # Once per broken template, and again every 16 refusals in case the
        # request itself was lost.
        k = (aid, tid)
        n = self._asked.get(k)
        if n is None or n >= 16:
            asks.append(k)
            self._asked[k] = 0
        else:
            self._asked[k] = n + 1

    def run(self, stop: Callable[[], bool], *, idle_exit: float | None = None) -> None:
        next_tick = 0.0
        idle_since = time.monotonic()
        period = self.leases.ttl_ms / 4000
        try:
            while not stop():
                now = time.monotonic()
                try:
                    if now >= next_tick:
                        self.tick()
                        next_tick = now + period
                    worked = self.step(100)
                except redis.RedisError:
                    # The broker is away: what this receiver holds may be
                    # given to others meanwhile, so start over from the files.
                    for p in list(self.owned):
                        self._drop(p)
                    time.sleep(0.5)
                    try:
                        B.setup(self.r, self.partitions)
                    except redis.RedisError:
                        pass
                    next_tick = 0.0
                    continue
                if worked:
                    idle_since = time.monotonic()
                elif idle_exit is not None and time.monotonic() - idle_since > idle_exit:
                    break
        finally:
            try:
                self.leave()
            except redis.RedisError:
                pass
