"""End-to-end speed of a fleet without faults, state persisted: real
`tkcore send` and `tkcore receive` processes on a broker of their own
(127.0.0.1, a free port), fed a trace of JSON facts.

    PYTHONPATH=build/lib /usr/bin/python3 bench/fleet_speed.py [--rounds R] [--sources N] [--facts F]
        [--broker-stats]

Setups, interleaved round by round:
  2x3             2 senders, 3 receivers, 8 partitions
  2x3 unguarded   the same with the receivers' sequence guards off
  2x3 no CRC      the same with the receivers' envelope CRC check off
                  (patched in the receiver processes, bench only; shown
                  "n/a" when the code under test has no Python check to patch)
  1+1 per core    2 senders and 2 receivers, sender i and receiver i pinned
                  to core i with sched_setaffinity
  sender alone    one sender and no receiver: what a sender costs, with
                  nothing else of the fleet competing for the cores

The trace: per source, 6 readings of one of two device kinds; every other
source also carries a location text of its own. Values walk a little every
fact, so full, diff and heartbeat packets all occur.

Per run: facts/s by the wall clock (from the senders' start to the last fact
written out by a receiver), the steady rate (the facts between the first
and the last tenth of the trace written out, over the time between; the
senders' interpreter start and the last partial batches are left out), and CPU microseconds per fact of the senders, the
receivers and the broker. A sender's CPU time is taken net of what a
sender given no input costs (start, imports, greeting); a receiver's is
counted from when the partitions have their owners. Medians over
the rounds; under root the gateways run at real-time priority (chrt -f 10).
A micro-benchmark prints what the envelope (wrap, unwrap and its CRC) costs
per packet in the Python that runs it.

The script uses only what every version of the package has, so the same file
measures an older build: give its lib folder with --lib, and the newer one
with a second --lib to have their runs interleaved.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

BASE_MS = 1_700_000_000_000
KINDS = {
    "env": [("t", "Cel", 21.5, 0.1), ("h", "%RH", 45.0, 0.5), ("p", "hPa", 1013.2, 0.2),
            ("co2", "ppm", 600.0, 5.0), ("voc", "ppb", 120.0, 2.0), ("bat", "V", 3.61, 0.0)],
    "power": [("u", "V", 230.1, 0.3), ("i", "A", 4.2, 0.1), ("pw", "W", 966.4, 8.0),
              ("e", "kWh", 1520.25, 0.01), ("f", "Hz", 50.0, 0.01), ("pf", "1", 0.97, 0.0)],
}

# What a receiver child runs instead of the plain command when a guard is
# switched off. Only names every version has are touched; what is missing
# is reported and the run is skipped.
_CHILD = r"""
import sys, zlib
mode = sys.argv[1]
from brindlecrest.tkcore.fleet import _gateway, _core, _guard
if "unguarded" in mode:
    init = _gateway.ReceiverGateway.__init__
    def unguarded(self, *a, **k):
        k["guard"] = False
        init(self, *a, **k)
    _gateway.ReceiverGateway.__init__ = unguarded
if "nocrc" in mode:
    if not hasattr(_core, "unwrap"):
        sys.stderr.write("fleet_speed: no Python CRC check to switch off\n")
        sys.exit(3)
    def unchecked(message):
        if _guard.is_legacy(message):
            return _guard.unwrap(message)
        if len(message) < _guard.ENVELOPE_BYTES + 12:
            raise ValueError("message too short for an envelope and a packet")
        _, epoch, seq, tprev = _guard.ENVELOPE.unpack_from(message)
        return epoch, seq, tprev, message[_guard.ENVELOPE_BYTES:]
    _core.unwrap = unchecked
from brindlecrest.tkcore.cli import main
sys.argv = ["tkcore", *sys.argv[2:]]
sys.exit(main(sys.argv[1:]))
"""

SETUPS = {
    "2x3": dict(senders=2, receivers=3, mode=""),
    "2x3 unguarded": dict(senders=2, receivers=3, mode="unguarded"),
    "2x3 no CRC": dict(senders=2, receivers=3, mode="nocrc"),
    "1+1 per core": dict(senders=2, receivers=2, mode="", pinned=True),
    "sender alone": dict(senders=1, receivers=0, mode=""),
}


def write_trace(folder: Path, sources: int, facts: int, senders: int) -> list[Path]:
    """One JSON-lines file per sender: its sources (aid % senders), round
    after round. The names carry the sender count: setups with 1 and 2
    senders share the folder, and a lone sender must get the whole trace."""
    rng = random.Random(11)
    kinds = list(KINDS)
    state: dict[int, list[float]] = {}
    files = [open(folder / f"trace{senders}-{i}.jsonl", "w", encoding="utf-8") for i in range(senders)]
    try:
        for rnd in range(facts):
            for aid in range(1, sources + 1):
                kind = KINDS[kinds[aid % 2]]
                vals = state.setdefault(aid, [base + rng.uniform(-step, step) * 10 for _, _, base, step in kind])
                readings = []
                for j, (sid, unit, _, step) in enumerate(kind):
                    if step and rng.random() < 0.5:
                        vals[j] += rng.choice((-step, step))
                    readings.append([sid, "OK", round(vals[j], 2), unit])
                obj: dict[str, Any] = {"aid": aid, "source_id": f"dev-{aid:06d}", "state": "OK",
                                       "timestamp": BASE_MS + rnd * 10_000, "readings": readings}
                if aid % 2:
                    obj["extra_text"] = f"site {aid % 97}, building {aid % 13}, room {aid}"
                files[aid % senders].write(json.dumps(obj, separators=(",", ":")) + "\n")
    finally:
        for f in files:
            f.close()
    return [folder / f"trace{senders}-{i}.jsonl" for i in range(senders)]


def cpu_of(pid: int) -> float:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def reap(p: subprocess.Popen[bytes], timeout: float) -> float:
    """Waits for a child (SIGKILL after ``timeout``); its CPU seconds. A
    child reaped before gives the same figure again."""
    cpu = getattr(p, "bench_cpu", None)
    if cpu is None:
        cpu = _reap(p, timeout)
        setattr(p, "bench_cpu", cpu)
    return float(cpu)


def _reap(p: subprocess.Popen[bytes], timeout: float) -> float:
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            return float(usage.ru_utime + usage.ru_stime)
        if time.monotonic() > deadline:
            p.kill()
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            return float(usage.ru_utime + usage.ru_stime)
        time.sleep(0.01)


def start_cost(args: argparse.Namespace, work: Path, lib: str) -> float:
    """CPU seconds of a `tkcore send` given no input (start, imports, the
    broker's greeting, exit): taken off the senders' figures, which are then
    per fact of a long-running sender. Median of three."""
    from brindlecrest.tkcore.fleet import _broker as B

    env = dict(os.environ, PYTHONPATH=lib, BC_LIB_DIR=lib)
    folder = Path(tempfile.mkdtemp(prefix="start-", dir=work))
    costs = []
    with B.LocalBroker(folder=str(folder)) as broker:
        for _ in range(3):
            p = subprocess.Popen([sys.executable, "-m", "brindlecrest.tkcore", "send", "--broker", broker.url,
                                  "--partitions", str(args.partitions), "--stats-interval", "0"],
                                 env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            costs.append(reap(p, 30))
    return statistics.median(costs)


def run_once(cfg: dict[str, Any], args: argparse.Namespace, work: Path, traces: dict[int, list[Path]],
             total: int, lib: str, started: float) -> dict[str, float] | None:
    import redis

    from brindlecrest.tkcore.fleet import _broker as B

    env = dict(os.environ, PYTHONPATH=lib, BC_LIB_DIR=lib)
    rt = ["chrt", "-f", "10"] if os.geteuid() == 0 and shutil.which("chrt") and not args.no_rt else []
    run = Path(tempfile.mkdtemp(prefix="run-", dir=work))
    (run / "broker").mkdir()
    broker = B.LocalBroker(folder=str(run / "broker")).start()
    procs: list[subprocess.Popen[bytes]] = []
    try:
        r = B.connect(broker.url)
        common = ["--broker", broker.url, "--partitions", str(args.partitions), "--stats-interval", "0"]

        def pin(core: int | None) -> Any:
            def pre() -> None:
                B.die_with_parent(signal.SIGKILL)
                if core is not None:
                    os.sched_setaffinity(0, {core % (os.cpu_count() or 1)})
            return pre

        receivers = []
        for i in range(cfg["receivers"]):
            rx_args = ["receive", *common, "--out", str(run / f"out{i}.jsonl"), "--registry", str(run / f"cache{i}"),
                       "--name", f"rx{i}"]
            if cfg["mode"]:
                cmd = [*rt, sys.executable, "-c", _CHILD, cfg["mode"], *rx_args]
            else:
                cmd = [*rt, sys.executable, "-m", "brindlecrest.tkcore", *rx_args]
            p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(run / f"rx{i}.err", "wb"),
                                 preexec_fn=pin(i if cfg.get("pinned") else None))
            receivers.append(p)
            procs.append(p)
        deadline = time.monotonic() + 30
        while receivers and sum(bool(r.exists(B.lease(p))) for p in range(args.partitions)) < args.partitions:
            if time.monotonic() > deadline or any(p.poll() is not None for p in receivers):
                err = (run / "rx0.err").read_text(errors="replace").strip()
                print(f"  receivers did not take the partitions: {err[-300:]}", file=sys.stderr)
                return None
            time.sleep(0.05)
        if receivers:
            time.sleep(0.3)  # every receiver has its fair share, none is restoring
        rx_cpu0 = sum(cpu_of(p.pid) for p in receivers)
        broker_cpu0 = broker.cpu_seconds()
        t0 = time.monotonic()
        senders = []
        for i, trace in enumerate(traces[cfg["senders"]]):
            with open(trace, "rb") as inp:
                p = subprocess.Popen([*rt, sys.executable, "-m", "brindlecrest.tkcore", "send", *common],
                                     env=env, stdin=inp, stdout=subprocess.DEVNULL,
                                     stderr=open(run / f"tx{i}.err", "wb"),
                                     preexec_fn=pin(i if cfg.get("pinned") else None))
            senders.append(p)
            procs.append(p)
        outs = [run / f"out{i}.jsonl" for i in range(cfg["receivers"])]
        seen = [0] * max(1, len(outs))
        at = [0] * len(outs)
        marks: list[float] = []   # when a tenth, and nine tenths, of the trace had arrived
        limit = t0 + args.timeout
        if not receivers:
            # The senders alone: done when they have published everything.
            for p in senders:
                reap(p, max(0.0, limit - time.monotonic()))
            seen[:] = [total]
        while receivers and sum(seen) < total and time.monotonic() < limit:
            for i, path in enumerate(outs):
                try:
                    with open(path, "rb") as f:
                        f.seek(at[i])
                        data = f.read()
                except OSError:
                    continue
                at[i] += len(data)
                seen[i] += data.count(b"\n")
            while len(marks) < 2 and sum(seen) >= total * (1 + 8 * len(marks)) // 10:
                marks.append(time.monotonic())
            time.sleep(0.01)
        t1 = time.monotonic()
        broker_cpu = broker.cpu_seconds() - broker_cpu0
        if args.broker_stats:
            stats = sorted(r.info("commandstats").items(), key=lambda kv: -float(kv[1]["usec"]))[:8]
            print("    broker, us of CPU per fact by command: " +
                  ", ".join(f"{k.removeprefix('cmdstat_')} {v['usec'] / total:.2f}" for k, v in stats), file=sys.stderr)
        tx_cpu = sum(reap(p, 30) - started for p in senders)
        for p in receivers:
            p.send_signal(signal.SIGTERM)
        rx_cpu = sum(reap(p, 30) for p in receivers) - rx_cpu0
        got = sum(seen)
        # What the senders say they published: a trace that is not the
        # whole of it would give figures per fact that were never sent.
        published = sum(int(m.group(1)) for i in range(len(senders))
                        for m in [re.search(rb"^send: published (\d+)", (run / f"tx{i}.err").read_bytes(), re.M)] if m)
        if published != total:
            print(f"  the senders published {published} of {total} facts", file=sys.stderr)
            return None
        if got != total or any(p.returncode != 0 for p in senders):
            tail = (run / "tx0.err").read_text(errors="replace").strip()[-300:]
            print(f"  {got} of {total} facts arrived in {t1 - t0:.1f} s; sender exits "
                  f"{[p.returncode for p in senders]}: {tail}", file=sys.stderr)
            return None
        steady = 0.8 * total / (marks[1] - marks[0]) if len(marks) == 2 and marks[1] > marks[0] else 0.0
        return {"facts_s": total / (t1 - t0), "steady": steady, "tx": 1e6 * tx_cpu / total, "rx": 1e6 * rx_cpu / total,
                "broker": 1e6 * broker_cpu / total}
    except redis.RedisError as e:
        print(f"  broker: {e}", file=sys.stderr)
        return None
    finally:
        for p in procs:
            if p.returncode is None and p.poll() is None:
                p.kill()
                p.wait()
        broker.close()
        shutil.rmtree(run, ignore_errors=True)


_MICRO = r"""
import json, sys, timeit, zlib
from brindlecrest.tkcore.fleet import _guard as G
packet = bytes(range(256))[:90]
msg = G.wrap(1_700_000_000_000, 7, 5, packet)
rows = {}
for name, stmt in (("wrap", lambda: G.wrap(1_700_000_000_000, 7, 5, packet)),
                   ("unwrap", lambda: G.unwrap(msg)),
                   ("CRC-32 alone", lambda: zlib.crc32(packet, zlib.crc32(msg[:13])))):
    rows[name] = 1e6 * min(timeit.repeat(stmt, number=20000, repeat=5)) / 20000
print(json.dumps(rows))
"""


def envelope_micro(lib: str) -> dict[str, float]:
    """µs per packet of the envelope's Python steps on a packet of the
    trace's size: wrap (CRC included), unwrap (CRC checked), the CRC alone."""
    got = subprocess.run([sys.executable, "-c", _MICRO], env=dict(os.environ, PYTHONPATH=lib, BC_LIB_DIR=lib),
                         capture_output=True, text=True, timeout=120)
    return dict(json.loads(got.stdout)) if got.returncode == 0 else {}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3, help="runs of each setup, interleaved (default 3)")
    ap.add_argument("--sources", type=int, default=50000,
                    help="sources in the trace (default 50000: with fewer, the senders' start weighs on the figure)")
    ap.add_argument("--facts", type=int, default=6, help="facts per source (default 6)")
    ap.add_argument("--partitions", type=int, default=8, help="partition count (default 8)")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds a run may take at most (default 120)")
    ap.add_argument("--setups", default=",".join(SETUPS), help="comma-separated setups (default: all)")
    ap.add_argument("--lib", action="append",
                    help="a build's lib folder the gateways run from; give two or more to compare builds, "
                    "interleaved (default: $PYTHONPATH's first, or build/lib)")
    ap.add_argument("--no-rt", action="store_true", help="no real-time priority even as root")
    ap.add_argument("--broker-stats", action="store_true",
                    help="print per run where the broker's CPU went, by command (its own command statistics)")
    args = ap.parse_args()
    libs = [str(Path(x).resolve()) for x in
            (args.lib or [os.environ.get("PYTHONPATH", "build/lib").split(os.pathsep)[0] or "build/lib"])]
    sys.path.insert(0, libs[0])  # the broker helpers, the same in every build
    os.environ["BC_LIB_DIR"] = libs[0]
    names = [s.strip() for s in args.setups.split(",") if s.strip()]
    bad = [n for n in names if n not in SETUPS]
    if bad or args.rounds < 1 or args.sources < 1 or args.facts < 1 or args.partitions < 1:
        ap.error(f"unknown setups {bad}; known: {', '.join(SETUPS)}" if bad else "counts must be at least 1")
    tag = {lib: f"[{i + 1}] " if len(libs) > 1 else "" for i, lib in enumerate(libs)}
    work = Path(tempfile.mkdtemp(prefix="tkspeed-"))
    try:
        started = {lib: start_cost(args, work, lib) for lib in libs}
        traces = {n: write_trace(work, args.sources, args.facts, n)
                  for n in sorted({SETUPS[s]["senders"] for s in names})}
        total = args.sources * args.facts
        rows: dict[tuple[str, str], list[dict[str, float]]] = {(lib, n): [] for n in names for lib in libs}
        loads = []
        for rnd in range(args.rounds):
            order = [(lib, n) for n in names for lib in libs]
            for lib, name in (order if rnd % 2 == 0 else order[::-1]):
                res = run_once(SETUPS[name], args, work, traces, total, lib, started[lib])
                loads.append(os.getloadavg()[0])
                if res is None:
                    print(f"{tag[lib]}{name}: run {rnd + 1} failed", file=sys.stderr)
                    continue
                rows[(lib, name)].append(res)
                print(f"  {tag[lib]}{name} run {rnd + 1}: {res['facts_s']:.0f} facts/s, steady {res['steady']:.0f}, CPU us/fact tx "
                      f"{res['tx']:.1f} rx {res['rx']:.1f} broker {res['broker']:.1f}", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.sources} sources x {args.facts} facts, {args.partitions} partitions; median of {args.rounds} "
          f"interleaved runs; load average {min(loads):.1f}..{max(loads):.1f}"
          f"{'; real-time priority' if os.geteuid() == 0 and not args.no_rt else ''}")
    for lib in libs:
        print(f"{tag[lib]}{lib}: a sender's start {1000 * started[lib]:.0f} ms CPU, taken off")
    print(f"{'setup':<20}{'facts/s':>10}{'steady':>9}{'CPU us/fact:':>14}{'senders':>9}{'receivers':>11}{'broker':>8}"
          f"{'total':>8}{'broker share':>14}")
    for (lib, name), vals in rows.items():
        label = tag[lib] + name
        if not vals:
            print(f"{label:<20}{'n/a':>10}")
            continue
        med = {k: statistics.median(v[k] for v in vals) for k in vals[0]}
        tot = med["tx"] + med["rx"] + med["broker"]
        steady = f"{med['steady']:.0f}" if med["steady"] else "-"  # nothing is written out without receivers
        print(f"{label:<20}{med['facts_s']:>10.0f}{steady:>9}{'':>14}{med['tx']:>9.1f}{med['rx']:>11.1f}{med['broker']:>8.1f}"
              f"{tot:>8.1f}{100 * med['broker'] / tot:>13.0f}%")
    for lib in libs:
        micro = envelope_micro(lib)
        print(f"{tag[lib]}envelope in Python, us per packet: " +
              (", ".join(f"{n} {us:.2f}" for n, us in micro.items()) or "n/a"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
