"""The drill: senders and receivers as separate processes on a broker of
their own, with receivers killed, stalled and put back to older local state,
broker masters killed, and network faults injected; every received fact is
checked against what was sent.

Facts are a pure function of (aid, round), and a fact's timestamp names its
round, so the check needs no record of what was sent.
"""
from __future__ import annotations

import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import redis
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import IO, Any, Callable

from .. import Compressor, Fact, Reading, Receiver, Sender
from . import _broker as B
from ._gateway import Faults, Output, ReceiverGateway, SenderGateway
from ._status import COUNTERS, Reporter, sender_counts

BASE_MS = 1_700_000_000_000
_UNITS = ("Cel", "%RH", "hPa", "V")
_PERIODS = (2, 3, 5, 4)


def drill_fact(aid: int, rnd: int) -> Fact:
    """Values that change every 2, 3, 5 or 4 rounds, a fourth reading that
    comes and goes and a state word that flips now and then, so that diffs,
    heartbeats and template changes all occur."""
    n = 4 if (aid + rnd // 7) % 4 == 0 else 3
    readings = tuple(Reading(f"s{i}", "OK", ((aid * 7 + i * 13 + (rnd // _PERIODS[i]) * 11) % 997) / 10 + 0.25,
                             _UNITS[i]) for i in range(n))
    state = "WARN" if (aid + rnd // 11) % 5 == 0 else "OK"
    return Fact(f"n{aid}", state, BASE_MS + rnd * 1000, readings)


@dataclass
class DrillConfig:
    senders: int = 2
    receivers: int = 3
    partitions: int = 8
    sources: int = 1000
    rounds: int = 10
    kill: int = 0
    drop: float = 0.0
    duplicate: float = 0.0
    replay: float = 0.0
    seed: int = 1
    registry: str | None = None      # parent folder of the drill's files; None: a scratch folder under /tmp
    no_registry: bool = False        # kept for existing command lines: no gateway of the drill keeps registry files
    backlog: int = 0                 # entries per partition a sender lets wait; 0: about one round
    lease_ttl_ms: int = 3000
    timeout: float = 300.0
    keep: bool = False
    guard: bool = True               # False shows what the guards prevent
    poison: float = 0.0
    stall: int = 0                   # receivers SIGSTOPped past their lease, resumed, the next owner killed
    failover: int = 0                # broker masters killed (master, replica and Sentinel)
    power_loss: int = 0              # machines losing power: their receivers killed all at once, restarted empty
    separate_roots: bool = False     # every receiver on a machine of its own: a power loss takes one down
    progress: float = 0.0            # seconds between progress lines on the log; 0: none
    url: str = ""
    workdir: str = ""
    extra: dict[str, Any] = field(default_factory=dict)


# ---- child processes -----------------------------------------------------------

def _cpu_self() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return round(u.ru_utime + u.ru_stime, 3)


def _sender_main(cfg: DrillConfig, index: int) -> int:
    r = B.connect(cfg.url)
    faults = Faults(cfg.drop, cfg.duplicate, cfg.replay, seed=cfg.seed * 1000 + index, poison=cfg.poison)
    # No registry at the senders: a sender's first packet of every template in
    # an epoch is full anyway, so its registry would only cost saves.
    root = None
    aids = [a for a in range(1, cfg.sources + 1) if a % cfg.senders == index]
    with Compressor(4) as c:
        gw = SenderGateway(r, cfg.partitions, c, ctx_id=1, registry_root=root, faults=faults)
        backlog = cfg.backlog or max(64, min(2000, cfg.sources // cfg.partitions))
        report, facts = Reporter(r, "send"), 0
        for rnd in range(cfg.rounds):
            for at in range(0, len(aids), 256):
                _wait_backlog(r, cfg.partitions, backlog)
                facts += gw.publish([(a, drill_fact(a, rnd)) for a in aids[at:at + 256]])
                if cfg.progress:
                    # Before the next wait for the backlog, which may be long: one
                    # round trip a batch, small beside the batch's own publishes.
                    report({"facts": facts, **sender_counts(gw)})
        gw.drain(60)
        report({"facts": facts, **sender_counts(gw)})
        stats = {"published": gw.published, "failed": gw.dropped + gw.buffered, "unencodable": gw.unencodable,
                 "forced": gw.forced, "resync_requests": gw.resync_requests, "dropped": faults.dropped,
                 "duplicated": faults.duplicated, "replayed": faults.replayed, "poisoned": faults.poisoned,
                 "retries": gw.retries, "conflicts": gw.conflicts, "cpu_s": _cpu_self()}
        gw.close()
    Path(cfg.workdir, f"sender{index}.json").write_text(json.dumps(stats))
    return 0


def _wait_backlog(r: B.Client, partitions: int, limit: int) -> None:
    """Keeps the senders a bounded distance ahead of the receivers, as a real
    fleet's facts arrive at their own pace; the repair of a lost packet then
    comes within a bounded number of facts."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if B.backlog(r, partitions)[0] < limit:
                return
        except redis.RedisError:
            time.sleep(0.1)  # the broker is failing over: keep the distance once it is back
            continue
        time.sleep(0.01)


def _receiver_main(cfg: DrillConfig, name: str) -> int:
    stop: list[int] = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    r = B.connect(cfg.url)
    stats_path = Path(cfg.workdir, f"rx-{name}.json")
    with open(Path(cfg.workdir) / f"out-{name}.jsonl", "a", encoding="utf-8") as out:
        gw = ReceiverGateway(r, cfg.partitions, Output(r, out), name=name,
                             lease_ttl_ms=cfg.lease_ttl_ms, guard=cfg.guard, log=sys.stderr if cfg.keep else None)

        def write_stats() -> None:
            stats: dict[str, float] = dict(asdict(gw.counters))
            stats.update(acquired=gw.acquired, fenced=gw.fenced, restored_sources=gw.restored_sources,
                         restore_s=round(gw.restore_seconds, 3), cpu_s=_cpu_self())
            part = stats_path.with_suffix(".part")
            part.write_text(json.dumps(stats))
            part.replace(stats_path)

        # Written as it goes too: a receiver the drill kills or stops never
        # gets to the end, and its counts belong in the totals all the same.
        written = [time.monotonic()]

        def every() -> None:
            if time.monotonic() - written[0] >= 0.5:
                written[0] = time.monotonic()
                write_stats()

        gw.run(lambda: bool(stop), every=every)
        write_stats()
    return 0


# ---- orchestration ---------------------------------------------------------------

def _spawn(cfg_path: Path, role: str, arg: str) -> subprocess.Popen[bytes]:
    env = dict(os.environ)
    pkg_parent = str(Path(__file__).resolve().parents[3])
    env["PYTHONPATH"] = pkg_parent + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return subprocess.Popen([sys.executable, "-m", "brindlecrest.tkcore.fleet._drill", role, str(cfg_path), arg],
                            env=env, stdin=subprocess.DEVNULL, preexec_fn=lambda: B.die_with_parent(signal.SIGKILL))


def _drained(r: B.Client, partitions: int) -> bool:
    return B.backlog(r, partitions) == (0, 0)


@dataclass
class DrillResult:
    sent: int
    exact: int
    wrong: int
    lost: int
    resynced: int
    facts_per_s: float
    seconds: float
    broker_cpu_share: float
    details: dict[str, Any]

    def line(self) -> str:
        return (f"drill: sent {self.sent}, exact {self.exact}, wrong {self.wrong}, lost {self.lost}, "
                f"resynced {self.resynced}, {self.facts_per_s:.0f} facts/s")


class Checker:
    """Checks the facts receivers wrote out, as they come: ``update`` reads
    what was added to the output files since its last call. A line is taken
    once it is complete; ``update(final=True)`` also takes a last line a kill
    cut short, when it reads."""

    def __init__(self, workdir: Path, cfg: DrillConfig) -> None:
        self.workdir, self.cfg = workdir, cfg
        self.verdict: dict[tuple[int, int], bool] = {}
        self.expected: dict[tuple[int, int], dict[str, Any]] = {}
        self.outputs = 0
        self._at: dict[Path, int] = {}
        self._compressor = Compressor(4)
        self._tx, self._rx = Sender(2), Receiver(3)

    def close(self) -> None:
        self._tx.close()
        self._rx.close()
        self._compressor.close()

    def update(self, final: bool = False) -> None:
        for path in sorted(self.workdir.glob("out-*.jsonl")):
            at = self._at.get(path, 0)
            try:
                with open(path, "rb") as f:
                    f.seek(at)
                    data = f.read()
            except OSError:
                continue
            done = len(data) if final else data.rfind(b"\n") + 1
            self._at[path] = at + done
            for line in data[:done].splitlines():
                self._line(line)

    def _line(self, line: bytes) -> None:
        try:
            rec = json.loads(line)
            aid, fact = int(rec["aid"]), rec["fact"]
            rnd = (int(fact["t_raw"]) - BASE_MS) // 1000
        except (ValueError, KeyError, TypeError):
            return  # a line a kill cut short
        self.outputs += 1
        key = (aid, rnd)
        if key not in self.expected:
            if not (1 <= aid <= self.cfg.sources and 0 <= rnd < self.cfg.rounds):
                self.verdict[key] = False
                return
            want = self._rx.receive(self._tx.send(self._compressor, aid, drill_fact(aid, rnd), force_full=True))
            want.pop("__packet_meta__", None)
            self.expected[key] = want
        got = dict(fact)
        meta = got.pop("__packet_meta__", {})
        ok = got == self.expected[key] and meta.get("source_aid") == aid
        self.verdict[key] = self.verdict.get(key, True) and ok

    @property
    def wrong(self) -> int:
        return sum(1 for v in self.verdict.values() if not v)

    @property
    def received(self) -> int:
        return len(self.verdict)


def check(workdir: Path, cfg: DrillConfig, checker: Checker | None = None) -> tuple[int, int, dict[str, Any]]:
    """(exact, wrong, notes) over every fact any receiver wrote out."""
    own = checker is None
    c = checker if checker is not None else Checker(workdir, cfg)
    try:
        c.update(final=True)
        wrong = c.wrong
        return c.received - wrong, wrong, {"output_lines": c.outputs}
    finally:
        if own:
            c.close()


class Progress:
    """A line on ``log`` every ``seconds``: facts sent so far (as the
    senders report them on the broker), distinct facts received, wrong ones
    among them, and the rate of received facts."""

    def __init__(self, r: B.Client, checker: Checker, log: IO[str], seconds: float) -> None:
        self.r, self.checker, self.log, self.seconds = r, checker, log, seconds
        self.start = self.at = time.monotonic()
        self.sent = 0

    def __call__(self) -> None:
        now = time.monotonic()
        if self.seconds <= 0 or now - self.at < self.seconds:
            return
        self.at = now
        # Received first: checking takes a moment, and what was sent is
        # read after it, so it is never older than what was received.
        self.checker.update()
        try:
            got = self.r.hget(COUNTERS, "send.facts")
            # A failover may lose the last report: the figure never goes back.
            self.sent = max(self.sent, int(got or 0))
        except redis.RedisError:
            pass  # failing over: the last figure stands
        got_n = self.checker.received
        self.log.write(f"drill [{now - self.start:.1f} s]: sent {self.sent}, received {got_n}, "
                       f"wrong {self.checker.wrong}, {got_n / max(1e-9, now - self.start):.0f} facts/s\n")
        self.log.flush()


def run_drill(cfg: DrillConfig, log: IO[str] = sys.stderr) -> DrillResult:
    t0 = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    workdir = Path(tempfile.mkdtemp(prefix="tkdrill-", dir=cfg.registry))
    cfg.workdir = str(workdir)
    broker: B.LocalBroker | B.LocalReplicated = (B.LocalReplicated().start() if cfg.failover
                                                 else B.LocalBroker().start())
    procs: list[subprocess.Popen[bytes]] = []
    checker: Checker | None = None
    try:
        cfg.url = broker.url
        r = B.connect(cfg.url)
        B.setup(r, cfg.partitions)
        checker = Checker(workdir, cfg)
        progress = Progress(r, checker, log, cfg.progress)
        cfg_path = workdir / "drill.json"
        cfg_path.write_text(json.dumps(asdict(cfg)))
        rng = random.Random(cfg.seed)
        incarnation = 0
        receivers: dict[int, subprocess.Popen[bytes]] = {}
        stopped: set[int] = set()

        def restart(i: int) -> None:
            nonlocal incarnation
            if receivers[i].poll() is None:
                receivers[i].send_signal(signal.SIGKILL)
            receivers[i].wait()
            incarnation += 1
            receivers[i] = _spawn(cfg_path, "receiver", f"rx{i}-{incarnation}")
            procs.append(receivers[i])

        for i in range(cfg.receivers):
            receivers[i] = _spawn(cfg_path, "receiver", f"rx{i}-{incarnation}")
            procs.append(receivers[i])
        # Start sending once every partition has an owner.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and sum(bool(r.exists(B.lease(p))) for p in range(cfg.partitions)) < cfg.partitions:
            time.sleep(0.05)
        start = progress.start = progress.at = time.monotonic()
        senders = [_spawn(cfg_path, "sender", str(i)) for i in range(cfg.senders)]
        procs += senders
        events = (["kill"] * cfg.kill + ["stall"] * cfg.stall + ["power_loss"] * cfg.power_loss
                  + ["failover"] * cfg.failover)
        rng.shuffle(events)
        later: list[tuple[float, Callable[[], None]]] = []   # actions due at a time
        lease_s = cfg.lease_ttl_ms / 1000
        next_event = start + rng.uniform(0.2, 1.5)
        limit = start + cfg.timeout
        drained_at = None
        happened: dict[str, int] = {}
        while time.monotonic() < limit:
            now = time.monotonic()
            for due in [x for x in later if x[0] <= now]:
                later.remove(due)
                due[1]()
            free = [i for i in range(cfg.receivers) if i not in stopped]
            if events and now >= next_event and free and not later:
                kind = events.pop()
                happened[kind] = happened.get(kind, 0) + 1
                i = rng.choice(free)
                if kind == "kill":
                    restart(i)
                elif kind == "stall":
                    # Stopped past its lease; resumed; the owner that took
                    # its partitions meanwhile is killed soon after.
                    receivers[i].send_signal(signal.SIGSTOP)
                    stopped.add(i)
                    others = [j for j in free if j != i]

                    def resume(i: int = i, others: list[int] = others) -> None:
                        receivers[i].send_signal(signal.SIGCONT)
                        stopped.discard(i)
                        if others:
                            later.append((time.monotonic() + 0.3, lambda: restart(rng.choice(others))))
                    later.append((now + 1.7 * lease_s, resume))
                elif kind == "power_loss":
                    # Receivers keep nothing on disk: a power loss is every
                    # receiver of the machine killed at once (on one machine
                    # all of them), each restarting empty from the broker.
                    victims = [i] if cfg.separate_roots else free

                    def crash(victims: list[int] = victims) -> None:
                        for j in victims:
                            if receivers[j].poll() is None:
                                receivers[j].send_signal(signal.SIGKILL)
                            receivers[j].wait()
                        for j in victims:
                            restart(j)
                    later.append((now + rng.uniform(0.5, 1.0), crash))
                elif kind == "failover" and isinstance(broker, B.LocalReplicated):
                    try:
                        broker.failover()
                    except RuntimeError as e:
                        # A replica that never caught up on a loaded machine: no fault injected.
                        happened["failover"] -= 1
                        log.write(f"drill: failover skipped: {e}\n")
                next_event = time.monotonic() + rng.uniform(0.3, 1.5)
            if all(s.poll() is not None for s in senders) and not events and not later:
                try:
                    if _drained(r, cfg.partitions):
                        drained_at = time.monotonic()
                        break
                except redis.RedisError:
                    pass
            progress()
            time.sleep(0.02)
        for i in list(stopped):
            receivers[i].send_signal(signal.SIGCONT)
        elapsed = (drained_at or time.monotonic()) - start
        broker_cpu = broker.cpu_seconds()
        for s in senders:
            if s.poll() is None:
                s.kill()
            s.wait()
        senders_failed = sum(1 for s in senders if s.returncode != 0)
        for p in receivers.values():
            p.send_signal(signal.SIGTERM)
        for p in receivers.values():
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        broker.close()
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        children_cpu = usage.ru_utime + usage.ru_stime - before.ru_utime - before.ru_stime
        exact, wrong, notes = check(workdir, cfg, checker)
        details: dict[str, Any] = dict(notes)
        for f in workdir.glob("sender*.json"):
            for k, v in json.loads(f.read_text()).items():
                details["tx_" + k] = details.get("tx_" + k, 0) + v
        for f in workdir.glob("rx-*.json"):
            for k, v in json.loads(f.read_text()).items():
                details["rx_" + k] = details.get("rx_" + k, 0) + v
        details["drained"] = drained_at is not None
        details["faults_done"] = happened
        details["senders_failed"] = senders_failed
        # The machine may be shared: CPU time per fact says what the fleet
        # costs, whatever else runs beside it.
        details["cpu_us_per_fact"] = round(1e6 * children_cpu / max(1, exact + wrong), 1)
        details["broker_cpu_us_per_fact"] = round(1e6 * broker_cpu / max(1, exact + wrong), 1)
        details["load_average"] = os.getloadavg()[0]
        for side in ("tx", "rx"):
            if f"{side}_cpu_s" in details:
                details[f"{side}_cpu_us_per_fact"] = round(1e6 * details.pop(f"{side}_cpu_s") / max(1, exact + wrong), 1)
        details["wall_seconds"] = round(time.monotonic() - t0, 2)
        sent = cfg.sources * cfg.rounds
        result = DrillResult(sent, exact, wrong, sent - exact - wrong, details.get("rx_resynced", 0),
                             (exact + wrong) / elapsed if elapsed > 0 else 0.0, elapsed,
                             broker_cpu / children_cpu if children_cpu > 0 else 0.0, details)
        log.write(f"drill: {elapsed:.2f} s of traffic; broker {100 * result.broker_cpu_share:.0f}% of the CPU "
                  f"time; {json.dumps(details, sort_keys=True)}\n")
        return result
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        broker.close()
        if checker is not None:
            checker.close()  # its contexts are free for the next drill in this process
        if not cfg.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def _child(argv: list[str]) -> int:
    role, cfg_path, arg = argv
    cfg = DrillConfig(**json.loads(Path(cfg_path).read_text()))
    if role == "sender":
        return _sender_main(cfg, int(arg))
    return _receiver_main(cfg, arg)


if __name__ == "__main__":
    sys.exit(_child(sys.argv[1:]))
