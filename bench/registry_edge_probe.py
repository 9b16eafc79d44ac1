"""Registry saves at the edges of the root: the lock file replaced by other
things, a root the saver may not write (its leaf folders writable), a file
system out of blocks, out of inodes or remounted read-only mid-run, and
roots spelled in several ways (savers through two spellings at once). Through
the C ABI only; each case runs in a process of its own.

Usage (as root: mount and setpriv need it):
  python3 bench/registry_edge_probe.py --lib build/lib/libbrindlecrest_tkcore.so --dir /tmp
One line per case: what the saves answered, what is at the path, what else
is in the folder. "BAD" marks a case where a save that answered a packet did
not leave its value, a failed save changed the file, or a leftover stayed
beyond the bound; "note" marks a behaviour worth knowing that breaks no
promise. Exit status 1 when any case is BAD.
"""
from __future__ import annotations

import argparse
import base64
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

LIB: ctypes.CDLL


def run(ctx: int, root: str, value: str) -> bool:
    raw = f"7;N1.OK.AYvP5WgA|T1>OK.Cel:{value}|" + "".join(f"T{r}>OK.Cel:C{r}|" for r in range(2, 300))
    req = json.dumps({"ctx_id": ctx, "raw_input": raw, "registry_root": root}).encode()
    out = ctypes.create_string_buffer(1 << 16)
    n = LIB.bc_fusion_run_json_v1(req, len(req), out, len(out))
    return n > 0 and out.raw[:1] != b"{"


def value_at(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        return "absent"
    except (ValueError, OSError) as e:
        return f"unreadable({type(e).__name__})"
    vals = next(iter(doc["templates"].values()))["last_vals_bin"]
    return base64.b64decode(vals[1]).decode()


def temps(folder: str) -> list[str]:
    try:
        return sorted(n for n in os.listdir(folder) if n.startswith("."))
    except FileNotFoundError:
        return []


def in_child(fn) -> bool:
    """Runs fn in a forked process (its own lock files); its verdict."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = fn()
        except Exception as e:  # reported, and the case counts as broken
            print(f"BAD  {getattr(fn, '__qualname__', fn)}: {type(e).__name__}: {e}", flush=True)
        finally:
            sys.stdout.flush()
            os._exit(0 if ok else 1)
    _, st = os.waitpid(pid, 0)
    return os.WIFEXITED(st) and os.WEXITSTATUS(st) == 0


def report(ok: bool, name: str, **facts) -> bool:
    print(f"{'ok  ' if ok else 'BAD '} {name:34s} " + " ".join(f"{k}={v}" for k, v in facts.items()), flush=True)
    return ok


def note(name: str, **facts) -> bool:
    print(f"note {name:34s} " + " ".join(f"{k}={v}" for k, v in facts.items()), flush=True)
    return True


# --- the lock file replaced ------------------------------------------------

def lock_case(base: str, name: str, make) -> bool:
    root = os.path.join(base, name)
    folder = os.path.join(root, "00", "00")
    path = os.path.join(folder, "7.json")
    os.makedirs(folder)
    first = in_child(lambda: run(1, root, "V1"))
    os.unlink(os.path.join(root, ".lock"))
    make(os.path.join(root, ".lock"), base)

    def body() -> bool:
        # A process that never opened the lock file before.
        second = run(2, root, "V2")
        held = value_at(path)
        # A failed save must leave V1; a save that answered must leave V2.
        ok = first and held == ("V2" if second else "V1") and len(temps(folder)) <= 4
        return report(ok, f"lock_is_{name}", save1=first, save2=second, file_holds=held, temps=temps(folder))
    return in_child(body)


def make_dir(p: str, base: str) -> None:
    os.mkdir(p)


def make_symlink_file(p: str, base: str) -> None:
    target = os.path.join(base, "elsewhere.lock")
    open(target, "w").close()
    os.symlink(target, p)


def make_dangling(p: str, base: str) -> None:
    os.symlink(os.path.join(base, "nowhere", "x"), p)


def make_fifo(p: str, base: str) -> None:
    os.mkfifo(p)


def make_socket(p: str, base: str) -> None:
    s = socket.socket(socket.AF_UNIX)
    s.bind(p)
    s.close()


def make_readonly_file(p: str, base: str) -> None:
    open(p, "w").close()
    os.chmod(p, 0o444)


# --- permissions: the root not writable, its leaf folders writable ----------

def unprivileged_case(base: str, lib: str, lock_exists: bool) -> bool:
    root = os.path.join(base, f"ro-root-{int(lock_exists)}")
    folder = os.path.join(root, "00", "00")
    os.makedirs(folder)
    if lock_exists:
        open(os.path.join(root, ".lock"), "w").close()
        os.chmod(os.path.join(root, ".lock"), 0o644)  # root's, not the saver's to write
    for d in (root, os.path.join(root, "00")):
        os.chmod(d, 0o755)
    shutil.chown(folder, 65534, 65534)
    os.chmod(base, 0o755)
    code = ("import ctypes,json,sys\n"
            "L=ctypes.CDLL(sys.argv[1])\n"
            "raw='7;N1.OK.AYvP5WgA|T1>OK.Cel:U1|'\n"
            "req=json.dumps({'ctx_id':1,'raw_input':raw,'registry_root':sys.argv[2]}).encode()\n"
            "o=ctypes.create_string_buffer(65536)\n"
            "n=L.bc_fusion_run_json_v1(req,len(req),o,len(o))\n"
            "print('packet' if n>0 and o.raw[:1]!=b'{' else 'none:'+o.raw[:max(n,0)].decode(errors='replace'))\n")
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                          code, lib, root], capture_output=True, text=True, timeout=60)
    answer = (out.stdout.strip() or out.stderr.strip()[-200:])
    return note(f"leaf_writable_root_not(lock={'there' if lock_exists else 'absent'})", answer=answer,
                file_holds=value_at(os.path.join(folder, "7.json")), temps=temps(folder))


# --- small file systems -------------------------------------------------------

def mount_tmpfs(at: str, opts: str) -> None:
    os.makedirs(at, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", at], check=True)


def umount(at: str) -> None:
    subprocess.run(["umount", at], check=False)


def full_blocks_case(base: str) -> bool:
    mnt = os.path.join(base, "small")
    mount_tmpfs(mnt, "size=128k")
    try:
        def body() -> bool:
            root = os.path.join(mnt, "r")
            folder = os.path.join(root, "00", "00")
            path = os.path.join(folder, "7.json")
            first = run(1, root, "V1")
            filler = os.path.join(mnt, "filler")
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"x" * 4096)
                        f.flush()
                except OSError:
                    pass
            fails = [run(1, root, f"F{i}") for i in range(20)]
            held_full = value_at(path)
            left_full = temps(folder)
            os.unlink(filler)
            after = run(1, root, "V3")
            ok = first and not any(fails) and held_full == "V1" and after and value_at(path) == "V3" and \
                len(temps(folder)) == 0
            return report(ok, "tmpfs_out_of_blocks", saves_while_full=sum(fails), file_while_full=held_full,
                          temps_while_full=left_full, after=after, temps=temps(folder))
        return in_child(body)
    finally:
        umount(mnt)


def full_inodes_case(base: str, lock_first: bool) -> bool:
    mnt = os.path.join(base, "fewinodes")
    mount_tmpfs(mnt, "size=8m,nr_inodes=16")
    try:
        def body() -> bool:
            root = os.path.join(mnt, "r")
            folder = os.path.join(root, "00", "00")
            path = os.path.join(folder, "7.json")
            if lock_first:
                first = run(1, root, "V1")
            else:
                os.makedirs(folder)
                first = True
            fill = []
            for i in range(64):
                try:
                    open(os.path.join(mnt, f"f{i}"), "w").close()
                    fill.append(os.path.join(mnt, f"f{i}"))
                except OSError:
                    break
            fails = [run(2, root, f"F{i}") for i in range(5)]
            held_full = value_at(path)
            for p in fill:
                os.unlink(p)
            after = run(3, root, "V3")
            want = "V1" if lock_first else "absent"
            ok = first and not any(fails) and held_full == want and after and value_at(path) == "V3"
            return report(ok, f"tmpfs_out_of_inodes(lock={'made' if lock_first else 'not yet'})",
                          saves_while_full=sum(fails), file_while_full=held_full, after=after,
                          temps=temps(folder))
        return in_child(body)
    finally:
        umount(mnt)


def readonly_remount_case(base: str) -> bool:
    mnt = os.path.join(base, "rofs")
    mount_tmpfs(mnt, "size=8m")
    try:
        root = os.path.join(mnt, "r")
        folder = os.path.join(root, "00", "00")
        path = os.path.join(folder, "7.json")
        # A saver saving all along; the file system goes read-only under it
        # and back. Every save it counts as done must be the file's value at
        # that moment.
        pid = os.fork()
        if pid == 0:
            n = good = bad = 0
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                n += 1
                if run(1, root, f"W{n}"):
                    good += 1
                    if value_at(path) != f"W{n}":
                        bad += 1
            with open(os.path.join(base, "ro-result"), "w") as f:
                f.write(f"{n} {good} {bad}")
            os._exit(0)
        flips = refused = 0
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            time.sleep(0.1)
            r = subprocess.run(["mount", "-o", "remount,ro", mnt], capture_output=True)
            if r.returncode != 0:
                refused += 1
                continue
            time.sleep(0.1)
            subprocess.run(["mount", "-o", "remount,rw", mnt], check=False)
            flips += 1
        os.waitpid(pid, 0)
        with open(os.path.join(base, "ro-result")) as f:
            n, good, bad = (int(x) for x in f.read().split())
        held = value_at(path)
        ok = bad == 0 and held.startswith("W") and len(temps(folder)) <= 4
        report(ok, "remounted_read_only_mid_run", remounts_done=flips, remounts_refused_busy=refused, saves=n,
               answered=good, answered_but_not_there=bad, failed=n - good, file_holds=held, temps=temps(folder))
        # With no saver process alive the remount goes through; saves then
        # fail and leave the file, and work again once it is writable.
        r = subprocess.run(["mount", "-o", "remount,ro", mnt], capture_output=True)

        def body() -> bool:
            failed = not run(2, root, "R1")
            held_ro = value_at(path)
            subprocess.run(["mount", "-o", "remount,rw", mnt], check=False)
            after = run(3, root, "R2")
            ok2 = r.returncode == 0 and failed and held_ro == held and after and value_at(path) == "R2"
            return report(ok2, "read_only_between_processes", remount_ok=r.returncode == 0, save_failed=failed,
                          file_while_ro=held_ro, after=after, temps=temps(folder))
        return ok and in_child(body)
    finally:
        umount(mnt)


# --- spellings ----------------------------------------------------------------

def spellings_case(base: str) -> bool:
    def body() -> bool:
        real = os.path.join(base, "spell")
        os.makedirs(os.path.join(base, "other"))
        os.symlink(real, os.path.join(base, "spell-link"))
        rel = os.path.relpath(real, os.getcwd())
        names = [real, real + "/", real + "//", real + "/./", os.path.join(base, "other", "..", "spell"),
                 os.path.join(base, "spell-link"), rel, "./" + rel]
        results = []
        for i, n in enumerate(names):
            done = run(10 + i, n, f"N{i}")
            results.append((n, done, value_at(os.path.join(real, "00", "00", "7.json"))))
        locks = sorted(os.path.relpath(os.path.join(d, f), base) for top in (real, os.path.join(base, "other"))
                       for d, _, fs in os.walk(top) for f in fs if f == ".lock")
        ok = all(done and held == f"N{i}" for i, (_, done, held) in enumerate(results)) and \
            locks == ["spell/.lock"]
        return report(ok, "one_root_many_spellings", spellings=len(names),
                      saved=sum(d for _, d, _ in results), lock_files=locks,
                      temps=temps(os.path.join(real, "00", "00")))
    return in_child(body)


def main() -> int:
    global LIB
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--dir", default="/tmp")
    a = ap.parse_args()
    lib = os.path.abspath(a.lib)
    LIB = ctypes.CDLL(lib)
    base = tempfile.mkdtemp(prefix="bc-edge-", dir=a.dir)
    fs = subprocess.run(["stat", "-f", "-c", "%T", base], capture_output=True, text=True).stdout.strip()
    print(f"registry_edge_probe base fs={fs}")
    ok = True
    try:
        for name, make in (("directory", make_dir), ("symlink_to_file", make_symlink_file),
                           ("dangling_symlink", make_dangling), ("fifo", make_fifo), ("socket", make_socket),
                           ("read_only_file", make_readonly_file)):
            ok &= lock_case(base, name, make)
        ok &= spellings_case(base)
        for lock_exists in (False, True):
            ok &= unprivileged_case(base, lib, lock_exists)
        ok &= full_blocks_case(base)
        for lock_first in (True, False):
            ok &= full_inodes_case(base, lock_first)
        ok &= readonly_remount_case(base)
    finally:
        for m in ("small", "fewinodes", "rofs"):
            umount(os.path.join(base, m))
        shutil.rmtree(base, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
