"""Sender and receiver gateways between the package and the broker.

The receiver is a thin adapter: the partition's work is ``_core``'s, and
this module carries its effects to the broker. For one partition:

1. per batch, the core decides and decodes (nothing shared changes yet) and
   the facts are written to the local output and flushed;
2. once a checkpoint interval (at once when a template waits for a full
   packet, and when the partition is given up), one fenced step stores the
   state and chain records of the sources changed since the last one and the
   id of the last entry done, trims the stream below it, adds the output
   stream lines and resync requests of the batches since, all only if the
   lease still holds this owner's token (``Leases.commit``).

A kill before step 2 leaves the checkpoint and the stream as they were: the
next owner decodes the same entries again from the same state, so facts may
be written out twice, never differently; the line's (aid, epoch, seq) names
a fact. An owner whose step 2 is refused lost the partition meanwhile: it
throws away its core and whatever it held.
"""
from __future__ import annotations

import itertools
import random
import time
from collections import deque
from typing import IO, Any, Callable, Iterator, Sequence, TypeVar, cast

import redis

from .. import Compressor, Fact, FactError, Sender
from .._json_facts import aid_and_fact
from .._native import native
from . import _broker as B
from ._core import Counters, PartitionCore, restore_from
from ._guard import BUNDLE_MOST, SenderChain, entry_message, unwrap, wrap

_T = TypeVar("_T")


class _StreamKeys(dict[int, str]):
    """Partition -> stream key, made once each, and only for partitions in use."""

    def __missing__(self, p: int) -> str:
        key = self[p] = B.stream(p)
        return key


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

    def __init__(self, drop: float = 0.0, duplicate: float = 0.0, replay: float = 0.0, seed: int | None = None,
                 poison: float = 0.0) -> None:
        self.drop, self.duplicate, self.replay, self.poison = drop, duplicate, replay, poison
        self.rng = random.Random(seed)
        self.pool: list[tuple[int, str, bytes]] = []
        self.batches = 0
        self.dropped = self.duplicated = self.replayed = self.poisoned = 0

    def route(self, key: str, message: bytes) -> list[tuple[str, bytes]]:
        out: list[tuple[str, bytes]] = []
        rng = self.rng
        if self.replay and rng.random() < self.replay:
            self.pool.append((self.batches + rng.randint(1, 6), key, message))
        if self.drop and rng.random() < self.drop:
            self.dropped += 1
            return out
        if self.poison and rng.random() < self.poison:
            self.poisoned += 1
            epoch, seq, tprev, packet = unwrap(message)
            bit = rng.choice([*range(41, 64), *range(20, 32)])  # the top of the epoch, the top of seq
            if rng.random() < 0.5:
                # One flipped bit high in the epoch or the sequence number,
                # sealed again: a sender's own wrong number, which only the
                # guards can refuse.
                if bit >= 41:
                    epoch ^= 1 << bit
                else:
                    seq ^= 1 << bit
                message = wrap(epoch, seq, tprev, packet)
            else:
                # The same bit flipped on the way: the envelope's CRC refuses it.
                at = 1 + (63 - bit) // 8 if bit >= 41 else 9 + (31 - bit) // 8
                damaged = bytearray(message)
                damaged[at] ^= 1 << (bit % 8)
                message = bytes(damaged)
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


# tk:senders holds per source the newest epoch that published it. Answers
# {clash, gone, generation, all}: (aid, epoch) pairs of sources another
# running sender publishes too, and of sources a newer sender published and
# has ended since (receivers drop this sender's packets of those as an older
# epoch's).
#
# A source already found this sender's needs no look while tk:senders has
# not changed since: every write to it gives tk:claims a new value (the
# writer's epoch and a count of its own, never given twice), and a sender
# whose last-seen value differs looks at every source again. So only the
# sources of ARGV[3] (new to this sender, or last found someone else's) are
# looked up while nothing changes, and any change, a broker that lost its
# data included, makes every sender look at all of its sources again.
# Senders of releases before tk:claims write tk:senders alone: a sender
# forgets what it found its own every _LOOK_AGAIN seconds, so such a
# sender's takeover, and its end, are still found within about that time.
# KEYS: tk:senders, this sender's alive key, tk:claims. ARGV: epoch, alive
# ms, the sources to look up, the generation last seen, the one to give at a
# change, every source of the publish (sources: decimal aids and spaces).
_CLAIM = """#!lua flags=allow-oom
local me = ARGV[1]
local mine = tonumber(me)
redis.call('SET', KEYS[2], '1', 'PX', ARGV[2])
local gen = redis.call('GET', KEYS[3])
local all = gen ~= ARGV[4]
local look = {}
for aid in string.gmatch(all and ARGV[6] or ARGV[3], '%d+') do look[#look + 1] = aid end
local clash, gone, take, live = {}, {}, {}, {}
local changed = false
-- In slices: a command's arguments come off Lua's stack.
for at = 1, #look, 1000 do
  local part = {unpack(look, at, math.min(at + 999, #look))}
  local curs = redis.call('HMGET', KEYS[1], unpack(part))
  for i, aid in ipairs(part) do
    local cur = curs[i]
    if cur ~= me then
      if cur and live[cur] == nil then live[cur] = redis.call('EXISTS', 'tk:alive:' .. cur) == 1 end
      if cur and live[cur] then
        clash[#clash + 1] = aid
        clash[#clash + 1] = cur
      end
      if not cur or tonumber(cur) < mine then
        take[#take + 1] = aid
        take[#take + 1] = me
      elseif not live[cur] then
        gone[#gone + 1] = aid
        gone[#gone + 1] = cur
      end
    end
  end
  if #take > 0 then
    redis.call('HSET', KEYS[1], unpack(take))
    take = {}
    changed = true
  end
end
if changed or not gen then
  gen = ARGV[5]
  redis.call('SET', KEYS[3], gen)
end
return {clash, gone, gen, all and 1 or 0}"""
_CLAIMS = "tk:claims"
_LOOK_AGAIN = 1.0   # seconds a source found this sender's goes without a look

_ALIVE_MS = 5000
_MULTI = b"*1\r\n$5\r\nMULTI\r\n"
_EXEC = b"*1\r\n$4\r\nEXEC\r\n"
_SHOW_READ_EVERY = 0.2   # seconds between writes of the done-since-checkpoint figures
_CHUNK = 1000   # packets per publish to the broker, at most

_R = TypeVar("_R")


def _command(*args: bytes | str | int) -> bytes:
    """A command in the broker's wire form."""
    parts = [b"*%d\r\n" % len(args)]
    for a in args:
        v = a if isinstance(a, bytes) else str(a).encode()
        parts.append(b"$%d\r\n%s\r\n" % (len(v), v))
    return b"".join(parts)


def _retrying(call: Callable[[], _R], seconds: float) -> _R:
    """call(), tried again while the broker cannot be reached, for
    ``seconds`` at most."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return call()
        except (redis.ConnectionError, redis.TimeoutError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class SenderGateway:
    """Turns facts into packets and publishes each to its source's partition.

    A new epoch at every start: the first packet of every template of every
    source goes out full, so nothing is decoded against a state this sender
    no longer has. Facts of one source must come in order through one sender;
    receivers keep only the newest epoch's packets of a source. So a second
    running sender of the same sources is reported by both (``conflicts``
    and a line on ``log`` naming the sources): the older one's facts of them
    are dropped while the newer one runs. Once a newer sender of this one's
    sources has ended, this one takes a new epoch, and receivers take its
    facts again (from full packets); what it published in between is lost,
    and said so.

    Packets wait in a bounded buffer until the broker took them, in order;
    when the broker is away or full they stay there and go out on a later
    call. Only packets beyond ``buffer_limit`` are dropped (counted in
    ``dropped``; their sources' next packets go out full).
    """

    def __init__(self, r: B.Client, partitions: int, compressor: Compressor, *, ctx_id: int = 1,
                 registry_root: str | None = None, faults: Faults | None = None, buffer_limit: int = 100_000,
                 max_backlog: int = 0, backlog_wait: float = 60.0, log: IO[str] | None = None,
                 start_timeout: float = 30.0, bundled: bool = True) -> None:
        self.r = r
        self.partitions = partitions
        self._keys = _StreamKeys()
        # Several envelopes per stream entry; False publishes one per entry
        # (field "m"), as receivers before bundles read them.
        self.bundled = bundled
        self.entries = 0   # stream entries published; ``published`` counts packets
        self.compressor = compressor
        self.sender = Sender(ctx_id, registry_root)
        self.faults = faults
        self.buffer_limit = buffer_limit
        self.max_backlog = max_backlog
        self.backlog_wait = backlog_wait
        self.log = log
        # A broker failing over at this moment is back within seconds.
        self.epoch = _retrying(lambda: B.new_epoch(r), start_timeout)
        self.chain = SenderChain(self.epoch)
        self._highs: dict[int, int] = {}   # earlier epochs of this sender whose packets may still be buffered
        # Sources found this sender's at the claims' generation _claims_seen.
        self._claimed: dict[int, None] = {}
        self._claimed_since = time.monotonic()
        self._refused_said = ""   # the last refusal inside a publish, said once
        self._claims_seen = b""
        self._flushes = 0
        last = _retrying(lambda: r.xrevrange(B.RESYNC, count=1), start_timeout)
        self._resync_id: bytes = last[0][0] if last else b"0-0"
        self._buffer: deque[tuple[str, bytes, int]] = deque()
        self._high = 0
        self._alive_at = 0.0
        self._backlog_at = 0.0
        # The largest backlog last counted, and what this sender had published then.
        self._backlog_seen = 0.0
        self._published_seen = 0
        self.conflict_aids: dict[int, int] = {}
        self.published = self.dropped = self.unencodable = self.forced = self.resync_requests = 0
        self.rejected = 0  # of the unencodable: facts the library refused outright
        self.retries = self.conflicts = 0
        self.broker_full = 0   # times the broker began refusing publishes at its memory limit
        self._full_since = 0.0
        self._full_checked = 0.0
        self._outgrew_said = False
        self._chunk = _CHUNK

    @property
    def buffered(self) -> int:
        return len(self._buffer)

    # Kept for callers counting failures: what was lost for good.
    @property
    def failed(self) -> int:
        return self.dropped

    def poll_resync(self) -> int:
        """Reads receivers' requests for full packets; sources this sender
        never sent are someone else's."""
        try:
            if time.monotonic() - self._alive_at > _ALIVE_MS / 3000:
                self.r.set(B.alive(self.epoch), "1", px=_ALIVE_MS)
                self._alive_at = time.monotonic()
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

    def publish(self, items: Sequence[tuple[int, Fact | bytes]],
                reject: Callable[[int, str], None] | None = None) -> int:
        """Publishes facts in order; the number of facts whose packets are
        now at the broker or waiting in the buffer. A fact is a Fact or its
        binary form (Fact.to_bytes). A fact that cannot travel (a value
        beyond the precision, say) is left out and given to ``reject`` with
        its index in ``items``; the others go on."""
        self.poll_resync()
        self._wait_backlog()
        done = 0
        numbered = list(enumerate(items))
        # Most batches name every source once: one run, without a look at each item.
        one_run = len({aid for aid, _ in items}) == len(numbered)
        for run in [numbered] if one_run else _runs(numbered, lambda it: it[1][0]):
            done += self._stamp_run(run, reject)
        self.flush()
        return done

    def publish_lines(self, lines: list[bytes], default_aid: int | None,
                      reject: Callable[[int, str], None] | None = None,
                      slow: Callable[[int], tuple[int, Fact] | None] | None = None) -> int:
        """Publishes facts written as JSON lines (the input of ``tkcore
        send``), as publish() does; ``default_aid`` is the source of lines
        without an "aid". Lines are read natively; one that reader does not
        take exactly as the Python reader would (bad JSON, a wrong type, a
        duplicate field, an unusual number) is read by ``slow(index)``
        (default: aid_and_fact of the line), whose ValueError is given to
        ``reject`` with the line's index, and whose None skips the line."""
        got: list[tuple[int, Fact | bytes] | None] = native._read_facts(lines, default_aid)
        if None not in got:
            return self.publish(cast("list[tuple[int, Fact | bytes]]", got), reject)
        items: list[tuple[int, Fact | bytes]] = []
        where: list[int] = []
        for i, item in enumerate(got):
            if item is None:
                try:
                    item = slow(i) if slow is not None else aid_and_fact(lines[i].decode("utf-8", "replace"),
                                                                        default_aid)
                except RecursionError:
                    if reject is not None:
                        reject(i, "nested too deeply")
                    continue
                except ValueError as e:
                    if reject is not None:
                        reject(i, str(e))
                    continue
                if item is None:
                    continue
            items.append(item)
            where.append(i)
        if reject is None:
            return self.publish(items)
        told = reject
        return self.publish(items, lambda k, message: told(where[k], message))

    def _encode(self, run: list[tuple[int, tuple[int, Fact | bytes]]], force: bool,
                reject: Callable[[int, str], None] | None) -> list[bytes]:
        """The packets of a run; b"" for a fact that gave none. The library
        checks a whole batch before sending any of it, so a batch with one
        bad fact is sent again fact by fact, and only that one is lost."""
        try:
            sent = self.sender.send_batch(self.compressor, [it for _, it in run], force)
        except (TypeError, ValueError):
            pass
        else:
            for i, e in sent.errors.items():
                if isinstance(e, FactError) and reject is not None:
                    reject(run[i][0], str(e))  # a fact that cannot travel at all: say why
            return list(sent)
        packets = []
        for index, (aid, fact) in run:
            try:
                packets.append(self.sender.send(self.compressor, aid,
                                                Fact.from_bytes(fact) if isinstance(fact, bytes) else fact, force))
            except (TypeError, ValueError) as e:
                packets.append(b"")
                self.rejected += 1
                if reject is not None:
                    reject(index, str(e))
        return packets

    def _stamp_run(self, run: list[tuple[int, tuple[int, Fact | bytes]]],
                   reject: Callable[[int, str], None] | None = None) -> int:
        # A source whose change its registry could not store gives b"" this
        # time: its state is back to its file, and its next fact tries again.
        chain = self.chain
        packets = self._encode(run, False, reject)
        run_aids = [aid for _, (aid, _) in run]
        # Diffs and heartbeats of a template with no state change in this
        # epoch go out full instead (chain.needs_full, for a whole batch).
        redo: list[int] = native._needs_full(chain._tids, run_aids, packets)
        if redo:
            again = self._encode([run[i] for i in redo], True, reject)
            for i, p in zip(redo, again):
                packets[i] = p
            self.forced += len(redo)
        buffer, keys, parts, faults = self._buffer, self._keys, self.partitions, self.faults
        aids: list[int]
        todo: list[bytes]
        if faults is None and len(buffer) + len(packets) < self.buffer_limit and all(packets):
            aids, todo = run_aids, packets
        else:
            aids, todo = [], []
            for (_, (aid, _)), packet in zip(run, packets):
                if not packet:
                    self.unencodable += 1
                elif faults is not None or len(buffer) + len(todo) < self.buffer_limit:
                    aids.append(aid)
                    todo.append(packet)
                else:
                    # Nothing later may be sent against what is lost here.
                    self.dropped += 1
                    chain.forget(aid)
        n = 0
        if faults is None:
            messages = chain.stamp_wrap(aids, todo)
            buffer.extend(zip([keys[aid % parts] for aid in aids], messages, aids))
            n = len(messages)
        else:
            # Faults may double a message: the buffer's room is counted as
            # it fills, a packet at a time.
            for aid, packet in zip(aids, todo):
                if len(buffer) >= self.buffer_limit:
                    self.dropped += 1
                    chain.forget(aid)
                    continue
                message = chain.stamp_wrap([aid], [packet])[0]
                buffer.extend((k, m, aid) for k, m in faults.route(keys[aid % parts], message))
                n += 1
        if n:
            # The highest sequence number this epoch has given, announced before the packets.
            seqs = chain._seq
            self._high = max(self._high, max(seqs[aid] for aid in aids if aid in seqs) if faults else
                             max(map(seqs.__getitem__, aids)))   # stamp_wrap recorded every one
        if self.faults is not None:
            self._buffer.extend((k, m, -1) for k, m in self.faults.due())
        return n

    def flush(self) -> bool:
        """Publishes what waits, oldest first; False when some is left (the
        broker is away or full)."""
        while self._buffer:
            chunk = list(itertools.islice(self._buffer, 0, self._chunk))
            keys, messages, aids = (list(x) for x in zip(*chunk))
            if time.monotonic() - self._claimed_since >= _LOOK_AGAIN:
                self._claimed.clear()
                self._claimed_since = time.monotonic()
            commands, entries, new_text, every_text, new, every = native._pack_entries(
                keys, messages, aids, self._claimed, BUNDLE_MOST if self.bundled else 0)
            self._flushes += 1
            # All or nothing (MULTI/EXEC): at the memory limit, receivers free
            # memory between the commands of a plain pipeline, so the broker
            # would take some packets of the chunk and refuse earlier ones;
            # sent again, a source's packets would reach the stream out of
            # order and be refused as gaps or duplicates. A transaction's
            # queued commands take memory until EXEC, so at the limit a
            # smaller one may fit where a large one never does: the chunk
            # shrinks on each refusal and grows back. (A command refused
            # while the transaction runs rolls nothing back: see
            # _refused_inside.)
            # The announcements go first: a receiver that reads one of these
            # packets finds its sequence number announced.
            head = [_command(b"HSET", B.EPOCHS, epoch, high)
                    for epoch, high in [*self._highs.items(), (self.epoch, self._high)]]
            # EVAL, not EVALSHA: a broker after a failover may not know the
            # script, and a refusal inside the transaction would not stop the packets.
            head.append(_command(b"EVAL", _CLAIM, 3, B.SENDERS, B.alive(self.epoch), _CLAIMS, self.epoch, _ALIVE_MS,
                                 new_text, self._claims_seen, f"{self.epoch}:{self._flushes}", every_text))
            try:
                res = self._transaction(head, commands, len(head) + entries)
            except redis.RedisError as e:
                self.retries += 1
                if "OOM" in str(e):
                    self._chunk = max(1, self._chunk // 4)
                    self._full()
                return False
            self._chunk = min(_CHUNK, self._chunk * 2)
            if self._full_since:
                self._note(f"the broker takes publishes again after {time.monotonic() - self._full_since:.1f} s")
                self._full_since = 0.0
                self._outgrew_said = False
            self._alive_at = time.monotonic()
            kept = self._refused_inside(res, head, chunk, entries)
            if len(chunk) == len(self._buffer):
                self._buffer.clear()
            else:
                for _ in chunk:
                    self._buffer.popleft()
            self._buffer.extendleft(reversed(kept))
            self.published += len(chunk) - len(kept)
            self.entries += entries - sum(isinstance(a, redis.ResponseError) for a in res[len(head):])
            if isinstance(res[len(head) - 1], redis.ResponseError):
                if kept:
                    return False
                continue
            clash, gone, seen, looked_at_all = res[len(head) - 1]
            if looked_at_all:
                self._claimed.clear()
            found = every if looked_at_all else new
            if clash or gone:
                # Sources someone else holds are looked at again next time.
                others = {int(a) for a in [*clash[0::2], *gone[0::2]]}
                found = [a for a in found if a not in others]
            self._claimed.update(dict.fromkeys(found))
            self._claims_seen = seen
            self._conflicts(clash)
            if gone:
                self._overtaken(gone, chunk)
            if kept:
                return False
        return True

    def _refused_inside(self, res: list[Any], head: list[bytes], chunk: list[tuple[str, bytes, int]],
                        entries: int) -> list[tuple[str, bytes, int]]:
        """The packets of a transaction's stream entries the broker refused
        while running it (a partition's key of another type: the transaction
        is not rolled back, the other entries are in). They stay at the head
        of the buffer, every later one of their partition behind them, so a
        retry adds them alone and in order; the rest is published."""
        bad = [i for i, a in enumerate(res) if isinstance(a, redis.ResponseError)]
        if not bad:
            return []
        said = "; ".join(sorted({str(res[i]) for i in bad}))
        if said != self._refused_said:
            self._refused_said = said
            self._note(f"the broker refused part of a publish: {said}")
        # The entries' order: keys by first appearance, a key's packets in
        # entries of BUNDLE_MOST (one each unbundled).
        most = BUNDLE_MOST if self.bundled else 1
        by_key: dict[str, list[int]] = {}
        for at, (key, _, _) in enumerate(chunk):
            by_key.setdefault(key, []).append(at)
        owner: list[tuple[str, int]] = []   # per entry: its key and its first packet's place among the key's
        for key, ats in by_key.items():
            owner += [(key, j) for j in range(0, len(ats), most)]
        if len(owner) != entries:
            raise AssertionError(f"{entries} entries published, {len(owner)} counted")
        refused: dict[str, int] = {}
        for i in bad:
            if i >= len(head):
                key, j = owner[i - len(head)]
                refused[key] = min(j, refused.get(key, j))
        keep = sorted(at for key, j in refused.items() for at in by_key[key][j:])
        return [chunk[at] for at in keep]

    def _transaction(self, head: list[bytes], body: bytes, queued: int) -> list[Any]:
        """MULTI, the commands (``queued`` of them, already in the broker's
        wire form), EXEC: the EXEC's answers. A command the broker refused
        in the queue raises as its error (nothing ran), after every answer
        was read, so the connection stays in step; one it refused while
        running the transaction is its answer, an error object, the others
        having run."""
        pool = cast(Any, self.r).connection_pool   # redis-py's, plain or Sentinel's
        conn = pool.get_connection("MULTI")
        try:
            conn.send_packed_command([_MULTI, *head, body, _EXEC], check_health=False)
            refused: redis.RedisError | None = None
            for _ in range(queued + 1):   # +OK of MULTI, +QUEUED of each command
                try:
                    conn.read_response()
                except redis.ResponseError as e:
                    refused = refused or e
            try:
                res = conn.read_response()
            except redis.ResponseError as e:
                raise refused or e from None
            if refused is not None:
                raise refused
            if not isinstance(res, list):
                raise redis.ResponseError(f"EXEC answered {res!r}")
            return res
        except redis.ResponseError:
            raise
        except BaseException:
            # A connection left in the middle of a reply is of no further use.
            conn.disconnect()
            raise
        finally:
            pool.release(conn)

    def drain(self, timeout: float) -> bool:
        """Retries the buffer until it is empty or ``timeout`` seconds passed."""
        deadline = time.monotonic() + timeout
        while not self.flush():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def close(self) -> None:
        """Gives the sources free at once for another sender, and the
        fusion context back."""
        try:
            self.r.delete(B.alive(self.epoch))
        except redis.RedisError:
            pass
        self.sender.close()

    def _conflicts(self, clash: Any) -> None:
        if not clash:
            return
        new: dict[int, int] = {}
        for aid_b, other_b in zip(clash[0::2], clash[1::2]):
            aid, other = int(aid_b), int(other_b)
            if aid not in self.conflict_aids:
                new[aid] = other
        self.conflicts += len(new)
        self.conflict_aids.update(new)
        if new and self.log is not None:
            by_epoch: dict[int, list[int]] = {}
            for aid, other in new.items():
                by_epoch.setdefault(other, []).append(aid)
            for other, aids in by_epoch.items():
                shown = ", ".join(str(a) for a in aids[:20]) + (f" and {len(aids) - 20} more" if len(aids) > 20 else "")
                whose = ("this sender's (epoch " if other < self.epoch else "the other sender's (epoch ") + \
                    f"{max(other, self.epoch)})"
                self.log.write(f"tkcore send: ANOTHER SENDER (epoch {other}) publishes the same sources: aid {shown}; "
                               f"receivers keep only the newer sender's facts of a source, {whose}\n")
            self.log.flush()

    def _note(self, text: str) -> None:
        if self.log is not None:
            self.log.write(f"tkcore send: {text}\n")
            self.log.flush()

    def _full(self) -> None:
        """The broker refused a publish at its memory limit: said once when
        it begins, and once more if it stays full with its streams drained.
        Then nothing frees memory: the state receivers keep there (about a
        kilobyte a source) outgrew maxmemory, and only more memory helps;
        the packets wait here meanwhile and go out once it is raised."""
        now = time.monotonic()
        first = not self._full_since
        if first:
            self._full_since = now
            self.broker_full += 1
        elif self._outgrew_said or now - self._full_checked < 1.0:
            return
        self._full_checked = now
        try:
            mem = self.r.info("memory")
            waiting = B.backlog(self.r, self.partitions, unread=False)[1]
        except redis.RedisError:
            return
        numbers = f"used {mem.get('used_memory')} of maxmemory {mem.get('maxmemory')} bytes"
        if waiting == 0:
            self._outgrew_said = True
            self._note(f"BROKER FULL with its streams empty ({numbers}): the receivers' checkpoints outgrew "
                       f"maxmemory; raise it. {len(self._buffer)} packets wait here (at most {self.buffer_limit})")
        elif first:
            self._note(f"BROKER FULL: it refuses publishes at its memory limit ({numbers}, {waiting} entries "
                       f"waiting in its streams); {len(self._buffer)} packets wait here until receivers free it")

    def _overtaken(self, gone: Any, chunk: list[tuple[str, bytes, int]]) -> None:
        """A newer sender published some of this one's sources and has
        ended: receivers drop this sender's packets of them as an older
        epoch's. A new epoch makes them take this sender's facts again; its
        first packet of every template is full."""
        pairs = {int(a): int(e) for a, e in zip(gone[0::2], gone[1::2])}
        lost = sum(1 for _, _, aid in chunk if aid in pairs)
        new = {aid: other for aid, other in pairs.items() if aid not in self.conflict_aids}
        self.conflicts += len(new)
        self.conflict_aids.update(new)
        old = self.epoch
        try:
            epoch = B.new_epoch(self.r)
        except redis.RedisError:
            epoch = 0  # the next flush finds the same sources and tries again
        if epoch:
            self._highs[old] = self._high
            while len(self._highs) > 4:  # the oldest left nothing in the buffer long ago
                del self._highs[min(self._highs)]
            self.epoch, self._high = epoch, 0
            self.chain = SenderChain(epoch)
            self._claimed.clear()   # found this sender's under the old epoch
            try:
                self.r.delete(B.alive(old))
                self.r.set(B.alive(epoch), "1", px=_ALIVE_MS)
            except redis.RedisError:
                pass
        if self.log is not None:
            aids = sorted(pairs)
            shown = ", ".join(str(a) for a in aids[:20]) + (f" and {len(aids) - 20} more" if len(aids) > 20 else "")
            others = ", ".join(str(e) for e in sorted(set(pairs.values())))
            then = f"this sender goes on under the new epoch {epoch}" if epoch else "a new epoch is tried again"
            self.log.write(f"tkcore send: ANOTHER SENDER (epoch {others}) published the same sources and has ended: "
                           f"aid {shown}; receivers dropped this sender's facts of them since ({lost} in the last "
                           f"publish); {then}\n")
            self.log.flush()

    def _wait_backlog(self) -> None:
        """Slows down while a partition has more than ``max_backlog``
        packets waiting, for ``backlog_wait`` seconds at most per call. The
        broker counts entries; an entry holds as many packets as this
        sender's entries hold on average."""
        if not self.max_backlog:
            return
        # The broker is asked a few times a second at most, but at once when
        # what this sender published since the last count could have taken
        # a partition past the bound: batches follow each other faster.
        if (time.monotonic() - self._backlog_at < 0.2 and
                self._backlog_seen + (self.published - self._published_seen) < self.max_backlog):
            return
        self._backlog_at = time.monotonic()
        deadline = time.monotonic() + self.backlog_wait
        while time.monotonic() < deadline:
            try:
                per_entry = self.published / self.entries if self.entries else 1.0
                self._backlog_seen = B.backlog(self.r, self.partitions)[0] * per_entry
                self._published_seen = self.published
                if self._backlog_seen < self.max_backlog:
                    return
            except redis.RedisError:
                return
            time.sleep(0.05)



# Context ids for ownerships, process-wide and far above the small ids
# callers pick for their own senders and receivers.
_CONTEXTS = itertools.count(1 << 40)


class Output:
    """Where decoded facts go: JSON lines to a text stream and/or entries of
    a broker stream. One line per fact: aid, epoch, seq and the fact object.
    The text is written before a batch's fenced step, the stream entries are
    added by it."""

    def __init__(self, r: B.Client | None, text: IO[str] | None = None, stream: str | None = None) -> None:
        self.r = r
        self.text = text
        self.stream = stream

    def write(self, lines: list[str]) -> None:
        if lines and self.text is not None:
            self.text.write("".join(lines))
            self.text.flush()


class BrokerBook:
    """The broker's record of sender epochs (``tk:epochs``), remembered."""

    def __init__(self, r: B.Client) -> None:
        self.r = r
        self.known: dict[int, int] = {}

    def high(self, epoch: int, fresh: bool = False) -> int | None:
        if not fresh:
            return self.known.get(epoch)
        got = self.r.hget(B.EPOCHS, str(epoch))
        if got is None:
            return None
        high = max(int(got), self.known.get(epoch, 0))
        self.known[epoch] = high
        return high


class _LeaseLost(Exception):
    """The lease of the partition being restored was not this owner's any more."""


class _Owned:
    def __init__(self, p: int, token: int, core: PartitionCore) -> None:
        self.p, self.token, self.core = p, token, core
        self.key = B.stream(p)
        # Done since the last fenced commit: written to the text output, not
        # yet on the broker.
        self.done = ""                        # the last entry done ("" : none since)
        self.lines: list[str] = []            # output-stream lines
        self.asks: list[tuple[int, int]] = []
        self.committed_at = float("-inf")     # a new owner's first batch is committed at once
        self.read = 0                         # entries done since the last commit
        self.shown = -1                       # the count last written to B.READ


class ReceiverGateway:
    """Owns a fair share of the partitions and carries each one's effects to
    the broker. Templates live in memory; each partition's are checkpointed
    to the broker every ``checkpoint_interval`` seconds at most."""

    def __init__(self, r: B.Client, partitions: int, output: Output, *, name: str,
                 lease_ttl_ms: int = 3000, batch: int = 256, guard: bool = True, linger: float = 0.01,
                 log: IO[str] | None = None, precision: int = 4, checkpoint_interval: float = 1.0) -> None:
        self.r = r
        self.precision = precision  # the senders' precision: values come back in their own units
        self.partitions = partitions
        self.output = output
        self.name = name
        self.leases = B.Leases(r, name, lease_ttl_ms)
        self.batch = batch
        self.guard = guard
        self.linger = linger
        self.log = log
        self.checkpoint_interval = checkpoint_interval
        self.book = BrokerBook(r)
        self.counters = Counters()
        self.owned: dict[int, _Owned] = {}
        self._renewed_at = 0.0
        self._shown_at = float("-inf")
        self.acquired = self.fenced = self.restored_sources = self.commits = 0
        self.restore_seconds = 0.0
        self._order = list(range(partitions))
        random.Random(name).shuffle(self._order)

    # ---- ownership -----------------------------------------------------------

    def tick(self) -> None:
        self._renewed_at = time.monotonic()
        live = self.leases.alive_members()
        target = -(-self.partitions // live)
        for p, o in list(self.owned.items()):
            if not self.leases.renew(p, o.token):
                self._drop(p)
            else:
                o.core.touch()
        while len(self.owned) > target:
            self._give_up(max(self.owned))
        for p in self._order:
            if len(self.owned) >= target:
                break
            if p in self.owned:
                continue
            token = self.leases.acquire(p)
            if token is None:
                continue
            try:
                self.owned[p] = self._take(p, token)
            except _LeaseLost:
                # Stalled while restoring, past the lease: another owner may
                # have checkpointed meanwhile, so what was read may mix two
                # checkpoints. Nothing of it was used.
                self.fenced += 1
                self._note(f"partition {p}: lease lost while restoring (token {token}); dropped what it read")
                continue
            self.acquired += 1

    def _give_up(self, p: int) -> None:
        """Leaves a partition cleanly: what was done since the last
        checkpoint is committed first, so the next owner need not redo it."""
        o = self.owned[p]
        try:
            if self._commit(o) and o.shown:
                self._show_read({str(p): 0})  # nothing done past the checkpoint now
        finally:
            self._drop(p)
        self.leases.release(p, o.token)

    def _take(self, p: int, token: int) -> _Owned:
        """A core for a new ownership, filled from the broker's checkpoint."""
        t0 = time.monotonic()
        core = PartitionCore(p, next(_CONTEXTS), self.book if self.guard else None, self.counters,
                             guard=self.guard, precision=self.precision)
        try:
            def keepalive() -> None:
                if time.monotonic() - self._renewed_at > self.leases.ttl_ms / 4000:
                    self._renewed_at = time.monotonic()
                    if not self.leases.renew(p, token):
                        raise _LeaseLost
                    for q, o in list(self.owned.items()):
                        if not self.leases.renew(q, o.token):
                            self._drop(q)
            restored = restore_from(core, self._pages(p), keepalive)
            # A checkpoint is read in pages; only an owner whose lease held
            # from the first page to the last read one checkpoint, not the
            # start of its own and the rest of a later owner's.
            if not self.leases.renew(p, token):
                raise _LeaseLost
            self.restored_sources += restored
        except BaseException:
            core.close()
            raise
        self.restore_seconds += time.monotonic() - t0
        return _Owned(p, token, core)

    def _pages(self, p: int) -> Iterator[dict[bytes, bytes]]:
        cursor = 0
        while True:
            cursor, page = self.r.hscan(B.checkpoint(p), cursor, count=2000)
            yield page
            if cursor == 0:
                return

    def _drop(self, p: int) -> None:
        o = self.owned.pop(p, None)
        if o is not None:
            o.core.close()

    def drop_all(self) -> None:
        for p in list(self.owned):
            self._drop(p)

    def leave(self) -> None:
        for p in list(self.owned):
            self._give_up(p)
        self.leases.leave()

    def _note(self, text: str) -> None:
        if self.log is not None:
            self.log.write(f"tkcore receive: {self.name}: {text}\n")
            self.log.flush()

    # ---- reading ---------------------------------------------------------------

    def step(self, block_ms: int = 100) -> int:
        if time.monotonic() - self._renewed_at > self.leases.ttl_ms / 2000:
            self.tick()  # never work on a lease that may have run out
        if not self.owned:
            time.sleep(block_ms / 1000)
            return 0
        streams = {o.key: o.core.last for o in self.owned.values()}
        got = self.r.xread(streams, count=self.batch, block=block_ms if block_ms > 0 else None)  # 0 would wait forever
        by_key = {o.key: o for o in self.owned.values()}
        n = 0
        key: bytes | str
        entries: list[B.StreamEntry]
        for key, entries in got or []:
            key = key.decode() if isinstance(key, bytes) else key
            if time.monotonic() - self._renewed_at > self.leases.ttl_ms / 2000:
                self.tick()  # a slow batch: renew before the next partition's work
            o = by_key.get(key)
            if o is None or self.owned.get(o.p) is not o:
                continue  # no longer ours
            n += self._process(o, entries)
        self._commit_due(busy=n > 0)
        if 0 < n < self.batch // 4 and self.linger:
            # Small batches cost the same round trips as full ones: let a
            # few milliseconds of packets gather.
            time.sleep(self.linger)
        return n

    def _process(self, o: _Owned, entries: list[B.StreamEntry]) -> int:
        batch = [(eid.decode() if isinstance(eid, bytes) else eid, entry_message(fields)) for eid, fields in entries]
        fx = o.core.process(batch)
        if not fx:
            return 0
        try:
            self.output.write(fx.lines)
        except OSError:
            # The core is ahead of what was written: a checkpoint of it would
            # skip these facts for good. Hand the partition back as it was
            # at its last checkpoint.
            self._drop(o.p)
            self.leases.release(o.p, o.token)
            raise
        o.done = fx.last
        o.read += len(entries)
        if self.output.stream:
            o.lines += fx.lines
        o.asks += fx.resync
        if o.asks or time.monotonic() - o.committed_at >= self.checkpoint_interval:
            self._commit(o)
        return len(entries)

    def _commit(self, o: _Owned) -> bool:
        """The fenced step for what the partition did since the last one;
        False when the lease moved, and then the partition is dropped with
        everything it held."""
        if not o.done and not o.asks and not o.core.changed:
            return True
        fields: list[bytes | str] | B.Wired
        if o.core.native:
            # Written natively in the command's wire form: a checkpoint
            # carries two records per changed source, thousands a second.
            fields = B.Wired(*o.core.checkpoint_wire())
        else:
            chains, states = o.core.checkpoint()
            fields = []
            for aid, raw in states.items():
                fields += [b"s%d" % aid, raw]
            for aid, raw in chains.items():
                fields += [b"c%d" % aid, raw]
        asks = [x for aid, tid in o.asks for x in (aid, tid)]
        if not self.leases.commit(o.p, o.token, o.done or o.core.last, fields, o.lines, asks, self.output.stream):
            # Another owner has the partition: nothing since the last commit
            # reached the broker, and nothing this owner holds may.
            self.fenced += 1
            self._note(f"partition {o.p}: lease lost (token {o.token}); dropped what it held")
            self._drop(o.p)
            return False
        self.commits += 1
        o.done, o.lines, o.asks, o.read = "", [], [], 0
        o.committed_at = time.monotonic()
        return True

    def _commit_due(self, busy: bool = False) -> None:
        now = time.monotonic()
        for o in list(self.owned.values()):
            if (o.done or o.asks) and now - o.committed_at >= self.checkpoint_interval:
                self._commit(o)
        # What was done since the checkpoints, for the backlog figures that
        # senders pace themselves by: one write for all partitions that
        # moved, a few times a second while reading rather than once a read
        # (the figure is advisory, each write a round trip), and at once when
        # a read found nothing, so that a quiet fleet shows it exactly.
        if busy and now - self._shown_at < _SHOW_READ_EVERY:
            return
        moved = [o for o in self.owned.values() if o.read != o.shown]
        if moved and self._show_read({str(o.p): o.read for o in moved}):
            for o in moved:
                o.shown = o.read
        self._shown_at = now

    def _show_read(self, counts: dict[str, int]) -> bool:
        try:
            self.r.hset(B.READ, mapping=counts)
        except redis.ResponseError:
            # A broker at its memory limit refuses it: the figure is advisory,
            # and a full broker must never stop a receiver, which frees memory.
            return False
        return True

    def run(self, stop: Callable[[], bool], *, idle_exit: float | None = None,
            every: Callable[[], None] | None = None) -> None:
        """Works until ``stop()`` or ``idle_exit`` seconds without packets;
        ``every`` is called once a round (for counters shown on the way)."""
        try:
            self._loop(stop, idle_exit, every)
        finally:
            try:
                self.leave()
            except redis.RedisError:
                pass

    def _loop(self, stop: Callable[[], bool], idle_exit: float | None, every: Callable[[], None] | None) -> None:
        next_tick = 0.0
        idle_since = time.monotonic()
        period = self.leases.ttl_ms / 4000
        while not stop():
            if every is not None:
                every()
            now = time.monotonic()
            try:
                if now >= next_tick:
                    self.tick()
                    next_tick = now + period
                worked = self.step(100)
            except B.FleetMismatch:
                raise
            except redis.RedisError as e:
                # The broker is away or failing over: what this receiver
                # holds may be given to others meanwhile, so start over from
                # the broker's checkpoints.
                self._note(f"broker: {e}; starting over")
                self.drop_all()
                time.sleep(0.5)
                try:
                    B.setup(self.r, self.partitions, self.precision)
                except redis.RedisError:
                    pass
                next_tick = 0.0
                continue
            except OSError as e:
                # A full disk or a lost output folder: stay up, hold nothing,
                # try again in a moment.
                self._note(f"local write failed: {e}; releasing partitions, retrying")
                try:
                    self.leave()
                except redis.RedisError:
                    self.drop_all()
                time.sleep(1.0)
                next_tick = 0.0
                continue
            if worked:
                idle_since = time.monotonic()
            elif idle_exit is not None and time.monotonic() - idle_since > idle_exit:
                break
