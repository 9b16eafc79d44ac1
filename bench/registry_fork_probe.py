"""Registry saves from forked children and their parent at once, through the
Python package: the parent saves first (so its lock file is open when it
forks), then multiprocessing children made with the fork start method save
the same source while the parent goes on saving, and a reader process parses
the registry file all along.

Usage (from the worktree, after a build):
  PYTHONPATH=build/lib BC_LIB_DIR=build/lib python3 bench/registry_fork_probe.py \
      --dir /tmp [--children 3] [--saves 3000] [--readings 40] [--rounds 3]
Prints one line per round naming the file system: reads, torn reads (not
JSON, or values of more than one request), rollbacks (a saver's older
document seen after a newer one), the final file's owner, leftovers. Exit
status 1 when a read was torn or rolled back, the final file is not the last
save's, or a save failed.
"""
from __future__ import annotations

import argparse
import base64
import json
import multiprocessing as mp
import os
import shutil
import subprocess
import sys
import tempfile
import time

from brindlecrest.tkcore import Sender


def raw(saver: int, q: int, readings: int) -> str:
    return "7;N1.OK.AYvP5WgA|" + "".join(f"T{r}>OK.Cel:S{saver}Q{q}R{r}|" for r in range(readings))


def owner(text: str, readings: int) -> tuple[int, int] | None:
    """(saver, request) of a whole document, None when torn."""
    try:
        doc = json.loads(text)
        vals = next(iter(doc["templates"].values()))["last_vals_bin"]
    except (ValueError, KeyError, StopIteration, TypeError):
        return None
    if len(vals) != 2 * readings:
        return None
    seen = set()
    for r in range(readings):
        v = base64.b64decode(vals[2 * r + 1]).decode()
        s, rest = v[1:].split("Q")
        q, rr = rest.split("R")
        if int(rr) != r:
            return None
        seen.add((int(s), int(q)))
    return seen.pop() if len(seen) == 1 else None


def child(root: str, saver: int, saves: int, readings: int, failures, sender: Sender) -> None:
    # The inherited sender: the child goes on from the parent's context.
    for q in range(1, saves + 1):
        try:
            sender.send_text(raw(saver, q, readings))
        except Exception:
            with failures.get_lock():
                failures.value += 1


def reader(path: str, readings: int, stop, counts) -> None:
    last: dict[int, int] = {}
    reads = torn = rollback = 0
    deadline = time.monotonic() + 600
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        reads += 1
        who = owner(text, readings)
        if who is None:
            torn += 1
            continue
        s, q = who
        if q < last.get(s, 0):
            rollback += 1
        last[s] = max(last.get(s, 0), q)
    counts[0], counts[1], counts[2] = reads, torn, rollback


def fs_name(path: str) -> str:
    out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return out.stdout.strip() or "unknown"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--children", type=int, default=3)
    ap.add_argument("--saves", type=int, default=3000)
    ap.add_argument("--readings", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    ctx = mp.get_context("fork")
    bad = False
    for rnd in range(a.rounds):
        base = tempfile.mkdtemp(prefix="bc-fork-", dir=a.dir)
        root = os.path.join(base, "r")
        path = os.path.join(root, "00", "00", "7.json")
        failures = ctx.Value("i", 0)
        stop = ctx.Event()
        counts = ctx.Array("q", 3)
        rd = ctx.Process(target=reader, args=(path, a.readings, stop, counts), daemon=True)
        rd.start()
        sender = Sender(1, registry_root=root)
        sender.send_text(raw(0, 1, a.readings))  # the lock file is open from here on
        kids = [ctx.Process(target=child, args=(root, 1 + k, a.saves, a.readings, failures, sender))
                for k in range(a.children)]
        for k in kids:
            k.start()
        for q in range(2, a.saves + 1):
            try:
                sender.send_text(raw(0, q, a.readings))
            except Exception:
                failures.value += 1
        for k in kids:
            k.join(300)
        # The last word is the parent's: the file must hold exactly that.
        sender.send_text(raw(0, a.saves + 1, a.readings))
        time.sleep(0.05)
        stop.set()
        rd.join(60)
        with open(path, encoding="utf-8") as f:
            final = owner(f.read(), a.readings)
        leftovers = [n for n in os.listdir(os.path.dirname(path)) if n.startswith(".")]
        sender.close()  # the next round's context takes the same ctx_id
        ok = counts[1] == 0 and counts[2] == 0 and final == (0, a.saves + 1) and failures.value == 0
        bad |= not ok
        print(f"registry_fork_probe fs={fs_name(a.dir)} round={rnd} children={a.children} saves={a.saves} "
              f"reads={counts[0]} torn={counts[1]} rollback={counts[2]} failed_saves={failures.value} "
              f"final={final} leftovers={len(leftovers)} {'ok' if ok else 'BROKEN'}", flush=True)
        shutil.rmtree(base, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
