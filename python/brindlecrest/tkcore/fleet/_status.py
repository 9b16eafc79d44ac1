"""What an operator sees of a running fleet, and the one change of its shape
an operator may make: the partition count.

Besides the keys listed in ``_broker``, two are written only for this:

    tk:counters     the fleet's counters so far, "send.<name>" and
                    "receive.<name>": every gateway adds what it counted
                    since its last report (HINCRBY) when it prints its
                    counters and when it stops
    tk:resync-read  per live sender epoch, the id of the last resync request
                    that sender has read, as of its last report

Counters are reported, not fenced: a gateway killed between two reports
takes what it counted since its last one with it.

Nothing here changes what the gateways do. ``gather`` only reads;
``repartition`` changes the broker only when no gateway runs and every
stream is done.
"""
from __future__ import annotations

import dataclasses
import re
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Sequence

import redis

from . import _broker as B

COUNTERS = "tk:counters"
RESYNC_READ = "tk:resync-read"
MOVING = "moving:"          # tk:partitions while a repartition runs: "moving:<new count>"
_NEW_CP = "tk:cp-new:"      # checkpoints being built by a repartition

# A receiver last seen this long ago may still be running (one that renews
# every 15 s has a 60 s lease); a repartition waits until then.
RECEIVER_QUIET_MS = 60_000
SETTLE_S = 1.0


class Reporter:
    """Adds a gateway's counters to ``tk:counters``: what grew since the last
    call, in one round trip. A broker that cannot be reached keeps the
    difference for the next call."""

    def __init__(self, r: B.Client, side: str) -> None:
        self.r = r
        self.side = side
        self.sent: dict[str, int] = {}

    def __call__(self, counts: Mapping[str, int], extra: Callable[[Any], None] | None = None) -> bool:
        # The first report names every counter, zeros too, so readers find them all.
        grown = {k: int(v) - self.sent.get(k, 0) for k, v in counts.items()
                 if k not in self.sent or int(v) != self.sent[k]}
        try:
            pipe: Any = self.r.pipeline(transaction=False)
            for k, d in grown.items():
                pipe.hincrby(COUNTERS, f"{self.side}.{k}", d)
            if extra is not None:
                extra(pipe)
            pipe.execute()
        except redis.RedisError:
            return False
        self.sent.update({k: int(v) for k, v in counts.items()})
        return True


def receiver_counts(gw: Any) -> dict[str, int]:
    counts = {k: int(v) for k, v in dataclasses.asdict(gw.counters).items()}
    counts["fenced"] = int(gw.fenced)
    return counts


def sender_counts(gw: Any) -> dict[str, int]:
    return {k: int(getattr(gw, k)) for k in ("published", "dropped", "unencodable", "forced", "retries",
                                             "conflicts", "resync_requests")}


# ---- status --------------------------------------------------------------------

@dataclass
class PartitionStatus:
    partition: int
    owner: str | None
    token: int | None
    lease_ms_left: int | None
    backlog: int             # entries not done yet: owners trim exactly what they checkpointed
    oldest_ms: int | None    # age of the oldest of them, from its stream id


@dataclass
class Status:
    partitions: int | None             # None: no fleet recorded on this broker
    moving_to: int | None              # an unfinished repartition's new count
    broker_ms: int
    table: list[PartitionStatus] = field(default_factory=list)
    receivers: list[tuple[str, int]] = field(default_factory=list)   # (name, ms since last seen)
    senders: list[int] = field(default_factory=list)                 # live sender epochs
    resync_kept: int = 0
    resync_waiting: int | None = None  # None: a live sender has not yet reported where it read up to
    resync_last_minute: int = 0
    counters: dict[str, int] = field(default_factory=dict)

    @property
    def backlog(self) -> int:
        return sum(p.backlog for p in self.table)

    def as_json(self) -> dict[str, Any]:
        d = dataclasses.asdict(self)
        d["backlog"] = self.backlog
        d["receivers"] = [{"name": n, "seen_ms_ago": ago} for n, ago in self.receivers]
        d["resync"] = {"kept": d.pop("resync_kept"), "waiting": d.pop("resync_waiting"),
                       "last_minute": d.pop("resync_last_minute")}
        return d


_INT = re.compile(rb"-?[0-9]{1,19}")
_ID = re.compile(rb"[0-9]{1,20}-[0-9]{1,20}")


def _ms(entry_id: bytes | str) -> int:
    text = entry_id.decode() if isinstance(entry_id, bytes) else entry_id
    return int(text.partition("-")[0])


def _id_key(entry_id: bytes) -> tuple[int, int]:
    ms, _, seq = entry_id.decode().partition("-")
    return int(ms), int(seq or 0)


def recorded_partitions(r: B.Client) -> tuple[int | None, int | None]:
    """(the fleet's partition count, the count an unfinished repartition
    moves to); (None, None) when no gateway ever started on this broker."""
    got = r.get(B.PARTITIONS)
    if got is None:
        return None, None
    text = got.decode(errors="replace")
    if text.startswith(MOVING):
        old, _, new = text[len(MOVING):].partition(":")
        return int(old), int(new)
    return int(text), None


def _scan(r: Any, pattern: str) -> list[bytes]:
    return list(r.scan_iter(match=pattern, count=1000))


def gather(r: B.Client) -> Status:
    """The fleet on this broker as it is now, read in a few round trips."""
    sec, usec = r.time()
    now = int(sec) * 1000 + int(usec) // 1000
    count, moving = recorded_partitions(r)
    st = Status(count, moving, now)
    c: Any = r
    members = c.zrange(B.MEMBERS, 0, -1, withscores=True)
    st.receivers = sorted(((m.decode(errors="replace"), max(0, now - int(score))) for m, score in members),
                          key=lambda x: x[1])
    st.senders = sorted(int(k.rsplit(b":", 1)[1]) for k in _scan(c, "tk:alive:*") if k.rsplit(b":", 1)[1].isdigit())
    # Only what gateways write is shown: a field someone set by hand to a non-number is left out.
    st.counters = {k.decode(errors="replace"): int(v) for k, v in c.hgetall(COUNTERS).items()
                   if _INT.fullmatch(v)}
    st.resync_kept = int(c.xlen(B.RESYNC))
    if not st.senders:
        # A sender that starts reads only requests made after it started,
        # and sends every template full first anyway: nothing waits.
        st.resync_waiting = 0
    if st.resync_kept:
        st.resync_last_minute = len(c.xrange(B.RESYNC, min=f"{now - 60_000}-0", max="+", count=100_001))
        read = c.hgetall(RESYNC_READ)
        seen = [read[str(e).encode()] for e in st.senders if _ID.fullmatch(read.get(str(e).encode(), b""))]
        if st.senders and len(seen) == len(st.senders):
            slowest = min(seen, key=_id_key)
            st.resync_waiting = len(c.xrange(B.RESYNC, min=f"({slowest.decode()}", max="+", count=100_001))
    elif st.senders:
        st.resync_waiting = 0
    if count is None:
        return st
    got: list[Any] = []
    for page in range(0, count, 1000):  # round trips of a bounded size
        pipe: Any = r.pipeline(transaction=False)
        for p in range(page, min(count, page + 1000)):
            pipe.get(B.lease(p))
            pipe.pttl(B.lease(p))
            pipe.xlen(B.stream(p))
            pipe.xrange(B.stream(p), count=1)
        got += pipe.execute()
    for p in range(count):
        holder, ttl, length, first = got[4 * p:4 * p + 4]
        owner = token = None
        if holder is not None:
            value = holder.decode(errors="replace")
            name, slash, tok = value.rpartition("/")
            owner, token = (name, int(tok)) if slash and tok.isdigit() else (value, None)
        oldest = max(0, now - _ms(first[0][0])) if first else None
        st.table.append(PartitionStatus(p, owner, token, int(ttl) if holder is not None and ttl >= 0 else None,
                                        int(length), oldest))
    return st


def _seconds(ms: int | None) -> str:
    return "-" if ms is None else f"{ms / 1000:.1f} s"


# Names an operator reads, in the order shown; counters not listed here
# (added by a newer gateway) follow under their own names.
_SHOWN = {
    "send": [("published", "published"), ("dropped", "dropped (buffer full)"), ("unencodable", "not encodable"),
             ("forced", "sent full on request"), ("resync_requests", "resync requests read"),
             ("retries", "retries"), ("conflicts", "sources also sent by another sender")],
    "receive": [("applied", "applied"), ("duplicates", "duplicates dropped"),
                ("older_epoch", "of an older epoch"), ("refused", "refused after a gap"),
                ("failed", "refused by the library"), ("poisoned", "poison refused"),
                ("damaged", "damaged envelopes refused"), ("unchecked", "envelopes without a CRC"),
                ("malformed", "malformed"), ("resynced", "repaired"), ("fenced", "leases lost")],
}


def render(st: Status, url: str) -> str:
    """The status as text for a person."""
    out: list[str] = []
    head = f"fleet on {url}: {st.partitions} partitions"
    if st.moving_to is not None:
        head += f", REPARTITION TO {st.moving_to} UNFINISHED (run tkcore repartition again)"
    out.append(f"{head}, {len(st.receivers)} receivers, {len(st.senders)} senders alive\n")
    rows = [("partition", "owner", "token", "lease left", "backlog", "oldest")]
    for p in st.table:
        rows.append((str(p.partition), p.owner if p.owner is not None else "NONE", str(p.token or "-"),
                     _seconds(p.lease_ms_left), str(p.backlog), _seconds(p.oldest_ms)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        out.append("  ".join(cell.ljust(w) if i < 2 else cell.rjust(w)
                             for i, (cell, w) in enumerate(zip(row, widths))).rstrip() + "\n")
    unowned = [p.partition for p in st.table if p.owner is None]
    out.append(f"backlog {st.backlog} entries in all; partitions without an owner: "
               f"{', '.join(map(str, unowned)) if unowned else 'none'}\n")
    for name, ago in st.receivers:
        out.append(f"receiver {name}: seen {_seconds(ago)} ago\n")
    for epoch in st.senders:
        out.append(f"sender epoch {epoch}: alive\n")
    waiting = "unknown (a live sender has not reported yet)" if st.resync_waiting is None else str(st.resync_waiting)
    out.append(f"resync requests: waiting {waiting}, in the last minute {st.resync_last_minute}, "
               f"kept {st.resync_kept}\n")
    for side, names in _SHOWN.items():
        known = {k for k, _ in names}
        parts = [f"{label} {st.counters.get(f'{side}.{k}', 0)}" for k, label in names]
        parts += [f"{k.split('.', 1)[1]} {v}" for k, v in sorted(st.counters.items())
                  if k.startswith(side + ".") and k.split(".", 1)[1] not in known]
        out.append(f"{side} counters so far: {', '.join(parts)}\n")
    return "".join(out)


# ---- repartition -----------------------------------------------------------------

class StillLive(Exception):
    """What keeps a repartition from running, one reason a line."""

    def __init__(self, reasons: Sequence[str]) -> None:
        super().__init__("; ".join(reasons))
        self.reasons = list(reasons)


def _live(r: Any, count: int) -> list[str]:
    """Why the fleet is not stopped and drained: every reason found."""
    sec, usec = r.time()
    now = int(sec) * 1000 + int(usec) // 1000
    reasons: list[str] = []
    got: list[Any] = []
    for page in range(0, count, 1000):
        pipe = r.pipeline(transaction=False)
        for p in range(page, min(count, page + 1000)):
            pipe.get(B.lease(p))
            pipe.xlen(B.stream(p))
        got += pipe.execute()
    leased = [f"{p} ({got[2 * p].decode(errors='replace')})" for p in range(count) if got[2 * p] is not None]
    if leased:
        reasons.append(f"partitions still leased: {', '.join(leased)}")
    waiting = [f"{p} ({got[2 * p + 1]})" for p in range(count) if got[2 * p + 1]]
    if waiting:
        reasons.append(f"entries not yet done in partitions: {', '.join(waiting)}")
    recent = [(m.decode(errors="replace"), now - int(s)) for m, s in r.zrange(B.MEMBERS, 0, -1, withscores=True)
              if now - int(s) < RECEIVER_QUIET_MS]
    if recent:
        reasons.append("receivers seen in the last minute: "
                       + ", ".join(f"{n} ({ago / 1000:.0f} s ago)" for n, ago in recent))
    senders = sorted(k.decode() for k in _scan(r, "tk:alive:*"))
    if senders:
        reasons.append(f"senders alive: epochs {', '.join(k.rsplit(':', 1)[1] for k in senders)}")
    return reasons


_SWAP = """
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
return 1"""


def repartition(r: B.Client, new: int, log: Callable[[str], None] = lambda _: None) -> tuple[int, int]:
    """Changes the fleet's partition count to ``new``: (old count, sources
    moved). Runs only when no gateway runs and every stream is done
    (StillLive says what is not); the checkpoint records of every source go
    to the partition the new count gives it. An interrupted run is finished
    by running it again; gateways refuse to start meanwhile."""
    c: Any = r
    old, moving = recorded_partitions(r)
    if old is None:
        raise StillLive(["no fleet on this broker: the first gateway records the count it is given"])
    if moving is not None and moving != new:
        raise StillLive([f"a repartition from {old} to {moving} is unfinished: run it again with "
                         f"--partitions {moving} first"])
    if old == new and moving is None:
        return old, 0
    reasons = _live(c, max(old, new))
    if reasons:
        raise StillLive(reasons)
    marker = f"{MOVING}{old}:{new}"
    if moving is None:
        # Gateways starting from now on find no number here and refuse.
        if not c.eval(_SWAP, 1, B.PARTITIONS, str(old), marker):
            raise StillLive(["the partition count changed meanwhile: look again"])
        # A gateway that started between the look and the marker shows within
        # moments (a receiver's first tick, a sender's first alive mark).
        time.sleep(SETTLE_S)
        reasons = _live(c, max(old, new))
        if reasons:
            c.eval(_SWAP, 1, B.PARTITIONS, marker, str(old))
            raise StillLive(reasons)
    for q in range(new):
        c.delete(_NEW_CP + str(q))
    moved = 0
    for p in range(old):
        cursor = 0
        while True:
            cursor, page = c.hscan(B.checkpoint(p), cursor, count=2000)
            pipe = c.pipeline(transaction=False)
            for k, v in page.items():
                if k == b"_last":
                    if p < new:  # the stream stays, and so does where its owners got to
                        pipe.hset(_NEW_CP + str(p), k, v)
                    continue
                try:
                    aid = int(k[1:])
                except ValueError:
                    continue
                if k.startswith(b"c"):
                    moved += 1
                pipe.hset(_NEW_CP + str(B.partition_of(aid, new)), k, v)
            pipe.execute()
            if cursor == 0:
                break
        log(f"partition {p} of {old}: records moved")
    # One transaction: the old checkpoints go, the new ones take their
    # names, the streams beyond the new count (empty) go, the count is set.
    with c.pipeline(transaction=True) as pipe:
        pipe.watch(B.PARTITIONS)
        if (pipe.get(B.PARTITIONS) or b"").decode() != marker:
            raise StillLive(["another repartition ran meanwhile: look again"])
        built = [q for q in range(new) if pipe.exists(_NEW_CP + str(q))]
        pipe.multi()
        pipe.delete(*[B.checkpoint(p) for p in range(max(old, new))])
        for q in built:
            pipe.rename(_NEW_CP + str(q), B.checkpoint(q))
        if old > new:
            pipe.delete(*[B.stream(p) for p in range(new, old)])
        pipe.set(B.PARTITIONS, str(new))
        pipe.execute()
    return old, moved


def wait_quiet(r: B.Client, seconds: float) -> list[str]:
    """The reasons a repartition cannot run, after waiting up to ``seconds``
    for them to go (leases running out, receivers falling silent)."""
    deadline = time.monotonic() + seconds
    while True:
        count, moving = recorded_partitions(r)
        reasons = _live(r, max(count or 0, moving or 0))
        if not reasons or time.monotonic() >= deadline:
            return reasons
        time.sleep(0.5)
