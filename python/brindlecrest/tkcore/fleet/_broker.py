"""The broker: Redis Streams, one stream per partition, one consumer group.

Names, all under the prefix ``tk:``:

    tk:p:<n>        the stream of partition n (entries with one field "m":
                    an envelope and a packet)
    tk:lease:<n>    the owner of partition n (SET NX PX, renewed by the owner)
    tk:members      receivers alive (sorted set, scored by broker time)
    tk:resync       receivers' requests for full packets ("a" aid, "t" tid)
    tk:epoch        the counter that gives every sender start a new epoch

Every partition's stream is read by the group "rx" under the consumer name
"owner": whoever holds the lease is that consumer, so the entries a killed
owner read but never acknowledged are the next owner's pending entries.
"""
from __future__ import annotations

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from types import TracebackType
from typing import Any, Mapping, Protocol, Sequence, TypeAlias

import redis

# The calls the fleet makes on a python3-redis client (which has no type
# information of its own), as that client answers them without
# decode_responses: keys, ids and field values come back as bytes.

# One stream entry: its id and fields; the fields are None for an entry
# deleted while it was pending.
StreamEntry: TypeAlias = tuple[bytes, dict[bytes, bytes] | None]
# XREAD / XREADGROUP: [stream key, [entries]] per stream, or None on timeout.
StreamReply: TypeAlias = Sequence[Sequence[Any]] | None


class Pipeline(Protocol):
    """Commands queued until execute(), which answers them all in order."""

    def execute(self) -> list[Any]: ...
    def xadd(self, name: str, fields: Mapping[str, bytes | str | int], *, maxlen: int | None = None,
             approximate: bool = True) -> object: ...
    def xack(self, name: str, groupname: str, *ids: bytes) -> object: ...
    def xtrim(self, name: str, *, minid: bytes | str | None = None, approximate: bool = True) -> object: ...
    def xlen(self, name: str) -> object: ...
    def xinfo_groups(self, name: str) -> object: ...
    def zadd(self, name: str, mapping: Mapping[str, int]) -> object: ...
    def zremrangebyscore(self, name: str, min: int, max: int) -> object: ...
    def zcard(self, name: str) -> object: ...


class Script(Protocol):
    def __call__(self, *, keys: Sequence[str], args: Sequence[str | int]) -> Any: ...


class Client(Protocol):
    def pipeline(self, transaction: bool = True) -> Pipeline: ...
    def eval(self, script: str, numkeys: int, *keys_and_args: str) -> Any: ...
    def register_script(self, script: str) -> Script: ...
    def ping(self) -> bool: ...
    def time(self) -> tuple[int, int]: ...
    def exists(self, *names: str) -> int: ...
    def set(self, name: str, value: str, *, nx: bool = False, px: int | None = None) -> bool | None: ...
    def zrem(self, name: str, *values: str) -> int: ...
    def xgroup_create(self, name: str, groupname: str, id: str = "$", mkstream: bool = False) -> object: ...
    def xinfo_stream(self, name: str) -> dict[str, Any]: ...
    def xrevrange(self, name: str, max: str = "+", min: str = "-", count: int | None = None) -> list[StreamEntry]: ...
    def xread(self, streams: Mapping[str, bytes | str], count: int | None = None,
              block: int | None = None) -> StreamReply: ...
    def xreadgroup(self, groupname: str, consumername: str, streams: Mapping[str, bytes | str],
                   count: int | None = None, block: int | None = None) -> StreamReply: ...

GROUP = "rx"
CONSUMER = "owner"
RESYNC = "tk:resync"
MEMBERS = "tk:members"
EPOCH = "tk:epoch"


def stream(p: int) -> str:
    return f"tk:p:{p}"


def lease(p: int) -> str:
    return f"tk:lease:{p}"


def partition_of(aid: int, partitions: int) -> int:
    return aid % partitions


_EPOCH = """local now = redis.call('TIME')
local t = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local e = redis.call('INCR', KEYS[1])
if e < t then redis.call('SET', KEYS[1], t) e = t end
return e"""


def new_epoch(r: Client) -> int:
    """A sender epoch above every earlier one: the counter, but never below
    the broker's clock in milliseconds, so a broker that lost its data (and
    its counter) still hands out epochs above those receivers have seen."""
    return int(r.eval(_EPOCH, 1, EPOCH))


def backlog(r: Client, partitions: int) -> tuple[int, int]:
    """(largest count of entries waiting in one partition, entries read but
    not acknowledged in all partitions)."""
    pipe = r.pipeline(transaction=False)
    for p in range(partitions):
        pipe.xinfo_groups(stream(p))
        pipe.xlen(stream(p))
    res = pipe.execute()
    worst = pending = 0
    groups: list[dict[str, Any]]
    length: int
    for p, (groups, length) in enumerate(zip(res[0::2], res[1::2])):
        for g in groups:
            lag = g.get("lag")
            if lag is None:  # not known to the broker after some deletions
                last = r.xinfo_stream(stream(p))["last-generated-id"]
                lag = 0 if last == g.get("last-delivered-id") else length
            worst = max(worst, lag + g.get("pending", 0))
            pending += g.get("pending", 0)
    return worst, pending


def connect(url: str) -> Client:
    client: Client = redis.Redis.from_url(url, socket_timeout=10, socket_connect_timeout=5)
    return client


def setup(r: Client, partitions: int) -> None:
    """Streams and their consumer group; an existing group is kept."""
    for p in range(partitions):
        try:
            r.xgroup_create(stream(p), GROUP, id="0", mkstream=True)
        except redis.ResponseError as e:
            if "BUSYGROUP" not in str(e):
                raise


_RENEW = """if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end"""
_RELEASE = """if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1]) else return 0 end"""


class Leases:
    """Partition ownership by expiring keys: at most one holder per key at a
    time, as the broker guarantees; a holder that stops renewing loses it
    after ``ttl_ms``."""

    def __init__(self, r: Client, name: str, ttl_ms: int) -> None:
        self.r = r
        self.name = name
        self.ttl_ms = ttl_ms
        self._renew = r.register_script(_RENEW)
        self._release = r.register_script(_RELEASE)

    def acquire(self, p: int) -> bool:
        return bool(self.r.set(lease(p), self.name, nx=True, px=self.ttl_ms))

    def renew(self, p: int) -> bool:
        return bool(self._renew(keys=[lease(p)], args=[self.name, self.ttl_ms]))

    def release(self, p: int) -> None:
        self._release(keys=[lease(p)], args=[self.name])

    def alive_members(self) -> int:
        """Registers this receiver as alive and counts the live ones."""
        sec, usec = self.r.time()
        now = sec * 1000 + usec // 1000
        pipe = self.r.pipeline(transaction=False)
        pipe.zadd(MEMBERS, {self.name: now})
        pipe.zremrangebyscore(MEMBERS, 0, now - self.ttl_ms)
        pipe.zcard(MEMBERS)
        return max(1, int(pipe.execute()[2]))

    def leave(self) -> None:
        self.r.zrem(MEMBERS, self.name)


def die_with_parent(sig: int = signal.SIGTERM) -> None:
    """For subprocess's preexec_fn: the child gets sig when its parent dies,
    so a drill or test cut short leaves no broker or gateway behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, int(sig), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class LocalBroker:
    """A redis-server of its own on 127.0.0.1 and a free port, without
    persistence, in a scratch folder; for tests and the drill. Never the
    system's service."""

    def __init__(self, binary: str = "redis-server") -> None:
        path = shutil.which(binary) or (f"/usr/bin/{binary}" if os.path.exists(f"/usr/bin/{binary}") else None)
        if path is None:
            raise RuntimeError("redis-server not found; scripts/install-deps.sh installs it")
        self.binary = path
        self.proc: subprocess.Popen[bytes] | None = None
        self.dir = tempfile.mkdtemp(prefix="tkbroker-")
        self.port = 0

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self, timeout: float = 10.0) -> "LocalBroker":
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [self.binary, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
                 "--dir", self.dir, "--daemonize", "no", "--protected-mode", "yes", "--loglevel", "warning",
                 "--logfile", str(Path(self.dir) / "redis.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=die_with_parent)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    if connect(self.url).ping():
                        return self
                except redis.ConnectionError:
                    time.sleep(0.02)
            self.stop()  # the port was taken in between: try another
        raise RuntimeError("redis-server did not start")

    def cpu_seconds(self) -> float:
        """The broker's CPU time so far (user and system)."""
        if self.proc is None:
            return 0.0
        try:
            fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return 0.0

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "LocalBroker":
        return self.start()

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()
