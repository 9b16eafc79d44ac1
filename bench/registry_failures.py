"""Failed registry saves, end to end: a sender process and a receiver process,
each with a registry root of its own, exchange facts of a few sources whose
values change; for a few requests one side cannot store its changes (its
source folder made immutable with chattr +i, or a small tmpfs filled up),
then can again, and that side starts over from its files (a new process).
Every decoded fact is compared with the fact sent; a receiver that refuses a
packet asks for a full one for that source, as a receiving host does.

Usage (as root: chattr +i and mount need it):
  PYTHONPATH=build/lib python3 bench/registry_failures.py --dir /work/tmp \
      [--runs 9] [--requests 60] [--mode single|batch|both] [--tmpfs] [--seed 1]
  --dir    a folder on the file system under test (ext4 for chattr)
  --tmpfs  also the run whose registry roots sit on a 64 KiB tmpfs mounted
           under --dir (unmounted at the end), filled up for a while
One line per run: side, fault, facts sent / decoded / wrong, errors by code;
then a total. Exit status 1 when any decoded fact was wrong.
"""
from __future__ import annotations

import argparse
import base64
import json
import os
import random
import shutil
import subprocess
import sys
import time
from collections import Counter
from typing import Any

AIDS = (7, 8, 1000007)  # 7 and 8 share the folder 00/00; 1000007 is in 00/01
READINGS = 4
CHOICES = (20.0, 21.0, 22.5)


def folder_of(root: str, aid: int) -> str:
    d = f"{aid:010d}"
    return os.path.join(root, d[:2], d[2:4])


# --- the two sides, each a process of its own --------------------------------

def worker(side: str, root: str, ctx: int, mode: str) -> None:
    from brindlecrest import tkcore
    comp = tkcore.Compressor(2)
    if side == "send":
        ctxobj: Any = tkcore.Sender(ctx, root)
    else:
        ctxobj = tkcore.Receiver(ctx, root, precision=2)
    for line in sys.stdin:
        req = json.loads(line)
        if side == "send":
            items = req["items"]  # [aid, values, ts, force_full]
            out: list[Any] = [None] * len(items)
            if mode == "single":
                for i, (aid, vals, ts, full) in enumerate(items):
                    fact = tkcore.Fact(f"env{aid}", "OK", float(ts),
                                       [tkcore.Reading(f"r{k}", "OK", v, "Cel") for k, v in enumerate(vals)])
                    try:
                        out[i] = base64.b64encode(ctxobj.send(comp, aid, fact, force_full=full)).decode()
                    except tkcore.TkcoreError as e:
                        out[i] = {"error": e.code}
            else:
                for full in (True, False):
                    idx = [i for i, it in enumerate(items) if bool(it[3]) == full]
                    if not idx:
                        continue
                    batch = [(items[i][0], tkcore.Fact(f"env{items[i][0]}", "OK", float(items[i][2]),
                                                       [tkcore.Reading(f"r{k}", "OK", v, "Cel")
                                                        for k, v in enumerate(items[i][1])])) for i in idx]
                    sent = ctxobj.send_batch(comp, batch, force_full=full)
                    for j, i in enumerate(idx):
                        if j in sent.errors:
                            out[i] = {"error": sent.errors[j].code}
                        elif sent[j]:
                            out[i] = base64.b64encode(sent[j]).decode()
                        else:
                            out[i] = {"error": "no_packet"}
            print(json.dumps(out), flush=True)
        else:
            packets = [base64.b64decode(p) for p in req["packets"]]
            if mode == "single":
                got: list[Any] = []
                for p in packets:
                    try:
                        got.append(ctxobj.receive(p))
                    except tkcore.TkcoreError as e:
                        got.append(e)
            else:
                got = ctxobj.receive_many(packets)
            res: list[Any] = []
            for g in got:
                if isinstance(g, tkcore.TkcoreError):
                    res.append({"error": g.code})
                else:
                    res.append({"aid": g["__packet_meta__"]["source_aid"],
                                "values": [g.get(f"s{k + 1}_v") for k in range(READINGS)]})
            print(json.dumps(res), flush=True)


class Side:
    def __init__(self, side: str, root: str, ctx: int, mode: str) -> None:
        self.args = [sys.executable, os.path.abspath(__file__), "--worker", side, "--root", root,
                     "--ctx", str(ctx), "--mode", mode]
        self.p: subprocess.Popen[str] | None = None
        self.start()

    def start(self) -> None:
        self.p = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, obj: Any) -> Any:
        assert self.p and self.p.stdin and self.p.stdout
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError(f"worker {self.args[3]} died")
        return json.loads(line)

    def restart(self) -> None:
        self.stop()
        self.start()

    def stop(self) -> None:
        if self.p:
            self.p.kill()
            self.p.wait(timeout=10)
            self.p = None


# --- one run ----------------------------------------------------------------

def chattr(path: str, flag: str) -> None:
    if os.path.isdir(path):
        subprocess.run(["chattr", flag, path], check=True)


def run_one(base: str, run: int, side: str, fault: str, mode: str, requests: int, rng: random.Random,
            fill_dir: str | None = None) -> dict[str, Any]:
    # The side under test keeps its files in fill_dir when given (a small
    # file system), the other side on the file system under test.
    roots = {s: os.path.join(fill_dir if fill_dir and s == side else base, f"run{run}", s) for s in ("send", "recv")}
    for r in roots.values():
        shutil.rmtree(r, ignore_errors=True)
    sides = {s: Side(s, roots[s], 1, mode) for s in ("send", "recv")}
    # Values from a small set: a side that starts over from stale files then
    # meets values equal to its stale ones, which it would not send again.
    values = {aid: [rng.choice(CHOICES) for _ in range(READINGS)] for aid in AIDS}
    resync: set[int] = set(AIDS)
    counts: Counter[str] = Counter()
    wrong_examples: list[str] = []
    start = rng.randrange(8, requests // 2)
    length = rng.randrange(1, 5)
    held: list[str] = []
    filler = os.path.join(fill_dir, "filler") if fill_dir else None
    try:
        for i in range(requests):
            if i == start:
                if fault == "immutable":
                    held = [folder_of(roots[side], AIDS[0])]
                    for h in held:
                        chattr(h, "+i")
                elif fault == "full" and filler:
                    try:  # fill the file system up
                        with open(filler, "wb") as f:
                            while True:
                                f.write(b"\0" * 4096)
                                f.flush()
                    except OSError:
                        pass
            if i == start + length:
                for h in held:
                    chattr(h, "-i")
                held = []
                if filler and os.path.exists(filler):
                    os.unlink(filler)
                sides[side].restart()  # that side starts over from its files
                counts["restarts"] += 1
            for aid in AIDS:  # a random part of the values changes every time
                for k in range(READINGS):
                    if rng.random() < 0.5:
                        values[aid][k] = rng.choice(CHOICES)
            items = [[aid, list(values[aid]), 1700000000 + i, aid in resync] for aid in AIDS]
            sent = sides["send"].ask({"items": items})
            packets, expect = [], []
            for it, p in zip(items, sent):
                counts["facts"] += 1
                if isinstance(p, dict):
                    counts["send:" + p["error"]] += 1
                    continue
                packets.append(p)
                expect.append(it)
                if it[3]:
                    resync.discard(it[0])
            if not packets:
                continue
            got = sides["recv"].ask({"packets": packets})
            for it, g in zip(expect, got):
                counts["sent"] += 1
                if "error" in g:
                    counts["recv:" + g["error"]] += 1
                    resync.add(it[0])  # ask for a full packet
                    continue
                counts["decoded"] += 1
                if g["aid"] != it[0] or g["values"] != it[1]:
                    counts["wrong"] += 1
                    if len(wrong_examples) < 3:
                        wrong_examples.append(f"req {i} aid {it[0]}: sent {it[1]} got {g['values']}")
    finally:
        for h in held:
            chattr(h, "-i")
        if filler and os.path.exists(filler):
            os.unlink(filler)
        for s in sides.values():
            s.stop()
        if fill_dir:  # the small file system holds one run at a time
            shutil.rmtree(os.path.join(fill_dir, f"run{run}"), ignore_errors=True)
    return {"counts": counts, "examples": wrong_examples, "start": start, "length": length}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--root")
    ap.add_argument("--ctx", type=int, default=1)
    ap.add_argument("--mode", default="both")
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--requests", type=int, default=60)
    ap.add_argument("--tmpfs", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if a.worker:
        worker(a.worker, a.root, a.ctx, a.mode)
        return 0
    rng = random.Random(a.seed)
    base = os.path.join(a.dir, f"bc-failures-{os.getpid()}")
    os.makedirs(base)
    total: Counter[str] = Counter()
    modes = ["single", "batch"] if a.mode == "both" else [a.mode]
    deadline = time.monotonic() + 600
    run = 0
    plans: list[tuple[str, str, str | None]] = [("send", "immutable", None), ("recv", "immutable", None)]
    mnt = None
    if a.tmpfs:
        mnt = os.path.join(base, "small")
        os.makedirs(mnt)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt], check=True)
        plans += [("send", "full", mnt), ("recv", "full", mnt)]
    try:
        for mode in modes:
            for side, fault, where in plans:
                for _ in range(a.runs):
                    if time.monotonic() > deadline:
                        break
                    run += 1
                    r = run_one(base, run, side, fault, mode, a.requests, rng, where)
                    c = r["counts"]
                    total.update(c)
                    errs = " ".join(f"{k}={v}" for k, v in sorted(c.items()) if ":" in k)
                    fs = "tmpfs-64k" if where else "dir"
                    print(f"run {run} mode={mode} side={side} fault={fault}@{r['start']}+{r['length']} fs={fs} "
                          f"facts={c['facts']} sent={c['sent']} decoded={c['decoded']} wrong={c['wrong']} {errs}",
                          flush=True)
                    for e in r["examples"]:
                        print("   ", e)
    finally:
        if mnt:
            subprocess.run(["umount", mnt], check=False)
        shutil.rmtree(base, ignore_errors=True)
    print("total " + " ".join(f"{k}={v}" for k, v in sorted(total.items())))
    return 1 if total["wrong"] else 0


if __name__ == "__main__":
    sys.exit(main())
