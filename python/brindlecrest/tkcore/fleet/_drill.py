"""The drill: senders and receivers as separate processes on a broker of
their own, with receivers killed and network faults injected, and every
received fact checked against what was sent.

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
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import IO, Any

from .. import Compressor, Fact, Reading, Receiver, Sender
from . import _broker as B
from ._gateway import Faults, Output, ReceiverGateway, SenderGateway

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
    registry: str | None = None      # parent folder for registries; None: a scratch folder under /tmp
    no_registry: bool = False
    backlog: int = 0                 # entries per partition a sender lets wait; 0: about one round
    lease_ttl_ms: int = 3000
    timeout: float = 300.0
    keep: bool = False
    guard: bool = True               # False shows what the guards prevent
    url: str = ""
    workdir: str = ""
    extra: dict[str, Any] = field(default_factory=dict)


# ---- child processes -----------------------------------------------------------

def _cpu_self() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return round(u.ru_utime + u.ru_stime, 3)


def _sender_main(cfg: DrillConfig, index: int) -> int:
    r = B.connect(cfg.url)
    faults = Faults(cfg.drop, cfg.duplicate, cfg.replay, seed=cfg.seed * 1000 + index)
    # No registry at the senders: a sender's first packet of every template in
    # an epoch is full anyway, so its registry would only cost saves.
    root = None
    aids = [a for a in range(1, cfg.sources + 1) if a % cfg.senders == index]
    with Compressor(4) as c:
        gw = SenderGateway(r, cfg.partitions, c, ctx_id=1, registry_root=root, faults=faults)
        backlog = cfg.backlog or max(64, min(2000, cfg.sources // cfg.partitions))
        for rnd in range(cfg.rounds):
            for at in range(0, len(aids), 256):
                _wait_backlog(r, cfg.partitions, backlog)
                gw.publish([(a, drill_fact(a, rnd)) for a in aids[at:at + 256]])
        stats = {"published": gw.published, "failed": gw.failed, "unencodable": gw.unencodable,
                 "forced": gw.forced, "resync_requests": gw.resync_requests, "dropped": faults.dropped,
                 "duplicated": faults.duplicated, "replayed": faults.replayed, "cpu_s": _cpu_self()}
    Path(cfg.workdir, f"sender{index}.json").write_text(json.dumps(stats))
    return 0


def _wait_backlog(r: B.Client, partitions: int, limit: int) -> None:
    """Keeps the senders a bounded distance ahead of the receivers, as a real
    fleet's facts arrive at their own pace; the repair of a lost packet then
    comes within a bounded number of facts."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and B.backlog(r, partitions)[0] >= limit:
        time.sleep(0.01)


def _receiver_main(cfg: DrillConfig, name: str) -> int:
    stop: list[int] = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    r = B.connect(cfg.url)
    root = None if cfg.no_registry else str(Path(cfg.workdir) / "registry" / "rx")
    with open(Path(cfg.workdir) / f"out-{name}.jsonl", "a", encoding="utf-8") as out:
        gw = ReceiverGateway(r, cfg.partitions, Output(r, out), name=name, registry=root,
                             lease_ttl_ms=cfg.lease_ttl_ms, guard=cfg.guard)
        gw.run(lambda: bool(stop))
        stats = {"applied": gw.applied, "duplicates": gw.duplicates, "refused": gw.refused, "failed": gw.failed,
                 "resynced": gw.resynced, "malformed": gw.malformed, "acquired": gw.acquired, "cpu_s": _cpu_self()}
    Path(cfg.workdir, f"rx-{name}.json").write_text(json.dumps(stats))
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


def check(workdir: Path, cfg: DrillConfig) -> tuple[int, int, dict[str, Any]]:
    """(exact, wrong, notes) over every fact any receiver wrote out."""
    verdict: dict[tuple[int, int], bool] = {}
    outputs = 0
    with Compressor(4) as c:
        ref_tx, ref_rx = Sender(2), Receiver(3)
        expected: dict[tuple[int, int], dict[str, Any]] = {}
        for path in sorted(workdir.glob("out-*.jsonl")):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    try:
                        rec = json.loads(line)
                        aid, fact = int(rec["aid"]), rec["fact"]
                        rnd = (int(fact["t_raw"]) - BASE_MS) // 1000
                    except (ValueError, KeyError, TypeError):
                        continue  # a line a kill cut short
                    outputs += 1
                    key = (aid, rnd)
                    if key not in expected:
                        if not (1 <= aid <= cfg.sources and 0 <= rnd < cfg.rounds):
                            verdict[key] = False
                            continue
                        want = ref_rx.receive(ref_tx.send(c, aid, drill_fact(aid, rnd), force_full=True))
                        want.pop("__packet_meta__", None)
                        expected[key] = want
                    got = dict(fact)
                    meta = got.pop("__packet_meta__", {})
                    ok = got == expected[key] and meta.get("source_aid") == aid
                    verdict[key] = verdict.get(key, True) and ok
    exact = sum(1 for v in verdict.values() if v)
    return exact, len(verdict) - exact, {"output_lines": outputs}


def run_drill(cfg: DrillConfig, log: IO[str] = sys.stderr) -> DrillResult:
    t0 = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    workdir = Path(tempfile.mkdtemp(prefix="tkdrill-", dir=cfg.registry))
    cfg.workdir = str(workdir)
    broker = B.LocalBroker().start()
    procs: list[subprocess.Popen[bytes]] = []
    try:
        cfg.url = broker.url
        r = B.connect(cfg.url)
        B.setup(r, cfg.partitions)
        cfg_path = workdir / "drill.json"
        cfg_path.write_text(json.dumps(asdict(cfg)))
        rng = random.Random(cfg.seed)
        incarnation = 0
        receivers: dict[int, subprocess.Popen[bytes]] = {}
        for i in range(cfg.receivers):
            receivers[i] = _spawn(cfg_path, "receiver", f"rx{i}-{incarnation}")
            procs.append(receivers[i])
        # Start sending once every partition has an owner.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and sum(bool(r.exists(B.lease(p))) for p in range(cfg.partitions)) < cfg.partitions:
            time.sleep(0.05)
        start = time.monotonic()
        senders = [_spawn(cfg_path, "sender", str(i)) for i in range(cfg.senders)]
        procs += senders
        kills = cfg.kill
        next_kill = start + rng.uniform(0.2, 1.5)
        limit = start + cfg.timeout
        drained_at = None
        while time.monotonic() < limit:
            now = time.monotonic()
            if kills and now >= next_kill:
                i = rng.randrange(cfg.receivers)
                receivers[i].send_signal(signal.SIGKILL)
                receivers[i].wait()
                incarnation += 1
                receivers[i] = _spawn(cfg_path, "receiver", f"rx{i}-{incarnation}")
                procs.append(receivers[i])
                kills -= 1
                next_kill = now + rng.uniform(0.3, 1.5)
            if all(s.poll() is not None for s in senders) and not kills:
                if _drained(r, cfg.partitions):
                    drained_at = time.monotonic()
                    break
            time.sleep(0.02)
        elapsed = (drained_at or time.monotonic()) - start
        broker_cpu = broker.cpu_seconds()
        for s in senders:
            if s.poll() is None:
                s.kill()
            s.wait()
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
        exact, wrong, notes = check(workdir, cfg)
        details: dict[str, Any] = dict(notes)
        for f in workdir.glob("sender*.json"):
            for k, v in json.loads(f.read_text()).items():
                details["tx_" + k] = details.get("tx_" + k, 0) + v
        for f in workdir.glob("rx-*.json"):
            for k, v in json.loads(f.read_text()).items():
                details["rx_" + k] = details.get("rx_" + k, 0) + v
        details["drained"] = drained_at is not None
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
