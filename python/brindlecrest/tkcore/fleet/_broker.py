"""The broker: Redis Streams, one stream per partition.

Names, all under the prefix ``tk:``:

    tk:p:<n>        the stream of partition n: entries with one field "b",
                    up to 16 (length, envelope and packet) pairs, or with
                    one field "m", one envelope and packet; trimmed up to
                    what is done
    tk:cp:<n>       partition n's checkpoint (hash): "_last", the id of the
                    last entry done, and per source "c<aid>" (guard sequence
                    numbers) and "s<aid>" (the library's registry file)
    tk:lease:<n>    the owner of partition n, "<name>/<token>" (PX, renewed)
    tk:token:<n>    the counter behind the tokens: every acquisition gets a
                    larger one, never below the broker clock in milliseconds
    tk:members      receivers alive (sorted set, scored by broker time)
    tk:resync       receivers' requests for full packets ("a" aid, "t" tid)
    tk:epoch        the counter that gives every sender start a new epoch
    tk:epochs       per epoch given out, the highest sequence number its
                    sender announced (written before the packets)
    tk:senders      per source aid, the newest sender epoch that published it
    tk:alive:<e>    present while the sender of epoch e runs
    tk:partitions   the partition count of the fleet, set by its first gateway
    tk:precision    the precision values travel at, set by its first gateway

Fencing: whatever an owner changes on the broker (checkpoint, trim, output
stream, resync requests) happens in one atomic step that runs only while
``tk:lease:<n>`` holds the owner's name and token: a transaction under WATCH
of the lease (its checkpoint records by a plain HSET, the rest by a script),
or, with no records or at the broker's memory limit, one script that checks
the lease first. An owner that stalled past its lease finds another value
there (or the transaction aborted) and changes nothing.
Scripts that only hold the fleet together or free memory (leases, members,
commits) run even when the broker is at its memory limit; publishes do not,
which is what slows senders down.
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
from dataclasses import dataclass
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
    def xlen(self, name: str) -> object: ...
    def hset(self, name: str, key: str | None = None, value: str | int | None = None) -> object: ...
    def hgetall(self, name: str) -> object: ...
    def hscan(self, name: str, cursor: int = 0, count: int | None = None) -> object: ...
    def set(self, name: str, value: str, *, px: int | None = None) -> object: ...


class Script(Protocol):
    sha: str

    def __call__(self, *, keys: Sequence[str], args: Sequence[bytes | str | int],
                 client: Any = None) -> Any: ...


class Client(Protocol):
    connection_pool: Any

    def pipeline(self, transaction: bool = True) -> Pipeline: ...
    def eval(self, script: str, numkeys: int, *keys_and_args: str) -> Any: ...
    def register_script(self, script: str) -> Script: ...
    def ping(self) -> bool: ...
    def info(self, section: str | None = None) -> dict[str, Any]: ...
    def time(self) -> tuple[int, int]: ...
    def exists(self, *names: str) -> int: ...
    def delete(self, *names: str) -> int: ...
    def get(self, name: str) -> bytes | None: ...
    def set(self, name: str, value: str, *, nx: bool = False, px: int | None = None) -> bool | None: ...
    def hget(self, name: str, key: str) -> bytes | None: ...
    def hset(self, name: str, key: str | None = None, value: str | int | None = None,
             mapping: Mapping[str, str | int] | None = None) -> int: ...
    def hscan(self, name: str, cursor: int = 0, count: int | None = None) -> tuple[int, dict[bytes, bytes]]: ...
    def zrem(self, name: str, *values: str) -> int: ...
    def xrevrange(self, name: str, max: str = "+", min: str = "-", count: int | None = None) -> list[StreamEntry]: ...
    def xread(self, streams: Mapping[str, bytes | str], count: int | None = None,
              block: int | None = None) -> StreamReply: ...


RESYNC = "tk:resync"
MEMBERS = "tk:members"
EPOCH = "tk:epoch"
EPOCHS = "tk:epochs"
SENDERS = "tk:senders"
PARTITIONS = "tk:partitions"
PRECISION = "tk:precision"
NONE = "tk:none"   # a key no script writes: stands for "no output stream"
# Per partition, how many entries past its checkpoint its owner has done
# (written out, not yet checkpointed): what waits is the stream's length
# less these. Advisory only: nothing but the backlog figures reads it.
READ = "tk:read"


def stream(p: int) -> str:
    return f"tk:p:{p}"


def lease(p: int) -> str:
    return f"tk:lease:{p}"


def checkpoint(p: int) -> str:
    return f"tk:cp:{p}"


def token_key(p: int) -> str:
    return f"tk:token:{p}"


def alive(epoch: int) -> str:
    return f"tk:alive:{epoch}"


def partition_of(aid: int, partitions: int) -> int:
    return aid % partitions


def after(entry_id: str) -> str:
    """The smallest stream id above ``entry_id``."""
    ms, _, seq = entry_id.partition("-")
    return f"{ms}-{int(seq or 0) + 1}"


# Runs even at the memory limit (the counter is a few bytes).
_EPOCH = """#!lua flags=allow-oom
local now = redis.call('TIME')
local t = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local e = redis.call('INCR', KEYS[1])
if e < t then redis.call('SET', KEYS[1], t) e = t end
redis.call('HSET', KEYS[2], e, 0)
return e"""


def new_epoch(r: Client) -> int:
    """A sender epoch above every earlier one: the counter, but never below
    the broker's clock in milliseconds, so a broker that lost its data (and
    its counter) still hands out epochs above those receivers have seen.
    The epoch is recorded as given out, with no packet announced yet."""
    return int(r.eval(_EPOCH, 2, EPOCH, EPOCHS))


def backlog(r: Client, partitions: int, *, unread: bool = True) -> tuple[int, int]:
    """(largest count of entries waiting in one partition, entries waiting
    in all partitions). Owners trim their streams exactly up to their
    checkpoint, so a stream's length is what waits for a checkpoint; with
    ``unread``, less what the owner has done since (``READ``), so the count
    is what waits to be done at all."""
    pipe = r.pipeline(transaction=False)
    for p in range(partitions):
        pipe.xlen(stream(p))
    if unread:
        pipe.hgetall(READ)
    got = pipe.execute()
    lengths = [int(n) for n in got[:partitions]]
    if unread:
        done: dict[bytes, bytes] = got[partitions] or {}
        for p in range(partitions):
            try:
                lengths[p] = max(0, lengths[p] - int(done.get(str(p).encode(), b"0")))
            except ValueError:
                pass
    return max(lengths, default=0), sum(lengths)


class FleetMismatch(Exception):
    """A gateway set up otherwise than the fleet the broker holds."""


class PartitionMismatch(FleetMismatch):
    """The broker's fleet was set up with another partition count."""

    def __init__(self, recorded: int, given: int) -> None:
        super().__init__(f"the broker's fleet has {recorded} partitions, this gateway was given {given}; "
                         f"every gateway of a fleet needs the same --partitions")
        self.recorded, self.given = recorded, given


class PrecisionMismatch(FleetMismatch):
    """The broker's fleet carries values at another precision."""

    def __init__(self, recorded: int, given: int) -> None:
        super().__init__(f"the broker's fleet has --precision {recorded}, this gateway was given {given}; "
                         f"values travel as integers scaled by it, so every gateway needs the same")
        self.recorded, self.given = recorded, given


def _recorded(r: Client, key: str, value: int) -> int:
    """The value recorded under ``key``, ``value`` if none was (then it is)."""
    r.set(key, str(value), nx=True)
    got = r.get(key)
    try:
        return int(got) if got is not None else value
    except ValueError:
        return -1


def setup(r: Client, partitions: int, precision: int | None = None) -> None:
    """Records the partition count (and the precision, when given) at the
    first start; PartitionMismatch or PrecisionMismatch when the fleet on
    this broker has another one."""
    recorded = _recorded(r, PARTITIONS, partitions)
    if recorded != partitions:
        raise PartitionMismatch(recorded, partitions)
    if precision is not None:
        recorded = _recorded(r, PRECISION, precision)
        if recorded != precision:
            raise PrecisionMismatch(recorded, precision)


def connect(url: str) -> Client:
    """A client for ``redis://HOST:PORT/DB``, or for the master a Sentinel
    names: ``redis+sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/DB]``. A
    Sentinel client finds the new master by itself after a failover."""
    if url.startswith("redis+sentinel://"):
        from redis.sentinel import Sentinel
        hosts_part, _, rest = url[len("redis+sentinel://"):].partition("/")
        name, _, db = rest.partition("/")
        if not hosts_part or not name:
            raise ValueError("a Sentinel URL is redis+sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/DB]")
        hosts = []
        for hp in hosts_part.split(","):
            host, _, port = hp.rpartition(":")
            hosts.append((host or "127.0.0.1", int(port)))
        sentinel = Sentinel(hosts, socket_timeout=2, socket_connect_timeout=2)
        master: Client = sentinel.master_for(name, db=int(db or 0), socket_timeout=10, socket_connect_timeout=2)
        return master
    client: Client = redis.Redis.from_url(url, socket_timeout=10, socket_connect_timeout=5)
    return client


_ACQUIRE = """#!lua flags=allow-oom
if redis.call('EXISTS', KEYS[1]) == 1 then return false end
local now = redis.call('TIME')
local t = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local n = redis.call('INCR', KEYS[2])
if n < t then redis.call('SET', KEYS[2], t) n = t end
redis.call('SET', KEYS[1], ARGV[1] .. '/' .. n, 'PX', ARGV[2])
return n"""
_RENEW = """#!lua flags=allow-oom
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end"""
_RELEASE = """#!lua flags=allow-oom
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1]) else return 0 end"""
_MEMBERS = """#!lua flags=allow-oom
local now = redis.call('TIME')
local t = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
redis.call('ZADD', KEYS[1], t, ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], 0, t - tonumber(ARGV[2]))
return redis.call('ZCARD', KEYS[1])"""
# KEYS: lease, stream, checkpoint, resync, output stream (or NONE)
# ARGV: holder, last id done, trim below, 2n, n (field, value) pairs,
#       m, m output lines, 2k, k (aid, tid) requests
# The checkpoint's pairs go to HSET many at a time (a call per pair costs
# the broker more than the pair itself), in slices that stay well inside
# what unpack can hand one call.
# An empty holder: the caller fenced the step itself, by a transaction that
# watched the lease and checked it before (see _commit_watched). Inside
# that transaction the lease may run out while the records are stored; a
# check here would then refuse the rest, after the records went in.
_COMMIT = """#!lua flags=allow-oom
if ARGV[1] ~= '' and redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
local n = tonumber(ARGV[4])
local j = 5
while j < 5 + n do
  local e = math.min(j + 3999, 4 + n)
  redis.call('HSET', KEYS[3], unpack(ARGV, j, e))
  j = e + 1
end
redis.call('HSET', KEYS[3], '_last', ARGV[2])
redis.call('XTRIM', KEYS[2], 'MINID', ARGV[3])
local k = 5 + n
local m = tonumber(ARGV[k])
for j = k + 1, k + m do redis.call('XADD', KEYS[5], '*', 'f', ARGV[j]) end
k = k + m + 1
local q = tonumber(ARGV[k])
for j = k + 1, k + q, 2 do
  redis.call('XADD', KEYS[4], 'MAXLEN', '~', 100000, '*', 'a', ARGV[j], 't', ARGV[j + 1])
end
return 1"""


@dataclass(frozen=True)
class Wired:
    """Checkpoint (field, value) arguments already in the wire form of a
    command: how many arguments, and their bytes."""

    count: int
    data: bytes


def _bulk(arg: bytes) -> bytes:
    return b"$%d\r\n%s\r\n" % (len(arg), arg)


def wire(args: Sequence[bytes]) -> bytes:
    """A command in the broker's wire form (an array of bulk strings)."""
    return b"*%d\r\n" % len(args) + b"".join([_bulk(a) for a in args])


def wired(fields: Sequence[bytes | str]) -> Wired:
    return Wired(len(fields), b"".join([_bulk(f.encode() if isinstance(f, str) else f) for f in fields]))


class Leases:
    """Partition ownership by expiring keys: at most one holder per key at a
    time, as the broker guarantees; a holder that stops renewing loses it
    after ``ttl_ms``. Every acquisition gets a new, larger token; the key
    holds "<name>/<token>", which every fenced write checks."""

    def __init__(self, r: Client, name: str, ttl_ms: int) -> None:
        self.r = r
        self.name = name
        self.ttl_ms = ttl_ms
        self._acquire = r.register_script(_ACQUIRE)
        self._renew = r.register_script(_RENEW)
        self._release = r.register_script(_RELEASE)
        self._members = r.register_script(_MEMBERS)
        self._commit = r.register_script(_COMMIT)

    def holder(self, token: int) -> str:
        return f"{self.name}/{token}"

    def acquire(self, p: int) -> int | None:
        """The new token, or None when someone holds the partition."""
        got = self._acquire(keys=[lease(p), token_key(p)], args=[self.name, self.ttl_ms])
        return int(got) if got is not None else None

    def renew(self, p: int, token: int) -> bool:
        return bool(self._renew(keys=[lease(p)], args=[self.holder(token), self.ttl_ms]))

    def release(self, p: int, token: int) -> None:
        self._release(keys=[lease(p)], args=[self.holder(token)])

    def commit(self, p: int, token: int, last: str, fields: Sequence[bytes | str] | Wired, lines: Sequence[str],
               asks: Sequence[int], out_stream: str | None) -> bool:
        """One fenced step: checkpoint fields, the last entry done (and the
        trim below it), output lines, resync requests. False, with nothing
        changed, when the lease is no longer this holder's. ``fields`` are
        (field, value) items, or already in the wire form (a checkpoint
        carries thousands)."""
        records = fields if isinstance(fields, Wired) else wired(fields)
        keys = [k.encode() for k in (lease(p), stream(p), checkpoint(p), RESYNC, out_stream or NONE)]
        argv = [self.holder(token).encode(), last.encode(), after(last).encode()]
        tail = [b"%d" % len(lines), *(line.encode() for line in lines), b"%d" % len(asks), *(b"%d" % a for a in asks)]
        if records.count:
            done = self._commit_watched(keys, argv, records, tail)
            if done is not None:
                return done
        # In pieces, so that the records (megabytes) are never copied here.
        command = [b"*%d\r\n" % (3 + len(keys) + len(argv) + 1 + records.count + len(tail)) +
                   b"".join([_bulk(a) for a in [b"EVALSHA", self._commit.sha.encode(), b"5", *keys, *argv]]) +
                   _bulk(b"%d" % records.count), records.data, b"".join([_bulk(a) for a in tail])]
        return bool(self._send(command))

    def _commit_watched(self, keys: list[bytes], argv: list[bytes], records: Wired, tail: list[bytes]) -> bool | None:
        """The fenced step as a transaction: the checkpoint's records by one
        plain HSET, which costs the broker half of what the same records cost
        handed through a script, and the rest by the script. Fenced by
        WATCH on the lease: the transaction runs only if the lease still
        held this holder, unchanged, when it ran (a lease that expired or
        moved in between aborts it). None when the broker refused a command
        of it (at its memory limit, where only the script runs)."""
        holder = argv[0]
        pool = self.r.connection_pool
        conn = pool.get_connection("MULTI")
        try:
            conn.send_packed_command([wire([b"WATCH", keys[0]]) + wire([b"GET", keys[0]])])
            conn.read_response()
            if conn.read_response() != holder:
                conn.send_packed_command([wire([b"UNWATCH"])])
                conn.read_response()
                return False
            hset = b"*%d\r\n" % (2 + records.count) + _bulk(b"HSET") + _bulk(keys[2])
            # The lease held this holder, unchanged, when EXEC began, and
            # nothing else runs until it ends: the script need not look again.
            rest = wire([b"EVAL", _COMMIT.encode(), b"5", *keys, b"", *argv[1:], b"0", *tail])
            conn.send_packed_command([wire([b"MULTI"]) + hset, records.data, rest + wire([b"EXEC"])])
            answers: list[Any] = []
            for _ in range(4):
                try:
                    answers.append(conn.read_response())
                except redis.ResponseError as e:
                    answers.append(e)
        except BaseException:
            # Cut between a command and its answer: the connection may still
            # hold answers nobody reads, and a WATCH or MULTI of its own.
            conn.disconnect()
            raise
        finally:
            pool.release(conn)
        done = answers[3]
        if isinstance(done, redis.exceptions.ExecAbortError) or (isinstance(done, redis.ResponseError) and
                                                                 str(done).startswith("EXECABORT")):
            return None  # nothing of it ran
        if isinstance(done, Exception):
            raise done
        if done is None:
            return False  # the lease changed after the check: nothing of it ran
        for got in done:
            if isinstance(got, Exception):
                raise got
        return bool(done[1])

    def _send(self, command: list[bytes]) -> Any:
        """Sends a packed EVALSHA of the commit script and reads its answer,
        loading the script first when the broker does not know it (a new or
        restarted broker). A broken connection is closed, not reused."""
        pool = self.r.connection_pool
        conn = pool.get_connection("EVALSHA")
        try:
            for attempt in range(2):
                try:
                    conn.send_packed_command(command)
                    return conn.read_response()
                except redis.exceptions.NoScriptError:
                    if attempt:
                        raise
                    conn.send_command("SCRIPT", "LOAD", _COMMIT)
                    conn.read_response()
        except redis.ResponseError:
            raise  # an error answer: the connection is in step
        except BaseException:
            # Cut between the command and its answer: the connection may
            # still hold an answer nobody reads.
            conn.disconnect()
            raise
        finally:
            pool.release(conn)

    def alive_members(self) -> int:
        """Registers this receiver as alive and counts the live ones."""
        return max(1, int(self._members(keys=[MEMBERS], args=[self.name, self.ttl_ms])))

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

    def __init__(self, binary: str = "redis-server", extra: Sequence[str] = (), port: int = 0,
                 folder: str | None = None) -> None:
        path = shutil.which(binary) or (f"/usr/bin/{binary}" if os.path.exists(f"/usr/bin/{binary}") else None)
        if path is None:
            raise RuntimeError("redis-server not found; scripts/install-deps.sh installs it")
        self.binary = path
        self.proc: subprocess.Popen[bytes] | None = None
        self.dir = folder or tempfile.mkdtemp(prefix="tkbroker-")
        self.extra = list(extra)
        self.fixed_port = port
        self.port = port

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self, timeout: float = 10.0) -> "LocalBroker":
        for _ in range(5):
            self.port = self.fixed_port or free_port()
            self.proc = subprocess.Popen(
                [self.binary, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
                 "--dir", self.dir, "--daemonize", "no", "--protected-mode", "yes", "--loglevel", "warning",
                 "--logfile", str(Path(self.dir) / f"redis-{self.port}.log"), *self.extra],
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

    def kill(self) -> None:
        """Ends the server at once, as a crash would."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.proc = None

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


class LocalReplicated:
    """A master, a replica and one Sentinel (quorum 1), each a redis-server
    of its own on 127.0.0.1 and a free port; for tests and the drill.
    ``failover()`` kills the current master, waits until the Sentinel has
    promoted the replica, and starts the killed one again empty, as the new
    replica."""

    MASTER = "tk"

    def __init__(self, down_after_ms: int = 1000) -> None:
        self.dir = tempfile.mkdtemp(prefix="tkbroker-")
        self.servers = [LocalBroker(folder=tempfile.mkdtemp(dir=self.dir)) for _ in range(2)]
        self.sentinel: LocalBroker | None = None
        self.down_after_ms = down_after_ms
        self.master = 0

    @property
    def url(self) -> str:
        assert self.sentinel is not None
        return f"redis+sentinel://127.0.0.1:{self.sentinel.port}/{self.MASTER}/0"

    def start(self) -> "LocalReplicated":
        self.servers[0].start()
        self.servers[1].extra = ["--replicaof", "127.0.0.1", str(self.servers[0].port)]
        self.servers[1].start()
        conf = Path(self.dir) / "sentinel.conf"
        port = free_port()
        conf.write_text(
            f"port {port}\nbind 127.0.0.1\ndir {self.dir}\n"
            f"sentinel monitor {self.MASTER} 127.0.0.1 {self.servers[0].port} 1\n"
            f"sentinel down-after-milliseconds {self.MASTER} {self.down_after_ms}\n"
            f"sentinel failover-timeout {self.MASTER} 4000\n")
        self.sentinel = LocalBroker(port=port, folder=self.dir)
        self.sentinel.port = port
        self.sentinel.proc = subprocess.Popen(
            [self.sentinel.binary, str(conf), "--sentinel", "--loglevel", "warning",
             "--logfile", str(Path(self.dir) / "sentinel.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while True:
            try:
                if redis.Redis(host="127.0.0.1", port=port).ping():
                    break
            except redis.ConnectionError:
                if time.monotonic() > deadline or self.sentinel.proc.poll() is not None:
                    raise RuntimeError("redis-server --sentinel did not start")
                time.sleep(0.05)
        self._wait_synced(30)
        return self

    def _wait_synced(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        replica = self.servers[1 - self.master]
        while time.monotonic() < deadline:
            try:
                info = redis.Redis(host="127.0.0.1", port=replica.port).info("replication")
                if info.get("master_link_status") == "up":
                    return
            except redis.RedisError:
                pass
            time.sleep(0.05)
        try:
            tail = Path(replica.dir, f"redis-{replica.port}.log").read_text()[-400:]
        except OSError:
            tail = ""
        raise RuntimeError(f"the replica on port {replica.port} did not catch up with its master: {tail}")

    def current_master_port(self) -> int:
        assert self.sentinel is not None
        s = redis.Redis(host="127.0.0.1", port=self.sentinel.port)
        host, port = s.execute_command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", self.MASTER)
        return int(port)

    def failover(self, timeout: float = 60.0) -> None:
        """Kills the master once its replica is in sync, waits for the
        Sentinel to promote the replica, and starts the killed server again
        as the new replica (its sync is awaited by the next failover)."""
        self._wait_synced(timeout)
        old = self.servers[self.master]
        old_port = old.port
        old.kill()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.current_master_port() != old_port:
                    break
            except redis.RedisError:
                pass
            time.sleep(0.05)
        else:
            raise RuntimeError("the Sentinel did not promote the replica")
        self.master = 1 - self.master
        new_master = self.servers[self.master]
        old.extra = ["--replicaof", "127.0.0.1", str(new_master.port)]
        old.fixed_port = old_port
        old.start()

    def cpu_seconds(self) -> float:
        return sum(s.cpu_seconds() for s in self.servers)

    def close(self) -> None:
        for s in [*self.servers, *([self.sentinel] if self.sentinel else [])]:
            s.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
