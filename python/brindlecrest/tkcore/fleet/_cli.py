"""The tool's subcommands for running across machines: send, receive, drill,
status and repartition."""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import sys
import time
from typing import IO, TYPE_CHECKING, Any, Callable, Iterator, TypeVar, cast

from .._tool import add_fact_options

if TYPE_CHECKING:  # the broker client is imported only by the commands that need it
    from .. import Fact
    from . import _broker as B
    from . import _status as S
    from ._gateway import ReceiverGateway, SenderGateway

# Lines per publish: what a publish costs beside its facts (a round trip, a
# transaction, a look at resync requests) is paid once a batch.
_BATCH = 1000
_LINGER = 0.05  # seconds a partial batch waits for more input

_P = TypeVar("_P", bound=argparse.ArgumentParser)


def add_parsers(sub: argparse._SubParsersAction[_P]) -> None:
    s = sub.add_parser("send", help="JSON facts on stdin -> packets published to the broker")
    _add_broker_options(s)
    s.add_argument("--registry", metavar="ROOT",
                   help="this sender's registry folder (default: none; not needed, a restarted sender sends full "
                   "packets first)")
    s.add_argument("--ctx", type=int, default=1, help="fusion context id (default 1)")
    s.add_argument("--precision", type=int, default=4, help="decimal places of values (default 4)")
    add_fact_options(s)
    s.add_argument("--buffer", type=int, default=100_000, metavar="N",
                   help="packets kept for retry while the broker is away or full (default 100000)")
    s.add_argument("--max-backlog", type=int, default=100_000, metavar="N",
                   help="wait while a partition has about N packets waiting (default 100000; 0: never)")
    s.add_argument("--entry-per-packet", action="store_true",
                   help="publish one packet per stream entry, for receivers that read no other (default: up to "
                   "16 packets per entry)")
    s.add_argument("--retry-seconds", type=float, default=30.0, metavar="S",
                   help="at the end of input, how long to retry what is left (default 30)")
    _add_stats_option(s)

    r = sub.add_parser("receive", help="own partitions, decode their packets, write facts out",
                       epilog="Unit and state aliases and --seconds-autoscale act where a fact becomes a packet: "
                       "give them to send; facts arrive with them applied. --precision is needed on both ends, "
                       "since a packet carries its values as scaled integers.")
    _add_broker_options(r)
    r.add_argument("--registry", metavar="DIR",
                   help="no longer used: the state is kept in memory and checkpointed to the broker "
                   "(accepted so that existing command lines work; default: none)")
    r.add_argument("--out", default="-", help="JSON lines file, appended to (default - : standard output)")
    r.add_argument("--out-stream", metavar="KEY", help="also add every fact to this broker stream (default: none)")
    r.add_argument("--name", help="receiver name, unique in the fleet (default host-pid)")
    r.add_argument("--lease-ms", type=int, default=3000, help="partition lease time (default 3000)")
    r.add_argument("--idle-exit", type=float, metavar="S",
                   help="stop after S seconds without packets (default: never, run until stopped)")
    r.add_argument("--precision", type=int, default=4,
                   help="the senders' --precision, the same for every gateway of a fleet (default 4)")
    r.add_argument("--checkpoint-interval", type=float, default=1.0, metavar="S",
                   help="seconds between checkpoints of a partition's state to the broker, at most (default 1.0); "
                   "a new owner replays the entries since the last one")
    _add_stats_option(r)

    d = sub.add_parser("drill", help="a fleet on a broker of its own, under faults; checks every fact")
    d.add_argument("--senders", type=int, default=2, help="sender processes (default 2)")
    d.add_argument("--receivers", type=int, default=3, help="receiver processes (default 3)")
    d.add_argument("--partitions", type=int, default=8, help="partition count (default 8)")
    d.add_argument("--sources", type=int, default=1000, help="simulated sources (default 1000)")
    d.add_argument("--rounds", type=int, default=10, help="facts sent per source (default 10)")
    d.add_argument("--kill", type=int, default=0, help="receivers killed with SIGKILL and restarted (default 0)")
    d.add_argument("--drop", type=float, default=0.0, help="fraction of publishes lost (default 0.0)")
    d.add_argument("--duplicate", type=float, default=0.0, help="fraction of publishes sent twice (default 0.0)")
    d.add_argument("--replay", type=float, default=0.0, help="fraction of publishes sent again later (default 0.0)")
    d.add_argument("--poison", type=float, default=0.0,
                   help="fraction of publishes with a flipped high bit in the envelope (default 0.0)")
    d.add_argument("--stall", type=int, default=0,
                   help="receivers stopped (SIGSTOP) past their lease, resumed, their successor killed (default 0)")
    d.add_argument("--broker-failover", type=int, default=0,
                   help="run on a master, a replica and a Sentinel; kill the master this many times (default 0)")
    d.add_argument("--power-loss", type=int, default=0,
                   help="power losses: the receivers of a machine killed at once and restarted with nothing local "
                   "(default 0)")
    d.add_argument("--separate-roots", action="store_true",
                   help="every receiver on a machine of its own, so a power loss takes one down, not all (default: off)")
    d.add_argument("--seed", type=int, default=1, help="seed of the faults and the facts (default 1)")
    d.add_argument("--registry", metavar="DIR", help="folder for the drill's working files (default /tmp)")
    d.add_argument("--no-registry", action="store_true",
                   help="accepted for existing command lines: no gateway of the drill keeps registry files "
                   "(default: off)")
    d.add_argument("--timeout", type=float, default=300.0, help="seconds of traffic at most (default 300)")
    d.add_argument("--stats-interval", type=float, default=_DRILL_PROGRESS, metavar="S",
                   help=f"print progress to standard error every S seconds (default {_DRILL_PROGRESS:g}; 0: never)")
    d.add_argument("--unguarded", action="store_true", help=argparse.SUPPRESS)

    st = sub.add_parser("status", help="a running fleet: owners, backlog, resync requests, counters",
                        epilog="Counters are the fleet's totals as the gateways last reported them (every "
                        "--stats-interval, and when they stop).")
    st.add_argument("--broker", required=True, help="the fleet's broker URL, as given to its gateways (required, no default)")
    st.add_argument("--json", action="store_true", help="one JSON object instead of text (default: text)")

    rp = sub.add_parser("repartition", help="change the fleet's partition count (fleet stopped and drained)",
                        description="Changes the partition count recorded on the broker and moves every "
                        "source's checkpoint to its new partition. Runs only when no gateway runs and every "
                        "partition's stream is done; otherwise says what is still live and changes nothing. "
                        "Procedure: stop the senders, let the receivers finish the backlog (tkcore status "
                        "shows 0), stop the receivers, run this, start every gateway with the new --partitions.")
    rp.add_argument("--broker", required=True, help="the fleet's broker URL (required, no default)")
    rp.add_argument("--partitions", type=int, required=True, help="the new partition count (required, no default)")
    rp.add_argument("--wait", type=float, default=0.0, metavar="S",
                    help="wait up to S seconds for leases to run out and stopped gateways to fall silent "
                    "(default 0)")


def _input_lines(stream: IO[str]) -> Iterator[list[bytes] | list[str] | None]:
    """Lines of input as they come, a read's worth at a time (bytes when
    read from a descriptor, one str at a time from any other stream); None
    when no more input came for a moment, so a partial batch goes out
    instead of waiting for the next fact."""
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        for line in stream:
            yield [line]
        return
    buf = b""
    while True:
        ready, _, _ = select.select([fd], [], [], _LINGER)
        if not ready:
            yield None
            continue
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        buf += chunk
        *done, buf = buf.split(b"\n")
        if done:
            yield done
    if buf:
        yield [buf]


_STATS_DEFAULT = 10.0
_MOST_PARTITIONS = 1_000_000  # status reads each partition: a count beyond is no fleet that works
_DRILL_PROGRESS = 5.0


class _Every:
    """Calls ``what`` at most once every ``seconds`` (never when 0)."""

    def __init__(self, seconds: float, what: Callable[[], None]) -> None:
        self.seconds, self.what = seconds, what
        self.start = self.at = time.monotonic()

    def __call__(self) -> None:
        now = time.monotonic()
        if self.seconds > 0 and now - self.at >= self.seconds:
            self.at = now
            self.what()

    def elapsed(self) -> str:
        return f"{time.monotonic() - self.start:.1f} s"


def _check(args: argparse.Namespace, *rules: tuple[str, bool, str]) -> None:
    """Usage errors: (option, ok, what it must be) for each rule."""
    for option, ok, must in rules:
        if not ok:
            raise _usage(f"--{option} must be {must}, not {getattr(args, option.replace('-', '_'))}")


def _usage(message: str) -> Exception:
    from .._tool import UsageError
    return UsageError(message)


def _connect(url: str, partitions: int, precision: int) -> B.Client:
    """A client of the broker at ``url``, the fleet's partition count and
    precision checked against the ones the broker recorded."""
    import redis

    from .._tool import RunError
    from . import _broker as B
    try:
        r = B.connect(url)
    except ValueError as e:
        raise _usage(f"--broker {url}: {e}") from None
    try:
        B.setup(r, partitions, precision)
    except redis.RedisError as e:
        raise RunError(f"cannot reach the broker at {url}: {e}") from None
    return r


def _add_broker_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--broker", required=True,
                   help="redis://HOST:PORT/DB or redis+sentinel://HOST:PORT[,HOST:PORT...]/MASTER/DB "
                   "(required, no default)")
    p.add_argument("--partitions", type=int, required=True,
                   help="partition count, the same for every gateway (required, no default)")


def _add_stats_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--stats-interval", type=float, default=_STATS_DEFAULT, metavar="S",
                   help=f"print the counters to standard error every S seconds (default {_STATS_DEFAULT:g}; "
                   "0: only at exit)")


def _send_counters(gw: SenderGateway, left: int = 0) -> str:
    return (f"published {gw.published}, waiting {gw.buffered - left}, dropped {gw.dropped + left} (buffer full or "
            f"broker away), not encodable {gw.unencodable}, sent full on request {gw.forced}, retries {gw.retries}, "
            f"sources also sent by another sender {gw.conflicts}")


def _receive_counters(gw: ReceiverGateway) -> str:
    c = gw.counters
    return (f"applied {c.applied}, duplicates dropped {c.duplicates} (of an older epoch {c.older_epoch}), refused "
            f"after a gap {c.refused}, refused by the library {c.failed}, poison refused {c.poisoned}, damaged "
            f"envelopes refused {c.damaged}, malformed {c.malformed}, envelopes without a CRC {c.unchecked}, "
            f"repaired {c.resynced}, leases lost {gw.fenced}")


def cmd_send(args: argparse.Namespace, inp: IO[str], err: IO[str]) -> int:
    from .. import Compressor
    from .._json_facts import fact_from_json
    from .._tool import aliases
    from . import _status as S
    from ._gateway import SenderGateway

    _check(args, ("partitions", args.partitions >= 1, "at least 1"),
           ("precision", 0 <= args.precision <= 18, "0..18"),
           ("ctx", args.ctx >= 0, "0 or more"),
           ("aid", args.aid is None or 0 <= args.aid <= 0xFFFFFFFF, "0..4294967295"),
           ("buffer", args.buffer >= 1, "at least 1"),
           ("max-backlog", args.max_backlog >= 0, "0 or more"),
           ("retry-seconds", args.retry_seconds >= 0, "0 or more"),
           ("stats-interval", args.stats_interval >= 0, "0 or more"))
    unit_aliases, state_aliases = aliases(args.unit_alias), aliases(args.state_alias)
    r = _connect(args.broker, args.partitions, args.precision)
    compressor = Compressor(args.precision, seconds_autoscale=args.seconds_autoscale,
                            unit_aliases=unit_aliases, state_aliases=state_aliases)
    failed = 0

    def bad(number: int, message: str) -> None:
        nonlocal failed
        failed += 1
        err.write(f"tkcore: <stdin>:{number}: {message}\n")

    with compressor:
        gw = SenderGateway(r, args.partitions, compressor, ctx_id=args.ctx, registry_root=args.registry,
                           buffer_limit=args.buffer, max_backlog=args.max_backlog, log=err,
                           bundled=not args.entry_per_packet)
        to_broker = S.Reporter(r, "send")

        def report(last: bool = False) -> None:
            def where(pipe: Any) -> None:  # how far this sender has read the resync requests
                if last:
                    pipe.hdel(S.RESYNC_READ, str(gw.epoch))
                else:
                    pipe.hset(S.RESYNC_READ, str(gw.epoch), gw._resync_id)
            to_broker(S.sender_counts(gw), where)

        def show() -> None:
            if args.stats_interval:
                err.write(f"send [{stats.elapsed()}]: {_send_counters(gw)}\n")
                err.flush()
            report()
        # The broker gets the counters even when they are shown only at exit.
        stats = _Every(args.stats_interval or _STATS_DEFAULT, show)
        # Lines read and not yet published; pending[0] is line number ``first``.
        # Blank lines stay in: the slow reader skips them, and the numbers
        # of the lines after them stay right.
        pending: list[bytes] = []
        first = 1
        texts: dict[int, str] = {}   # by number, lines of a stream without a descriptor, as it gave them

        def slow(i: int) -> tuple[int, Fact] | None:
            # The reader of any line the native one leaves: it says what is wrong.
            text = texts.get(first + i)
            line = (text if text is not None else pending[i].decode("utf-8", "replace")).strip()
            if not line:
                return None
            obj = json.loads(line)
            aid = obj.get("aid", args.aid) if isinstance(obj, dict) else None
            if not isinstance(aid, int) or isinstance(aid, bool) or not 0 <= aid <= 0xFFFFFFFF:
                raise ValueError("no source aid: give \"aid\" in the line or --aid")
            return aid, fact_from_json(obj)

        def publish(n: int) -> None:
            nonlocal first
            at = first
            gw.publish_lines(pending[:n] if n < len(pending) else pending, args.aid,
                             lambda i, message: bad(at + i, message), slow)
            del pending[:n]
            first += n
            if texts:
                for k in [k for k in texts if k < first]:
                    del texts[k]

        for lines in _input_lines(inp):
            if lines is None:
                if pending:
                    publish(len(pending))
                else:
                    gw.poll_resync()
                    gw.flush()
            else:
                if lines and isinstance(lines[0], str):
                    for line in cast("list[str]", lines):
                        texts[first + len(pending)] = line
                        pending.append(line.encode("utf-8", "surrogatepass"))
                else:
                    pending.extend(cast("list[bytes]", lines))
                while len(pending) >= _BATCH:
                    publish(_BATCH)
            stats()
        if pending:
            publish(len(pending))
        left = 0 if gw.drain(args.retry_seconds) else gw.buffered
        report(last=True)
        gw.close()
    err.write(f"send: {_send_counters(gw, left)}\n")
    return 1 if failed or gw.dropped or left or gw.unencodable or gw.conflicts else 0


def _keep_freed_memory() -> None:
    """A busy receiver frees and takes again megabytes every batch (decoded
    lines, checkpoint records). By default the C library hands freed memory
    back to the system at once, and every page of it is faulted in again by
    the next batch: about a tenth of a receiver's CPU. Up to 64 MiB of freed
    memory stays with the process instead."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return  # not the GNU C library
    mallopt(-1, 64 << 20)   # M_TRIM_THRESHOLD
    mallopt(-3, 16 << 20)   # M_MMAP_THRESHOLD: fixed, so the one above stays as set


def cmd_receive(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    from .._tool import RunError
    from . import _status as S
    from ._gateway import Output, ReceiverGateway

    _check(args, ("partitions", args.partitions >= 1, "at least 1"),
           ("precision", 0 <= args.precision <= 18, "0..18"),
           ("lease-ms", args.lease_ms >= 100, "at least 100"),
           ("idle-exit", args.idle_exit is None or args.idle_exit >= 0, "0 or more"),
           ("stats-interval", args.stats_interval >= 0, "0 or more"),
           ("checkpoint-interval", args.checkpoint_interval >= 0, "0 or more"))
    _keep_freed_memory()
    stop: list[int] = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    # The output first: a receiver that cannot write must not take partitions.
    try:
        text = out if args.out == "-" else open(args.out, "a", encoding="utf-8")
    except OSError as e:
        raise RunError(f"--out {args.out}: cannot open: {e.strerror or e}") from None
    try:
        r = _connect(args.broker, args.partitions, args.precision)
        name = args.name or f"{socket.gethostname()}-{os.getpid()}"
        if args.registry:
            err.write("tkcore receive: --registry is no longer needed: the state is kept in memory and "
                      "checkpointed to the broker\n")
            err.flush()
        gw = ReceiverGateway(r, args.partitions, Output(r, text, args.out_stream), name=name,
                             lease_ttl_ms=args.lease_ms, log=err, precision=args.precision,
                             checkpoint_interval=args.checkpoint_interval)

        to_broker = S.Reporter(r, "receive")

        def show() -> None:
            if args.stats_interval:
                err.write(f"receive [{stats.elapsed()}]: {_receive_counters(gw)}, partitions owned "
                          f"{len(gw.owned)}\n")
                err.flush()
            to_broker(S.receiver_counts(gw))
        stats = _Every(args.stats_interval or _STATS_DEFAULT, show)
        try:
            gw.run(lambda: bool(stop), idle_exit=args.idle_exit, every=stats)
        finally:
            to_broker(S.receiver_counts(gw))
    finally:
        if text is not out:
            text.close()
    err.write(f"receive: {_receive_counters(gw)}\n")
    return 0


def cmd_drill(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    from ._drill import DrillConfig, run_drill

    _check(args, *((name, getattr(args, name) >= 1, "at least 1")
                   for name in ("senders", "receivers", "partitions", "sources", "rounds")),
           *((name, 0.0 <= getattr(args, name) < 1.0, "a fraction in [0, 1)")
             for name in ("drop", "duplicate", "replay", "poison")),
           ("timeout", args.timeout > 0, "above 0"), ("stats-interval", args.stats_interval >= 0, "0 or more"))
    cfg = DrillConfig(senders=args.senders, receivers=args.receivers, partitions=args.partitions,
                      sources=args.sources, rounds=args.rounds, kill=max(0, args.kill), drop=args.drop,
                      duplicate=args.duplicate, replay=args.replay, seed=args.seed, registry=args.registry,
                      no_registry=args.no_registry, timeout=args.timeout, guard=not args.unguarded,
                      poison=args.poison, stall=max(0, args.stall), failover=max(0, args.broker_failover),
                      power_loss=max(0, args.power_loss), separate_roots=args.separate_roots,
                      progress=args.stats_interval)
    result = run_drill(cfg, err)
    out.write(result.line() + "\n")
    out.flush()
    ok = result.wrong == 0 and result.details.get("drained") and not result.details.get("senders_failed")
    return 0 if ok else 1


def _reach(url: str) -> B.Client:
    """A client of the broker at ``url`` that answered once."""
    import redis

    from .._tool import RunError
    from . import _broker as B
    try:
        r = B.connect(url)
    except ValueError as e:
        raise _usage(f"--broker {url}: {e}") from None
    try:
        r.ping()
    except redis.RedisError as e:
        raise RunError(f"cannot reach the broker at {url}: {e}") from None
    return r


def _recorded(r: B.Client, url: str) -> tuple[int | None, int | None]:
    from .._tool import RunError
    from . import _broker as B
    from . import _status as S
    try:
        return S.recorded_partitions(r)
    except ValueError:
        raise RunError(f"the broker at {url} holds no readable partition count in {B.PARTITIONS}: "
                       "not a fleet of these gateways?") from None


def cmd_status(args: argparse.Namespace, out: IO[str]) -> int:
    from .._tool import RunError
    from . import _status as S
    r = _reach(args.broker)
    count = _recorded(r, args.broker)[0]
    if count is None:
        raise RunError(f"no fleet on {args.broker}: no gateway has recorded a partition count there")
    if count > _MOST_PARTITIONS:
        raise RunError(f"the broker at {args.broker} records {count} partitions, more than status reads "
                       f"({_MOST_PARTITIONS})")
    st = S.gather(r)
    if args.json:
        out.write(json.dumps({"broker": args.broker, **st.as_json()}, sort_keys=True) + "\n")
    else:
        out.write(S.render(st, args.broker))
    out.flush()
    return 0


def cmd_repartition(args: argparse.Namespace, out: IO[str]) -> int:
    from .._tool import RunError
    from . import _status as S
    _check(args, ("partitions", 1 <= args.partitions <= _MOST_PARTITIONS, f"1..{_MOST_PARTITIONS}"),
           ("wait", args.wait >= 0, "0 or more"))
    r = _reach(args.broker)
    count, moving = _recorded(r, args.broker)
    if count is None:
        raise RunError(f"no fleet on {args.broker}: no gateway has recorded a partition count there; "
                       "start the gateways with the count you want")
    if max(count, moving or 0) > _MOST_PARTITIONS:
        raise RunError(f"the broker at {args.broker} records {count} partitions, more than repartition reads "
                       f"({_MOST_PARTITIONS})")
    if args.wait:
        S.wait_quiet(r, args.wait)
    try:
        old, moved = S.repartition(r, args.partitions)
    except S.StillLive as e:
        raise RunError(f"not repartitioned, the fleet on {args.broker} is not stopped and drained: {e}") from None
    if old == args.partitions and not moved:
        out.write(f"repartition: the fleet already has {old} partitions; nothing changed\n")
    else:
        out.write(f"repartition: {old} -> {args.partitions} partitions, checkpoints of {moved} sources moved; "
                  f"start every gateway with --partitions {args.partitions}\n")
    return 0


def _unusable_count(url: str) -> str:
    """Why the broker's partition count is not a number: a repartition under
    way (or cut short), or a value these gateways never write."""
    import redis

    from . import _broker as B
    from . import _status as S
    try:
        S.recorded_partitions(B.connect(url))
    except (redis.RedisError, ValueError):
        return (f"the broker at {url} holds no readable partition count in {B.PARTITIONS}: not a fleet of "
                "these gateways?")
    return (f"the broker at {url} is changing its partition count: a repartition is running or was cut short "
            "(tkcore status tells; run tkcore repartition again to finish it)")


COMMANDS = ("send", "receive", "drill", "status", "repartition")


def dispatch(args: argparse.Namespace) -> int | None:
    """Runs one of these subcommands; None when the command is not one.
    What an operator can cause ends as one line naming the cause: a usage
    error (exit 2) or a run error (exit 1)."""
    if args.command not in COMMANDS:
        return None
    import redis

    from .._tool import RunError
    from . import _broker as B
    try:
        if args.command == "send":
            return cmd_send(args, sys.stdin, sys.stderr)
        if args.command == "receive":
            return cmd_receive(args, sys.stdout, sys.stderr)
        if args.command == "status":
            return cmd_status(args, sys.stdout)
        if args.command == "repartition":
            return cmd_repartition(args, sys.stdout)
        return cmd_drill(args, sys.stdout, sys.stderr)
    except B.FleetMismatch as e:
        if isinstance(e, B.PartitionMismatch) and e.recorded < 0:  # not a number
            raise RunError(_unusable_count(args.broker)) from None
        raise _usage(str(e)) from None
    except redis.RedisError as e:
        at = f" at {args.broker}" if getattr(args, "broker", None) else ""
        raise RunError(f"the broker{at} failed: {e}") from None
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            raise
        where = f"{e.filename}: " if e.filename else ""
        raise RunError(f"{where}{e.strerror or e}") from None
