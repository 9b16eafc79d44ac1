"""Usage: PYTHONPATH=build/lib BC_LIB_DIR=build/lib /usr/bin/python3 bench/fleet_attack.py [CASE ...] [--sources N]
       [--rounds R] [--keep]

An attack on the fleet from outside: real `tkcore send` and `tkcore receive`
processes, a redis-server of its own (or a master, a replica and a Sentinel)
on 127.0.0.1 and free ports, faults injected from here. Every fact that
comes out is checked against the one that went in for its source and
timestamp: "exact" when every field matches, "wrong" when any differs, "lost"
when a fact sent never came out. One line per case:

    CASE: sent S, exact E, wrong W, lost L, dup D [notes] -> PASS|FAIL

With no CASE, all of them run (about 10 minutes). --list names them.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import redis

PY = "/usr/bin/python3"
BASE_T = 1_700_000_000


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- facts ------------------------------------------------------------------------

def fact(aid: int, rnd: int, *, template_shift: int = 0) -> dict:
    """A fact of its own shape per source: 1..4 readings, values that stay
    put for a few rounds (heartbeats), change (diffs), and a state word and,
    with template_shift, a source text that changes now and then (new
    templates)."""
    n = 1 + (aid * 7 + rnd // 9) % 4
    readings = []
    for i in range(n):
        period = 1 + (aid + i) % 4
        v = ((aid * 31 + i * 17 + (rnd // period) * 13) % 2000 - 1000) / 8  # exact in binary and at 4 places
        readings.append([f"r{i}", "ok" if (aid + i + rnd // 5) % 6 else "alarm", v, ("K", "bar", "V", "A")[i]])
    text = f"unit {aid} line {aid % 5}"
    if template_shift and (rnd // template_shift) % 2 == 1 and aid % 3 == 0:
        text = f"unit {aid} line {aid % 5} (moved)"
    return {"aid": aid, "source_id": text, "state": "up" if (aid + rnd // 7) % 5 else "degraded",
            "timestamp": BASE_T + rnd, "readings": readings}


def matches(sent: dict, got: dict) -> bool:
    if got.get("id") != sent["source_id"] or got.get("s") != sent["state"] or got.get("t_raw") != sent["timestamp"]:
        return False
    for i, (sid, st, v, u) in enumerate(sent["readings"], 1):
        if (got.get(f"s{i}_id"), got.get(f"s{i}_s"), got.get(f"s{i}_u")) != (sid, st, u):
            return False
        if got.get(f"s{i}_v") is None or abs(got[f"s{i}_v"] - v) > 1e-9:
            return False
    return f"s{len(sent['readings']) + 1}_id" not in got


# ---- processes -------------------------------------------------------------------

class Redis:
    def __init__(self, work: Path, extra: list[str] = (), name: str = "redis") -> None:
        self.dir = work / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.extra = list(extra)
        self.port = free_port()
        self.proc: subprocess.Popen | None = None

    def start(self) -> "Redis":
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", str(self.dir), "--logfile", str(self.dir / "log"), *self.extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if redis.Redis(port=self.port).ping():
                    return self
            except redis.RedisError:
                time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def client(self) -> redis.Redis:
        return redis.Redis(port=self.port, socket_timeout=10)

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def stop(self, kill: bool = False) -> None:
        if self.proc and self.proc.poll() is None:
            (self.proc.kill if kill else self.proc.terminate)()
            self.proc.wait(10)
        self.proc = None


# Options every receiver of a run gets (--rx-extra), before a case's own.
RX_EXTRA: list[str] = []


class Fleet:
    """Senders and receivers of one case; what they print goes to files."""

    def __init__(self, work: Path, url: str, partitions: int, lease_ms: int = 1000) -> None:
        self.work, self.url, self.partitions, self.lease_ms = work, url, partitions, lease_ms
        self.senders: list[subprocess.Popen] = []
        self.receivers: dict[str, subprocess.Popen] = {}
        self.sent: dict[tuple[int, int], dict] = {}
        self.dups_allowed: set[tuple[int, int]] = set()
        self.n = 0

    def _env(self) -> dict:
        return dict(os.environ)

    def sender(self, extra: list[str] = (), partitions: int | None = None) -> subprocess.Popen:
        self.n += 1
        err = open(self.work / f"send{self.n}.err", "w")
        p = subprocess.Popen([PY, "-m", "brindlecrest.tkcore", "send", "--broker", self.url, "--partitions",
                              str(partitions or self.partitions), "--stats-interval", "0", *extra],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, text=True,
                             env=self._env())
        p.errfile = err.name  # type: ignore[attr-defined]
        self.senders.append(p)
        return p

    def feed(self, p: subprocess.Popen, facts: list[dict], record: bool = True) -> None:
        for f in facts:
            if record:
                self.sent[(f["aid"], f["timestamp"])] = f
        p.stdin.write("".join(json.dumps(f) + "\n" for f in facts))
        p.stdin.flush()

    def receiver(self, name: str, root: Path | None = None, extra: list[str] = (),
                 partitions: int | None = None) -> subprocess.Popen:
        root = root or self.work / "rx"
        err = open(self.work / f"recv-{name}.err", "a")
        p = subprocess.Popen([PY, "-m", "brindlecrest.tkcore", "receive", "--broker", self.url, "--partitions",
                              str(partitions or self.partitions), "--registry", str(root), "--name", name,
                              "--out", str(self.work / f"out-{name}.jsonl"), "--lease-ms", str(self.lease_ms),
                              "--stats-interval", "5", *RX_EXTRA, *extra],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=self._env())
        p.errfile = err.name  # type: ignore[attr-defined]
        self.receivers[name] = p
        return p

    def backlog(self, r: redis.Redis) -> int:
        return sum(r.xlen(f"tk:p:{p}") for p in range(self.partitions))

    def finish_senders(self, timeout: float = 120) -> list[int]:
        codes = []
        for p in self.senders:
            if p.stdin and not p.stdin.closed:
                p.stdin.close()
        for p in self.senders:
            try:
                codes.append(p.wait(timeout))
            except subprocess.TimeoutExpired:
                p.kill()
                codes.append(-999)
        return codes

    def drain(self, r: redis.Redis, timeout: float = 90) -> bool:
        deadline = time.monotonic() + timeout
        quiet = 0
        while time.monotonic() < deadline:
            try:
                quiet = quiet + 1 if self.backlog(r) == 0 else 0
            except redis.RedisError:
                quiet = 0
            if quiet >= 6:
                return True
            time.sleep(0.5)
        return False

    def stop_receivers(self) -> None:
        for p in self.receivers.values():
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
                p.terminate()
        for p in self.receivers.values():
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)

    def kill_all(self) -> None:
        for p in [*self.senders, *self.receivers.values()]:
            if p.poll() is None:
                p.kill()
                p.wait(5)

    def count(self) -> dict:
        seen: dict[tuple[int, int], int] = {}
        wrong = unknown = 0
        wrong_examples = []
        # One fact, named by (aid, epoch, seq), must never be written two ways.
        named: dict[tuple[int, int, int], str] = {}
        differ = 0
        for out in self.work.glob("out-*.jsonl"):
            for line in out.read_text(errors="replace").splitlines():
                try:
                    x = json.loads(line)
                except ValueError:
                    wrong += 1
                    continue
                body = json.dumps(x["fact"], sort_keys=True)
                first = named.setdefault((x["aid"], x["epoch"], x["seq"]), body)
                if first != body:
                    differ += 1
                    wrong_examples.append(("written two ways", first, body))
                key = (x["aid"], x["fact"].get("t_raw"))
                want = self.sent.get(key)
                if want is None:
                    unknown += 1
                    wrong_examples.append(("unknown", x))
                    continue
                if not matches(want, x["fact"]):
                    wrong += 1
                    wrong_examples.append((want, x))
                    continue
                seen[key] = seen.get(key, 0) + 1
        sent = len(self.sent)
        exact = len(seen)
        return {"sent": sent, "exact": exact, "wrong": wrong + unknown + differ, "lost": sent - exact,
                "dup": sum(v - 1 for v in seen.values()), "examples": wrong_examples[:3]}

    def errs(self, pattern: str) -> list[str]:
        hits = []
        for f in self.work.glob("*.err"):
            hits += [f"{f.name}: {line}" for line in f.read_text(errors="replace").splitlines() if pattern in line]
        return hits


def line(case: str, c: dict, notes: str, ok: bool) -> str:
    return (f"{case}: sent {c['sent']}, exact {c['exact']}, wrong {c['wrong']}, lost {c['lost']}, dup {c['dup']}"
            f" [{notes}] -> {'PASS' if ok else 'FAIL'}")


def rounds_into(fleet: Fleet, sender: subprocess.Popen, aids: list[int], rounds: range, pause: float = 0.2,
                every=None, **kw) -> None:
    for rnd in rounds:
        fleet.feed(sender, [fact(a, rnd, **kw) for a in aids])
        if every is not None:
            every(rnd)
        time.sleep(pause)


# ---- envelope (written here from the documented layout, not imported) --------------

ENV = struct.Struct(">BQII")


def seal(version: int, epoch: int, seq: int, tprev: int, packet: bytes) -> bytes:
    head = ENV.pack(version, epoch, seq, tprev)
    return head + zlib.crc32(packet, zlib.crc32(head)).to_bytes(4, "big") + packet


def open_env(m: bytes) -> tuple[int, int, int, int, bytes]:
    v, e, s, t = ENV.unpack_from(m)
    return v, e, s, t, m[ENV.size + 4:]


def aid_of(packet: bytes) -> int:
    n = packet[1]
    return int.from_bytes(packet[4 * n - 2:4 * n + 2], "big") if n else 0


# ---- cases ------------------------------------------------------------------------

_OPEN: list["Case"] = []   # cases not closed yet: a harness error still stops their processes


class Case:
    def __init__(self, args: argparse.Namespace, name: str, partitions: int = 4, redis_extra: list[str] = (),
                 lease_ms: int = 1000) -> None:
        self.args, self.name = args, name
        self.work = Path(tempfile.mkdtemp(prefix=f"tkattack-{name}-"))
        self.redis = Redis(self.work, list(redis_extra)).start()
        self.r = self.redis.client()
        self.fleet = Fleet(self.work, self.redis.url, partitions, lease_ms)
        self.aids = list(range(1, args.sources + 1))
        _OPEN.append(self)

    def owners(self) -> dict[int, str]:
        out = {}
        for p in range(self.fleet.partitions):
            v = self.r.get(f"tk:lease:{p}")
            if v:
                out[p] = v.decode().rsplit("/", 1)[0]
        return out

    def close(self) -> None:
        if self in _OPEN:
            _OPEN.remove(self)
        self.fleet.kill_all()
        self.redis.stop(kill=True)
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print(f"  kept {self.work}", file=sys.stderr)


def standard_end(case: Case, notes: list[str], drained_ok: bool = True, lost_ok: int = 0) -> tuple[dict, bool]:
    f = case.fleet
    codes = f.finish_senders()
    drained = f.drain(case.r)
    f.stop_receivers()
    c = f.count()
    notes.append(f"senders exit {codes}")
    if not drained:
        notes.append("NOT DRAINED")
    for w in c["examples"]:
        print(f"  wrong: {json.dumps(w)[:600]}", file=sys.stderr)
    ok = c["wrong"] == 0 and (drained or not drained_ok) and c["lost"] <= lost_ok
    return c, ok


def case_stall(args):
    """An owner stopped (SIGSTOP) for 3.5 leases while the sender goes on,
    resumed, and the partition's new owner killed 0.3 s later; twice."""
    k = Case(args, "stall")
    f = k.fleet
    for n in "abc":
        f.receiver(n)
    s = f.sender()
    notes = []

    def fault(rnd):
        if rnd not in (6, 16):
            return
        own = k.owners()
        victim = own.get(0) or "a"
        os.kill(f.receivers[victim].pid, signal.SIGSTOP)
        for r2 in range(100 + rnd, 100 + rnd + 7):  # rounds while it is stopped
            f.feed(s, [fact(a, r2) for a in k.aids])
            time.sleep(0.5)
        os.kill(f.receivers[victim].pid, signal.SIGCONT)
        time.sleep(0.3)
        new = k.owners()
        succ = {new[p] for p, o in own.items() if o == victim and p in new and new[p] != victim}
        for n in succ:
            f.receivers[n].kill()
            f.receivers[n].wait()
            f.receiver(n)
        notes.append(f"stopped {victim}, killed {sorted(succ)}")
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    c, ok = standard_end(k, notes)
    notes.append(f"leases lost: {len(f.errs('lease lost'))}")
    k.close()
    return c, notes, ok


def case_power_loss(args):
    """Receivers on folders of their own; one killed with its folder put back
    to a copy taken earlier, and plain kills, 6 times."""
    k = Case(args, "powerloss")
    f = k.fleet
    roots = {n: k.work / f"machine-{n}" for n in "abc"}
    for n, root in roots.items():
        f.receiver(n, root)
    s = f.sender()
    notes = []
    copies = {}

    def fault(rnd):
        if rnd % 4 == 1:
            for n, root in roots.items():
                if root.exists():
                    shutil.rmtree(k.work / f"copy-{n}", ignore_errors=True)
                    try:
                        shutil.copytree(root, k.work / f"copy-{n}", symlinks=True)
                    except shutil.Error:
                        pass  # a file that went away while copying a live folder: the rest is copied
                    copies[n] = rnd
        if rnd % 4 == 3 and rnd < args.rounds - 2:
            n = "abc"[(rnd // 4) % 3]
            f.receivers[n].kill()
            f.receivers[n].wait()
            if (rnd // 4) % 2 == 0 and n in copies:
                shutil.rmtree(roots[n], ignore_errors=True)
                shutil.copytree(k.work / f"copy-{n}", roots[n], symlinks=True)
                notes.append(f"{n} killed, folder back to round {copies[n]}")
            else:
                notes.append(f"{n} killed")
            f.receiver(n, roots[n])
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    c, ok = standard_end(k, notes)
    k.close()
    return c, notes, ok


def case_damaged(args):
    """Copies of entries already in a stream, each with one flipped bit (epoch
    top, seq, tprev, packet, CRC), written with XADD; and copies sealed again
    with a valid CRC around an impossible epoch (>= 2^62) or a seq far
    ahead. The source must go on getting facts afterwards."""
    k = Case(args, "damaged")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender()
    notes = []
    victims = set()
    injected = {"raw": 0, "sealed": 0}

    def fault(rnd):
        if rnd not in (5, 10, 15, 20):
            return
        # the receivers keep the streams empty: hold them for a moment so
        # that a round waits there to be copied
        for n in "ab":
            os.kill(f.receivers[n].pid, signal.SIGSTOP)
        f.feed(s, [fact(a, 600 + rnd) for a in k.aids])
        time.sleep(0.8)
        for p in range(f.partitions):
            entries = k.r.xrevrange(f"tk:p:{p}", count=3)
            if not entries:
                continue
            fields = entries[0][1]
            # An entry of one envelope, or the first of an entry of several
            # (4-byte length, envelope, ...)
            m = fields[b"m"] if b"m" in fields else fields[b"b"][4:4 + int.from_bytes(fields[b"b"][:4], "big")]
            v, e, sq, tp, packet = open_env(m)
            victims.add(aid_of(packet))
            # raw flips: byte 1 bit 6 is epoch bit 62; 9.. seq; 13.. tprev; 17.. CRC; 21.. packet
            for at, bit in ((1, 6), (1, 7), (9, 0), (12, 0), (13, 0), (16, 1), (18, 3), (21, 0), (len(m) - 1, 2),
                            (21 + len(packet) // 2, 5)):
                bad = bytearray(m)
                bad[at] ^= 1 << bit
                k.r.xadd(f"tk:p:{p}", {"m": bytes(bad)})
                injected["raw"] += 1
            for e2, s2, t2 in ((e | 1 << 62, sq, tp), (e, sq | 1 << 20, tp), (e, sq + 1000, tp),
                               (e ^ 1 << 45, sq, tp)):
                k.r.xadd(f"tk:p:{p}", {"m": seal(v, e2, s2, t2, packet)})
                injected["sealed"] += 1
        for n in "ab":
            os.kill(f.receivers[n].pid, signal.SIGCONT)
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    c, ok = standard_end(k, notes)
    # the victims' facts after the last injection must have come
    late = [key for key in f.sent if key[0] in victims and BASE_T + 21 <= key[1] < BASE_T + 600]
    got = set()
    for out in k.work.glob("out-*.jsonl"):
        for ln in out.read_text().splitlines():
            x = json.loads(ln)
            got.add((x["aid"], x["fact"].get("t_raw")))
    missing = [key for key in late if key not in got]
    notes.append(f"injected {injected}, victims {sorted(victims)}, their later facts missing {len(missing)}")
    notes += [x.split(": ", 1)[1][:200] for x in f.errs("receive: applied")][:2]
    ok = ok and not missing
    k.close()
    return c, notes, ok


def case_maxmemory(args):
    """maxmemory small (noeviction); receivers stopped 30 s while the sender
    goes on; resumed: no deadlock, everything drains."""
    k = Case(args, "maxmem", redis_extra=["--maxmemory", "2mb", "--maxmemory-policy", "noeviction"])
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender(["--buffer", "1000000", "--retry-seconds", "120"])
    notes = []

    def fault(rnd):
        if rnd == 4:
            for n in "ab":
                os.kill(f.receivers[n].pid, signal.SIGSTOP)
            t0 = time.monotonic()
            r2 = 200
            while time.monotonic() - t0 < 30:
                f.feed(s, [fact(a, r2) for a in k.aids])
                r2 += 1
                time.sleep(0.5)
            info = k.r.info("memory")
            notes.append(f"while stopped: used {info['used_memory']} of {info['maxmemory']}, "
                         f"backlog {f.backlog(k.r)}, {r2 - 200} rounds")
            for n in "ab":
                os.kill(f.receivers[n].pid, signal.SIGCONT)
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    c, ok = standard_end(k, notes)
    notes.append(f"BROKER FULL lines {len(f.errs('BROKER FULL'))}, receivers alive "
                 f"{[p.returncode for p in f.receivers.values()]}")
    k.close()
    return c, notes, ok


def case_disk(args):
    """The receivers' cache folder on a small tmpfs mounted here: filled up,
    then room again; then made read-only, then writable again."""
    k = Case(args, "disk")
    f = k.fleet
    mnt = k.work / "tmpfs"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mnt)], check=True)
    notes = []
    try:
        f.receiver("a", mnt / "rx")
        f.receiver("b", mnt / "rx")
        s = f.sender()

        def fault(rnd):
            if rnd == 5:
                with open(mnt / "filler", "wb") as fh:
                    try:
                        while True:
                            fh.write(b"\0" * (1 << 16))
                    except OSError:
                        pass
                notes.append("disk full")
                for r2 in range(300, 306):
                    f.feed(s, [fact(a, r2) for a in k.aids])
                    time.sleep(0.5)
                (mnt / "filler").unlink()
                notes.append("room again")
            if rnd == 12:
                # a read-only bind over the cache folder: the tmpfs itself
                # cannot be remounted read-only while files are open on it
                subprocess.run(["mount", "--bind", str(mnt / "rx"), str(mnt / "rx")], check=True)
                subprocess.run(["mount", "-o", "remount,bind,ro", str(mnt / "rx")], check=True)
                for r2 in range(400, 406):
                    f.feed(s, [fact(a, r2) for a in k.aids])
                    time.sleep(0.5)
                subprocess.run(["umount", str(mnt / "rx")], check=True)
                notes.append("read-only 3 s")
        rounds_into(f, s, k.aids, range(args.rounds), every=fault)
        alive = [p.poll() for p in f.receivers.values()]
        c, ok = standard_end(k, notes)
        notes.append(f"receivers before stop {alive}")
        ok = ok and all(a is None for a in alive)
    finally:
        f.kill_all()
        subprocess.run(["umount", str(mnt / "rx")], stderr=subprocess.DEVNULL)
        subprocess.run(["umount", str(mnt)])
    k.close()
    return c, notes, ok


def case_partitions(args):
    """Receivers with 6 partitions first, then a sender with 8; and the other
    way round on a fresh broker."""
    notes = []
    ok = True
    for first, second, cmd in ((6, 8, "send"), (8, 6, "receive")):
        k = Case(args, "parts", partitions=first)
        f = k.fleet
        rx = f.receiver("a")
        time.sleep(1.5)
        extra = ["--idle-exit", "1"] if cmd == "receive" else []
        p = subprocess.run([PY, "-m", "brindlecrest.tkcore", cmd, "--broker", k.redis.url, "--partitions",
                            str(second), *extra], input="" if cmd == "send" else None, capture_output=True,
                           text=True, timeout=60)
        said = p.stderr.strip().splitlines()[-1] if p.stderr.strip() else ""
        good = p.returncode == 2 and str(first) in said and str(second) in said
        notes.append(f"{cmd} --partitions {second} on a {first}-fleet: exit {p.returncode}, '{said[:140]}'")
        ok = ok and good and rx.poll() is None
        k.close()
    return {"sent": 0, "exact": 0, "wrong": 0, "lost": 0, "dup": 0}, notes, ok


def case_two_senders(args):
    """Two senders of the same sources, each with timestamps of its own
    (A even rounds, B odd), both running; then B comes and goes while A runs.
    Facts may be lost only when reported (a counter and a line naming aids)."""
    k = Case(args, "twosenders")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    a = f.sender()
    b = f.sender()
    for rnd in range(0, 20, 2):
        f.feed(a, [fact(x, rnd) for x in k.aids])
        f.feed(b, [fact(x, rnd + 1) for x in k.aids])
        time.sleep(0.3)
    b.stdin.close()
    b.wait(60)
    for rnd in range(20, 40, 2):
        f.feed(a, [fact(x, rnd) for x in k.aids])
        if rnd == 24:
            c2 = f.sender()
            f.feed(c2, [fact(x, 1001) for x in k.aids[: len(k.aids) // 2]])
            c2.stdin.close()
            c2.wait(60)
        time.sleep(0.3)
    notes = []
    c, _ = standard_end(k, notes)
    said = f.errs("ANOTHER SENDER")
    notes.append(f"ANOTHER SENDER lines {len(said)}; sender conflict counters "
                 f"{[ln.split('by another sender ')[-1] for ln in f.errs('send: published')]}")
    ok = c["wrong"] == 0 and (c["lost"] == 0 or len(said) > 0)
    k.close()
    return c, notes, ok


def case_broker_down(args, buffer: int = 100_000):
    """The broker (AOF, fsync always) stopped for 3 s mid-run and started
    again on the same port."""
    k = Case(args, "brokerdown", redis_extra=["--appendonly", "yes", "--appendfsync", "always"])
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender(["--retry-seconds", "60", "--buffer", str(buffer)])
    notes = []

    def fault(rnd):
        if rnd in (7, 17):
            k.redis.stop()
            for r2 in range(500 + rnd, 506 + rnd):
                f.feed(s, [fact(a, r2) for a in k.aids])
                time.sleep(0.5)
            k.redis.start()
            k.r = k.redis.client()
            notes.append("down 3 s")
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    c, ok = standard_end(k, notes, lost_ok=0 if buffer >= 100_000 else 10**9)
    said = [x.split("send: ", 1)[-1] for x in f.errs("send: published")]
    notes += [x[:160] for x in said]
    if buffer < 100_000:  # what exceeds the buffer may be lost, but only as many as the sender reports dropped
        dropped = sum(int(x.split("dropped ")[1].split()[0]) for x in said)
        ok = ok and c["lost"] <= dropped
    k.close()
    return c, notes, ok


def case_buffer_full(args):
    """The broker down for 3 s with a sender buffer of 300 packets: what
    exceeds it is dropped, and no more facts are lost than it reports."""
    return case_broker_down(args, buffer=300)


def case_failover(args):
    """A master, a replica and a Sentinel; the master killed twice mid-run."""
    k = Case(args, "failover")
    master = k.redis
    replica = Redis(k.work, ["--replicaof", "127.0.0.1", str(master.port)], name="replica").start()
    sport = free_port()
    conf = k.work / "sentinel.conf"
    conf.write_text(f"port {sport}\nbind 127.0.0.1\ndir {k.work}\nsentinel monitor tk 127.0.0.1 {master.port} 1\n"
                    f"sentinel down-after-milliseconds tk 1000\nsentinel failover-timeout tk 4000\n")
    sent_proc = subprocess.Popen(["redis-server", str(conf), "--sentinel", "--logfile", str(k.work / "sentinel.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    servers = [master, replica]
    notes = []
    try:
        time.sleep(2)
        f = k.fleet
        f.url = f"redis+sentinel://127.0.0.1:{sport}/tk/0"
        f.receiver("a")
        f.receiver("b")
        s = f.sender(["--retry-seconds", "60"])
        sent_cli = redis.Redis(port=sport)

        def master_port():
            return int(sent_cli.execute_command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", "tk")[1])

        def fault(rnd):
            if rnd not in (8, 18):
                return
            mp = master_port()
            old = next(x for x in servers if x.port == mp)
            other = next(x for x in servers if x is not old)
            t0 = time.monotonic()
            while time.monotonic() - t0 < 30:  # a replica in sync, or the failover loses more than a moment
                try:
                    if other.client().info("replication").get("master_link_status") == "up":
                        break
                except redis.RedisError:
                    pass
                time.sleep(0.05)
            link = time.monotonic() - t0
            old.stop(kill=True)
            t0 = time.monotonic()
            while master_port() == mp and time.monotonic() - t0 < 30:
                time.sleep(0.1)
            notes.append(f"replica link up after {link:.1f} s, failover in {time.monotonic() - t0:.1f} s")
            old.extra = ["--replicaof", "127.0.0.1", str(other.port)]
            old.start()
            k.r = other.client()
        rounds_into(f, s, k.aids, range(args.rounds), every=fault)
        k.r = redis.Redis(port=master_port())
        c, ok = standard_end(k, notes)
    finally:
        for x in servers:
            x.stop(kill=True)
        sent_proc.kill()
        sent_proc.wait()
    k.close()
    return c, notes, ok


def case_templates_quiet(args):
    """Sources whose fixed text changes every 4 rounds (new templates), a
    third of them quiet from round 6 to 26, and a receiver killed while they
    are quiet (their state must come back from the broker)."""
    k = Case(args, "templates")
    f = k.fleet
    f.receiver("a", k.work / "m-a")
    f.receiver("b", k.work / "m-b")
    s = f.sender()
    notes = []
    for rnd in range(args.rounds + 10):
        aids = [a for a in k.aids if not (a % 3 == 0 and 6 <= rnd < 26)]
        f.feed(s, [fact(a, rnd, template_shift=4) for a in aids])
        if rnd in (12, 20):
            n = "a" if rnd == 12 else "b"
            f.receivers[n].kill()
            f.receivers[n].wait()
            f.receiver(n, k.work / f"m-{n}")
            notes.append(f"killed {n} at {rnd}")
        time.sleep(0.2)
    c, ok = standard_end(k, notes)
    k.close()
    return c, notes, ok


def case_precision(args):
    """A receiver restarted with --precision 2 in a fleet whose senders use 4."""
    k = Case(args, "precision")
    f = k.fleet
    f.receiver("a")
    s = f.sender()
    notes = []

    def fault(rnd):
        if rnd == 8:
            f.receivers["a"].terminate()
            f.receivers["a"].wait()
            bad = f.receiver("a", extra=["--precision", "2"])
            time.sleep(3)
            code = bad.poll()
            notes.append(f"receiver a back with --precision 2: exit {code}")
            if code is not None:
                f.receiver("a")
                notes.append("restarted with --precision 4")
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    c, ok = standard_end(k, notes)
    k.close()
    return c, notes, ok


def case_epochs(args):
    """Sender restarts (each takes a new epoch) while the older epochs'
    packets still wait in the streams: no receiver runs until the third
    sender has ended; then one receiver runs, is killed, another goes on."""
    k = Case(args, "epochs")
    f = k.fleet
    notes = []
    for i in range(3):
        s = f.sender()
        for rnd in range(i * 8, i * 8 + 8):
            f.feed(s, [fact(a, rnd) for a in k.aids])
        s.stdin.close()
        s.wait(60)
    notes.append(f"backlog before receivers {f.backlog(k.r)}")
    f.receiver("a")
    time.sleep(1.0)
    f.receivers["a"].kill()
    f.receivers["a"].wait()
    f.receiver("b")
    c, ok = standard_end(k, notes)
    k.close()
    return c, notes, ok


def case_large(args):
    """Large batches: 4000 sources x 4 rounds written to the sender at once,
    facts with 60 readings, a receiver killed in the middle of it."""
    k = Case(args, "large")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender()
    aids = list(range(1, 4001))
    for rnd in range(4):
        facts = [fact(a, rnd) for a in aids]
        for x in facts[:50]:
            x["readings"] = [[f"w{i}", "ok", ((x["aid"] + i * rnd) % 900) / 4, "Pa"] for i in range(60)]
        f.feed(s, facts)
        if rnd == 2:
            time.sleep(1.5)
            f.receivers["a"].kill()
            f.receivers["a"].wait()
            f.receiver("a")
    notes = ["16000 facts fed in 4 writes"]
    c, ok = standard_end(k, notes)
    k.close()
    return c, notes, ok


def case_legacy(args):
    """Envelopes of the first layout (first byte 0, no CRC) from an older
    sender for the odd sources, new envelopes from `tkcore send` for the even
    ones, at the same time; then the odd sources move to `tkcore send` too
    (a rolling upgrade)."""
    sys.path.insert(0, os.environ.get("PYTHONPATH", "build/lib"))
    from brindlecrest.tkcore import Compressor, Sender
    from brindlecrest.tkcore._json_facts import fact_from_json
    k = Case(args, "legacy")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender()
    odd = [a for a in k.aids if a % 2]
    even = [a for a in k.aids if a % 2 == 0]
    epoch_lua = ("local now = redis.call('TIME') local t = tonumber(now[1]) * 1000 + "
                 "math.floor(tonumber(now[2]) / 1000) local e = redis.call('INCR', KEYS[1]) "
                 "if e < t then redis.call('SET', KEYS[1], t) e = t end redis.call('HSET', KEYS[2], e, 0) return e")
    epoch = int(k.r.eval(epoch_lua, 2, "tk:epoch", "tk:epochs"))
    seqs: dict[int, int] = {}
    last_change: dict[tuple[int, int], int] = {}
    legacy_n = 0
    with Compressor(4) as comp:
        tx = Sender(77)
        for rnd in range(args.rounds):
            f.feed(s, [fact(a, rnd) for a in even])
            if rnd < args.rounds // 2:
                msgs = []
                for a in odd:
                    fx = fact(a, rnd)
                    f.sent[(a, fx["timestamp"])] = fx
                    pkt = tx.send(comp, a, fact_from_json(fx), rnd == 0)
                    n = pkt[1]
                    cmd, tid = pkt[0], pkt[4 * n + 2]
                    seq = seqs.get(a, 0) + 1
                    seqs[a] = seq
                    if cmd not in (63, 64, 170, 171) and (a, tid) not in last_change:
                        pkt = tx.send(comp, a, fact_from_json(fx), True)
                        cmd = pkt[0]
                    tprev = 0 if cmd in (63, 64) else last_change[(a, tid)]
                    if cmd in (63, 64, 170, 171):
                        last_change[(a, tid)] = seq
                    msgs.append((a, struct.pack(">QII", epoch, seq, tprev) + pkt))
                k.r.hset("tk:epochs", epoch, max(seqs.values()))
                pipe = k.r.pipeline(transaction=False)
                for a, m in msgs:
                    pipe.xadd(f"tk:p:{a % f.partitions}", {"m": m})
                pipe.execute()
                legacy_n += len(msgs)
            else:
                f.feed(s, [fact(a, rnd) for a in odd])
            time.sleep(0.2)
        tx.close()
    notes = [f"legacy envelopes {legacy_n}"]
    c, ok = standard_end(k, notes)
    notes += [x.split(": ", 1)[1][:120] for x in f.errs("receive: applied")][:1]
    k.close()
    return c, notes, ok


def _stale_lines(f: Fleet, name: str, since: int, owners: dict[int, str]) -> int:
    """Lines receiver ``name`` wrote past byte ``since`` of its output for
    sources of partitions that another receiver owns now."""
    out = f.work / f"out-{name}.jsonl"
    try:
        text = out.read_bytes()[since:].decode(errors="replace")
    except OSError:
        return 0
    n = 0
    for ln in text.splitlines():
        try:
            aid = json.loads(ln)["aid"]
        except (ValueError, KeyError):
            continue
        o = owners.get(aid % f.partitions)
        n += o is not None and o != name
    return n


def case_stall_long_checkpoint(args):
    """Checkpoints 5 s apart, leases 1 s: owners stopped (SIGSTOP) for 2.5 s
    and resumed, three times; counts the lines a resumed owner writes for
    partitions that moved meanwhile."""
    k = Case(args, "stall5", lease_ms=1000)
    f = k.fleet
    for n in "abc":
        f.receiver(n, extra=["--checkpoint-interval", "5"])
    s = f.sender()
    notes = []
    stale = 0

    def fault(rnd):
        nonlocal stale
        if rnd not in (5, 12, 19):
            return
        own = k.owners()
        victim = own.get(rnd % f.partitions) or "a"
        out = f.work / f"out-{victim}.jsonl"
        os.kill(f.receivers[victim].pid, signal.SIGSTOP)
        for r2 in range(100 + rnd, 100 + rnd + 5):
            f.feed(s, [fact(a, r2) for a in k.aids])
            time.sleep(0.5)
        size = out.stat().st_size if out.exists() else 0
        moved = k.owners()
        os.kill(f.receivers[victim].pid, signal.SIGCONT)
        time.sleep(1.0)
        n = _stale_lines(f, victim, size, moved)
        stale += n
        notes.append(f"stopped {victim}: {n} lines after resume for partitions moved")
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    c, ok = standard_end(k, notes)
    notes.append(f"stale lines {stale}; leases lost: {len(f.errs('lease lost'))}")
    k.close()
    return c, notes, ok


def case_pingpong(args):
    """Leases 1 s, checkpoints 5 s apart: two receivers stay, a third and a
    fourth join and leave every 1.2 s (SIGTERM and SIGKILL by turns), so
    partitions go back and forth before any checkpoint."""
    k = Case(args, "pingpong", lease_ms=1000)
    f = k.fleet
    for n in "ab":
        f.receiver(n, extra=["--checkpoint-interval", "5"])
    s = f.sender()
    notes = []
    moves = [0]

    def fault(rnd):
        if rnd % 6:
            return
        i = rnd // 6
        name = "cd"[i % 2]
        p = f.receivers.get(name)
        if p is not None and p.poll() is None:
            if i % 4 < 2:
                p.terminate()
            else:
                p.kill()
            p.wait(20)
        f.receiver(name, extra=["--checkpoint-interval", "5"])
        moves[0] += 1
    rounds_into(f, s, k.aids, range(args.rounds * 2), pause=0.2, every=fault)
    c, ok = standard_end(k, notes)
    notes.append(f"joins {moves[0]}; leases lost: {len(f.errs('lease lost'))}")
    k.close()
    return c, notes, ok


def case_bundles_by_hand(args):
    """Entries written by hand with XADD among the sender's: field b with
    lengths past the end, zero, huge, truncated envelopes, bit flips, both
    fields, an empty value; later facts must all arrive, none wrong."""
    k = Case(args, "handb")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender()
    written = [0]
    import random
    rng = random.Random(29)

    def fault(rnd):
        if rnd < 2:
            return
        pipe = k.r.pipeline(transaction=False)
        for p in range(f.partitions):
            key = f"tk:p:{p}"
            got = k.r.xrevrange(key, count=1)
            if not got:
                continue
            fields = got[0][1]
            env = fields.get(b"m") or fields.get(b"b", b"")[4:4 + int.from_bytes(fields.get(b"b", b"\0\0\0\0")[:4], "big")]
            if not env:
                continue
            L = len(env).to_bytes(4, "big")
            flip = bytearray(env)
            flip[rng.randrange(len(flip))] ^= 1 << rng.randrange(8)
            bad = [
                {"b": (len(env) + 9).to_bytes(4, "big") + env},
                {"b": b"\0\0\0\0" + L + env[:10]},
                {"b": b"\xff\xff\xff\xff" + env},
                {"b": L + env[:-3]},
                {"b": L + bytes(flip)},
                {"m": env, "b": L + env},
                {"b": b""},
                {"m": b""},
                {"x": b"1"},
                {"b": b"\x00\x00\x00"},
                {"b": (20).to_bytes(4, "big") + env[:20] + L + env},  # the last one a replay: a duplicate
            ]
            for fields in bad:
                pipe.xadd(key, fields)
                written[0] += 1
        pipe.execute()
    rounds_into(f, s, k.aids, range(args.rounds), every=fault)
    notes = [f"hand entries {written[0]}"]
    c, ok = standard_end(k, notes)
    for p in f.receivers.values():
        notes.append(f"exit {p.returncode}")
    notes += [x.split(": ", 1)[1][:160] for x in f.errs("receive: applied")][:2]
    k.close()
    return c, notes, ok


OLD_LIB = os.environ.get("TK_OLD_LIB", "")


def _old_receiver(f: Fleet, name: str) -> subprocess.Popen:
    """A receiver of the code before partition state was kept in memory."""
    env = dict(os.environ, PYTHONPATH=OLD_LIB, BC_LIB_DIR=OLD_LIB)
    root = f.work / f"rx-old-{name}"
    err = open(f.work / f"recv-{name}.err", "a")
    p = subprocess.Popen([PY, "-m", "brindlecrest.tkcore", "receive", "--broker", f.url, "--partitions",
                          str(f.partitions), "--registry", str(root), "--name", name,
                          "--out", str(f.work / f"out-{name}.jsonl"), "--lease-ms", str(f.lease_ms)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
    p.errfile = err.name  # type: ignore[attr-defined]
    f.receivers[name] = p
    return p


def _old_sender(f: Fleet) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH=OLD_LIB, BC_LIB_DIR=OLD_LIB)
    f.n += 1
    err = open(f.work / f"send{f.n}.err", "w")
    p = subprocess.Popen([PY, "-m", "brindlecrest.tkcore", "send", "--broker", f.url, "--partitions",
                          str(f.partitions)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err,
                         text=True, env=env)
    p.errfile = err.name  # type: ignore[attr-defined]
    f.senders.append(p)
    return p


def case_mixed_versions(args, bundled: bool = False, old_receivers: bool = True):
    """Receivers of the code before and of this one in one fleet, each
    taking over partitions the other checkpointed (an old one killed, a new
    one stopped and started, by turns); an old sender for the odd sources
    and a new one for the even ones (one envelope an entry unless
    ``bundled``)."""
    if not OLD_LIB:
        raise RuntimeError("TK_OLD_LIB names the build/lib of the code before")
    k = Case(args, ("mixedb" if bundled else "mixed") + ("" if old_receivers else "-newrx"), lease_ms=1000)
    f = k.fleet
    f.receiver("new1")
    if old_receivers:
        _old_receiver(f, "old1")
    else:
        f.receiver("old1")   # a second receiver of this code under the same name
    s_new = f.sender([] if bundled else ["--entry-per-packet"])
    s_old = _old_sender(f)
    odd = [a for a in k.aids if a % 2]
    even = [a for a in k.aids if a % 2 == 0]
    notes = []

    for rnd in range(args.rounds):
        f.feed(s_old, [fact(a, rnd) for a in odd])
        f.feed(s_new, [fact(a, rnd) for a in even])
        if rnd % 5 == 4:
            who = ("old1", "new1")[(rnd // 5) % 2]
            p = f.receivers[who]
            p.kill()
            p.wait(10)
            time.sleep(1.3)   # its leases run out: the other one takes its partitions over
            if who.startswith("old") and old_receivers:
                _old_receiver(f, who)
            else:
                f.receiver(who)
            notes.append(f"r{rnd}: {who} killed")
        time.sleep(0.2)
    c, ok = standard_end(k, notes)
    if bundled and old_receivers:
        # Receivers before bundles read only one-envelope entries (README:
        # upgrade receivers first): the loss is expected, a wrong fact never.
        ok = c["wrong"] == 0
        notes.append("loss expected: old receivers skip entries of several envelopes")
    notes[:] = [f"{len(notes)} kills"] + notes[-2:]
    notes += [x.split(": ", 1)[1][:160] for x in f.errs("malformed")][:2]
    k.close()
    return c, notes, ok


def case_mixed_bundled(args):
    """As mixed, the new sender publishing several envelopes an entry: what
    an old receiver that takes such a partition does with them."""
    return case_mixed_versions(args, bundled=True)


def case_mixed_senders(args):
    """Receivers of this code only, killed by turns; a sender of the code
    before (one envelope an entry) for the odd sources and one of this code
    (several an entry) for the even ones."""
    return case_mixed_versions(args, bundled=True, old_receivers=False)


def case_stop_in_restore(args):
    """One partition of 3000 sources (a checkpoint of several pages): a new
    owner stopped (SIGSTOP) a few milliseconds into its restore, its lease
    taken and the partition checkpointed by another meanwhile, then resumed;
    four times, each a little later into the restore. Counts the lines the
    resumed owner wrote, and the wrong ones among them."""
    k = Case(args, "restorestop", partitions=1, lease_ms=1000)
    f = k.fleet
    aids = list(range(1, 3001))
    s = f.sender()
    notes = []
    rnd = 0

    def rounds(n, drain=True):
        nonlocal rnd
        for _ in range(n):
            f.feed(s, [fact(a, rnd) for a in aids])
            rnd += 1
            time.sleep(0.3)
        if drain:
            f.drain(k.r, 60)
            time.sleep(0.5)   # the checkpoint after the last batch

    def lines_of(name):
        out = f.work / f"out-{name}.jsonl"
        return out.read_text(errors="replace").splitlines() if out.exists() else []

    extra = ["--checkpoint-interval", "0.2"]
    f.receiver("b0", extra=extra)
    rounds(2)
    for trial, delay in enumerate((0.0, 0.02, 0.05, 0.1)):
        holder = f"b{trial}"
        f.receivers[holder].terminate()   # leaves cleanly: checkpoint committed, lease given back
        f.receivers[holder].wait(20)
        name = f"a{trial}"
        f.receiver(name, extra=extra)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            got = k.r.get("tk:lease:0")
            if got and got.decode().startswith(name + "/"):
                break
            time.sleep(0.001)
        time.sleep(delay)
        os.kill(f.receivers[name].pid, signal.SIGSTOP)
        time.sleep(1.3)                    # its lease runs out
        f.receiver(f"b{trial + 1}", extra=extra)
        rounds(3)                         # the new owner works and checkpoints
        before = len(lines_of(name))
        os.kill(f.receivers[name].pid, signal.SIGCONT)
        rounds(2)
        after = lines_of(name)[before:]
        wrong = 0
        for ln in after:
            x = json.loads(ln)
            want = f.sent.get((x["aid"], x["fact"].get("t_raw")))
            wrong += want is None or not matches(want, x["fact"])
        notes.append(f"stop {delay * 1000:.0f} ms in: {len(after)} lines after resume, {wrong} wrong")
        f.receivers[name].terminate()
        f.receivers[name].wait(20)
    c, ok = standard_end(k, notes)
    k.close()
    return c, notes, ok


CASES = {
    "stall": case_stall, "powerloss": case_power_loss, "damaged": case_damaged, "maxmemory": case_maxmemory,
    "disk": case_disk, "partitions": case_partitions, "twosenders": case_two_senders,
    "brokerdown": case_broker_down, "bufferfull": case_buffer_full, "failover": case_failover, "templates": case_templates_quiet,
    "precision": case_precision, "epochs": case_epochs, "large": case_large, "legacy": case_legacy,
    "stall5": case_stall_long_checkpoint, "pingpong": case_pingpong, "handb": case_bundles_by_hand,
    "mixed": case_mixed_versions, "mixedb": case_mixed_bundled, "restorestop": case_stop_in_restore,
    "mixsend": case_mixed_senders,
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("cases", nargs="*")
    ap.add_argument("--sources", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--keep", action="store_true", help="keep each case's folder (outputs, logs)")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--rx-extra", default="", help="options for every receiver, e.g. \"--checkpoint-interval 5\"")
    args = ap.parse_args()
    RX_EXTRA[:] = args.rx_extra.split()
    return run_cases(CASES, args)


def run_cases(cases: dict, args: argparse.Namespace) -> int:
    """Lists the cases, or runs those named (all by default), a line each;
    1 when one failed. Shared with the other attack harnesses."""
    if args.list:
        for n, fn in cases.items():
            print(f"{n}: {fn.__doc__.split(chr(10))[0]}")
        return 0
    failed = 0
    for name in args.cases or list(cases):
        t0 = time.monotonic()
        try:
            c, notes, ok = cases[name](args)
        except Exception as e:  # a harness failure is a failed case, the others still run
            print(f"{name}: harness error {type(e).__name__}: {e} -> FAIL", flush=True)
            for case in list(_OPEN):
                case.close()
            failed += 1
            continue
        failed += not ok
        print(line(name, c, "; ".join(notes) + f"; {time.monotonic() - t0:.0f} s", ok), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
