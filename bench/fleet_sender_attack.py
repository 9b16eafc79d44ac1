"""Usage: PYTHONPATH=build/lib BC_LIB_DIR=build/lib [TK_OLD_LIB=DIR] /usr/bin/python3 bench/fleet_sender_attack.py
       [CASE ...] [--sources N] [--keep] [--list]

An attack on the sending side from outside: which sender a source belongs
to when several publish it (clash), when a newer one takes sources over and
ends (gone), when a sender is stopped past its alive key or restarted often,
when the broker loses its data, when a sender of an earlier release
(TK_OLD_LIB: its build/lib) runs beside this one; and odd input. Real
`tkcore send` and `tkcore receive` processes on a redis-server of its own
(127.0.0.1, a free port); the fleet, broker and the count of exact, wrong,
lost and duplicate facts are fleet_attack.py's. One line per case:

    CASE: sent S, exact E, wrong W, lost L, dup D [notes] -> PASS|FAIL

A fact may be lost only where a sender said so (an "ANOTHER SENDER" line);
"silent" counts the facts lost with no such line from their sender.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fleet_attack as A  # noqa: E402
from fleet_attack import BASE_T, Case, fact, standard_end  # noqa: E402

OLD_LIB = os.environ.get("TK_OLD_LIB", "")


def old_sender(f: A.Fleet) -> subprocess.Popen:
    """A sender of the earlier release (its claim writes tk:senders alone)."""
    if not OLD_LIB:
        raise RuntimeError("TK_OLD_LIB names the build/lib of the earlier release")
    env = dict(os.environ, PYTHONPATH=OLD_LIB, BC_LIB_DIR=OLD_LIB)
    f.n += 1
    err = open(f.work / f"send{f.n}.err", "w")
    p = subprocess.Popen([A.PY, "-m", "brindlecrest.tkcore", "send", "--broker", f.url, "--partitions",
                          str(f.partitions)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err,
                         text=True, env=env)
    p.errfile = err.name  # type: ignore[attr-defined]
    f.senders.append(p)
    return p


def said(p: subprocess.Popen, what: str = "ANOTHER SENDER") -> int:
    return sum(what in ln for ln in Path(p.errfile).read_text(errors="replace").splitlines())  # type: ignore


def conflict_count(p: subprocess.Popen) -> int:
    """The sender's count at exit of sources also sent by another sender."""
    for ln in reversed(Path(p.errfile).read_text(errors="replace").splitlines()):  # type: ignore[attr-defined]
        if ln.startswith("send: published") and "another sender " in ln:
            return int(ln.rsplit("another sender ", 1)[1].split()[0])
    return 0


def outputs(f: A.Fleet) -> set[tuple[int, int]]:
    got = set()
    for out in f.work.glob("out-*.jsonl"):
        for ln in out.read_text(errors="replace").splitlines():
            try:
                x = json.loads(ln)
                got.add((x["aid"], x["fact"]["t_raw"]))
            except (ValueError, KeyError):
                pass
    return got


def missing(f: A.Fleet, aids: list[int], rounds: range) -> int:
    got = outputs(f)
    return sum((a, BASE_T + rnd) not in got for a in aids for rnd in rounds)


def stream_packets(r, key: str) -> int:
    """Packets in a stream: one an entry of field m, several of field b
    (each a 4-byte length and the envelope)."""
    n = 0
    for _, fields in r.xrange(key):
        if b"m" in fields:
            n += 1
        blob = fields.get(b"b", b"")
        at = 0
        while at + 4 <= len(blob):
            at += 4 + int.from_bytes(blob[at:at + 4], "big")
            n += 1
    return n


def takeover(args, taker_old: bool) -> tuple[dict, list[str], bool]:
    """A sender of all sources runs; a newer one takes the first ten over
    (its own timestamps), publishes four rounds and ends; the first goes on.
    Its facts of those ten after the end must arrive, or it must say why."""
    k = Case(args, "oldtakes" if taker_old else "newtakes")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    first = f.sender()
    few = k.aids[:10]
    taker = None
    for rnd in range(40):
        f.feed(first, [fact(a, rnd) for a in k.aids])
        if rnd == 8:
            taker = old_sender(f) if taker_old else f.sender()
        if taker is not None and 8 <= rnd < 12:
            f.feed(taker, [fact(a, 5000 + rnd) for a in few])
        if rnd == 12:
            taker.stdin.close()
            taker.wait(60)
        time.sleep(0.25)
    c, ok = standard_end(k, notes := [])
    after = missing(f, few, range(14, 40))   # the taker is gone by then
    reports = said(first)
    notes += [f"first sender's facts of the 10 taken sources after the taker ended: {after} of {10 * 26} lost",
              f"first sender's ANOTHER SENDER lines {reports}, 'has ended' lines {said(first, 'has ended')}",
              f"taker's ANOTHER SENDER lines {said(taker)}"]
    ok = c["wrong"] == 0 and (after == 0 or reports > 0)
    k.close()
    return c, notes, ok


def case_oldtakes(args):
    """A sender of the earlier release takes sources over and ends."""
    return takeover(args, True)


def case_newtakes(args):
    """As oldtakes, the taker of this release (the control)."""
    return takeover(args, False)


def case_stopsender(args):
    """A sender SIGSTOPped past its alive key; meanwhile a newer one takes
    ten of its sources for three rounds and ends; the first continues."""
    k = Case(args, "stopsender")
    f = k.fleet
    f.receiver("a")
    first = f.sender()
    few = k.aids[:10]
    for rnd in range(10):
        f.feed(first, [fact(a, rnd) for a in k.aids])
        time.sleep(0.25)
    time.sleep(1.0)
    os.kill(first.pid, signal.SIGSTOP)
    time.sleep(6.0)   # past the 5 s alive key
    second = f.sender()
    for rnd in range(3):
        f.feed(second, [fact(a, 5000 + rnd) for a in few])
        time.sleep(0.3)
    second.stdin.close()
    second.wait(60)
    os.kill(first.pid, signal.SIGCONT)
    for rnd in range(10, 30):
        f.feed(first, [fact(a, rnd) for a in k.aids])
        time.sleep(0.25)
    c, ok = standard_end(k, notes := [])
    after = missing(f, few, range(10, 30))
    notes += [f"first's facts of the 10 after resuming: {after} of 200 lost",
              f"first: ANOTHER SENDER lines {said(first)}, 'has ended' {said(first, 'has ended')}; "
              f"second: ANOTHER SENDER lines {said(second)}"]
    ok = c["wrong"] == 0 and (after == 0 or said(first) > 0)
    k.close()
    return c, notes, ok


def case_restarts(args):
    """Senders of the same sources restarted every three rounds (each a new
    epoch; the one before closed, or killed every other time); a steady
    sender of other sources beside them."""
    k = Case(args, "restarts")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    half = len(k.aids) // 2
    steady = f.sender()
    cur = f.sender()
    kills = 0
    for rnd in range(36):
        f.feed(steady, [fact(a, rnd) for a in k.aids[half:]])
        f.feed(cur, [fact(a, rnd) for a in k.aids[:half]])
        time.sleep(0.2)
        if rnd % 3 == 2:
            cur.stdin.close()
            if (rnd // 3) % 2:
                # Killed once its facts are out (seen at the receivers): its
                # alive key stays 5 s, the next sender is newer.
                deadline = time.monotonic() + 10
                while missing(f, k.aids[:half], range(rnd, rnd + 1)) and time.monotonic() < deadline:
                    time.sleep(0.1)
                if cur.poll() is None:
                    cur.kill()
                    kills += 1
            cur.wait(60)
            cur = f.sender()
    c, ok = standard_end(k, notes := [])
    reports = sum(said(p) for p in f.senders)
    notes += [f"{kills} senders killed, {36 // 3} restarts; ANOTHER SENDER lines {reports}"]
    k.close()
    return c, notes, ok and c["lost"] == 0


def case_flushall(args):
    """A newer sender shares ten sources with a first one; the broker loses
    everything (FLUSHALL) while both run; the newer one ends later. Facts of
    the first after that end must arrive or be reported."""
    k = Case(args, "flushall")
    f = k.fleet
    f.receiver("a")
    first = f.sender()
    few = k.aids[:10]
    for rnd in range(6):
        f.feed(first, [fact(a, rnd) for a in k.aids])
        time.sleep(0.25)
    second = f.sender()
    for rnd in range(6, 30):
        f.feed(first, [fact(a, rnd) for a in k.aids])
        if rnd < 18:
            f.feed(second, [fact(a, 5000 + rnd) for a in few])
        if rnd == 10:
            k.r.flushall()
        if rnd == 18:
            second.stdin.close()
            second.wait(60)
        time.sleep(0.25)
    c, ok = standard_end(k, notes := [])
    after = missing(f, few, range(20, 30))
    notes += [f"first's facts of the 10 after the second ended: {after} of 100 lost; first: ANOTHER SENDER "
              f"{said(first)}, 'has ended' {said(first, 'has ended')}",
              f"lost overall {c['lost']} (the flush loses what was in the streams)"]
    ok = c["wrong"] == 0 and (after == 0 or said(first) > 0)
    k.close()
    return c, notes, ok


def case_brokerrestart(args):
    """The broker killed and started again (no persistence) under load,
    two senders of shared sources, two receivers."""
    k = Case(args, "brokerrestart")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s1 = f.sender()
    s2 = f.sender()
    half = len(k.aids) // 2
    for rnd in range(30):
        f.feed(s1, [fact(a, rnd) for a in k.aids[:half]])
        f.feed(s2, [fact(a, rnd) for a in k.aids[half:]])
        if rnd == 10:
            k.redis.stop(kill=True)
            time.sleep(2.0)
            k.redis.start()
            k.r = k.redis.client()
        time.sleep(0.25)
    c, ok = standard_end(k, notes := [])
    after = missing(f, k.aids, range(14, 30))
    notes += [f"facts of rounds 14..29 lost: {after}; ANOTHER SENDER lines {said(s1) + said(s2)}"]
    k.close()
    return c, notes, c["wrong"] == 0 and after == 0


def case_input(args):
    """Odd input through one sender: 100,000 sources once each, one source
    5,000 times in a row, a 2 MB line, lines that are not facts among good
    ones. Every good fact arrives; every bad line is named."""
    k = Case(args, "input", partitions=4)
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender()
    many = 100_000
    t0 = time.monotonic()
    # Many sources in chunks: a writer blocked on the pipe must not stall the case forever.
    for at in range(1, many + 1, 5000):
        f.feed(s, [fact(a, 0) for a in range(at, min(at + 5000, many + 1))])
    f.feed(s, [fact(7, rnd) for rnd in range(1, 5001)])
    bad = ["not json", "{}", "[1, 2]", json.dumps({**fact(9, 1), "aid": -1}),
           json.dumps({**fact(11, 1), "aid": 2 ** 40}), json.dumps({**fact(12, 1), "readings": "x"}),
           json.dumps({**fact(13, 1), "timestamp": "soon"}), "\t", "\x00\x01", "{" * 10000,
           json.dumps({**fact(14, 1), "source_id": "x" * 2_000_000})]
    f.sent[(14, BASE_T + 1)] = {**fact(14, 1), "source_id": "x" * 2_000_000}
    s.stdin.write("\n".join(bad) + "\n")
    f.feed(s, [fact(a, 2) for a in range(200, 400)])
    s.stdin.write(json.dumps(fact(500, 3)))  # no newline at the end
    f.sent[(500, BASE_T + 3)] = fact(500, 3)
    c, ok = standard_end(k, notes := [])
    reported = [ln for ln in Path(s.errfile).read_text(errors="replace").splitlines() if "<stdin>:" in ln]
    notes += [f"{len(reported)} lines reported of {len(bad)} odd ones (the 2 MB one may be good): "
              + " | ".join(r[:90] for r in reported[:12]), f"{time.monotonic() - t0:.0f} s"]
    # The 2 MB source text is a fact like any other: kept in sent if it went.
    k.close()
    return c, notes, c["wrong"] == 0 and c["lost"] <= 1


def case_pacing(args):
    """Every receiver SIGSTOPped for 6 s while the sender publishes fast with
    --max-backlog 2000: the streams must stay near the bound, and all arrive
    after SIGCONT."""
    k = Case(args, "pacing")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    s = f.sender(["--max-backlog", "2000"])
    f.feed(s, [fact(a, 0) for a in k.aids])
    time.sleep(2.0)
    for p in f.receivers.values():
        os.kill(p.pid, signal.SIGSTOP)
    # Fed from a thread: a sender that holds back fills its input pipe, and
    # the streams are watched meanwhile.
    fed = [0]

    def feeder() -> None:
        for rnd in range(1, 60):
            f.feed(s, [fact(a, rnd) for a in k.aids])
            fed[0] = rnd

    th = threading.Thread(target=feeder, daemon=True)
    th.start()
    worst = 0
    deadline = time.monotonic() + 6.0
    while time.monotonic() < deadline:
        worst = max(worst, max(k.r.xlen(f"tk:p:{p}") for p in range(f.partitions)))
        time.sleep(0.05)
    rnd = fed[0]
    packets = max(stream_packets(k.r, f"tk:p:{p}") for p in range(f.partitions))
    for p in f.receivers.values():
        os.kill(p.pid, signal.SIGCONT)
    t_resume = time.monotonic()
    th.join(60)
    resumed = time.monotonic() - t_resume
    c, ok = standard_end(k, notes := [])
    stats = [ln for ln in Path(s.errfile).read_text(errors="replace").splitlines() if "published" in ln][-1:]
    notes += [f"largest stream while stopped: {worst} entries, {packets} packets at the end (bound 2000 packets; {len(k.aids)} sources, "
              f"{rnd} of 59 rounds fed while stopped; the rest fed {resumed:.1f} s after SIGCONT)", *stats]
    k.close()
    # One batch (1,000 lines) may go out after the last look below the bound.
    return c, notes, ok and c["lost"] == 0 and packets <= 2000 + 1000


def case_churn(args, mixed: bool = False):
    """Senders come and go on overlapping sources: six senders, each on a
    window of 100 sources shifted by 20 from the one before, each running
    about 4 s from its own start (1.2 s apart), half of them ended by
    SIGKILL after their facts are out. Every fact a sender lost must be
    covered by a report of its own."""
    k = Case(args, "churnmixed" if mixed else "churn")
    f = k.fleet
    f.receiver("a")
    f.receiver("b")
    live: dict[int, tuple[subprocess.Popen, list[int]]] = {}
    procs: dict[int, subprocess.Popen] = {}
    start = {i: int(i * 1.2 / 0.2) for i in range(6)}
    for tick in range(60):
        for i, t in start.items():
            if tick == t:
                live[i] = (old_sender(f) if mixed and i % 2 else f.sender(), list(range(1 + 20 * i, 101 + 20 * i)))
                procs[i] = live[i][0]
            if tick == t + 20 and i in live:
                p, _ = live.pop(i)
                p.stdin.close()
                if i % 2:
                    time.sleep(0.5)
                    if p.poll() is None:
                        p.kill()
                p.wait(60)
        for i, (p, aids) in live.items():
            f.feed(p, [fact(a, 10000 * (i + 1) + tick) for a in aids])
        time.sleep(0.2)
    c, ok = standard_end(k, notes := [])
    got = outputs(f)
    silent = reported_lost = unnamed = 0
    for i, p in procs.items():
        lost_of = {a: sum((a, BASE_T + 10000 * (i + 1) + tick) not in got for tick in range(start[i], start[i] + 20))
                   for a in range(1 + 20 * i, 101 + 20 * i)}
        lost = sum(lost_of.values())
        # A sender names each source another one publishes once, and counts
        # them at exit: sources it lost facts of beyond that count went unsaid.
        named = conflict_count(p)
        gap = max(0, sum(1 for v in lost_of.values() if v) - named)
        unnamed += gap
        if said(p):
            reported_lost += lost
        else:
            silent += lost
        notes.append(f"s{i}: lost {lost} of {sum(1 for v in lost_of.values() if v)} sources, named {named}")
    notes.append(f"lost by senders that reported {reported_lost}, by silent senders {silent}, "
                 f"sources lost beyond those named {unnamed}")
    k.close()
    return c, notes, c["wrong"] == 0 and silent == 0 and unnamed == 0


def case_churnmixed(args):
    """As churn, every other sender of the earlier release."""
    return case_churn(args, mixed=True)


CASES = {"oldtakes": case_oldtakes, "newtakes": case_newtakes, "stopsender": case_stopsender,
         "restarts": case_restarts, "flushall": case_flushall, "brokerrestart": case_brokerrestart,
         "input": case_input, "pacing": case_pacing, "churn": case_churn, "churnmixed": case_churnmixed}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("cases", nargs="*")
    ap.add_argument("--sources", type=int, default=200)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    return A.run_cases(CASES, args)


if __name__ == "__main__":
    sys.exit(main())
