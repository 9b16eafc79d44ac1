"""Registry saves against odd things at the registry path, through the C ABI
only: what a run request answers, what stands at the path afterwards, what
else is left in the folder, and whether the next save (after the odd thing
is taken away) and a fresh process's load see the right values.

Usage (from the build tree):
  python3 bench/registry_odd_paths.py --lib build/lib/libbrindlecrest_tkcore.so --dir /tmp
One line per case; exit status 1 when a case broke its expectation.
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

LIB: ctypes.CDLL


def run(ctx: int, root: str, value: str, full: bool = False) -> bytes:
    raw = f"7;N1.OK.AYvP5WgA|T1>OK.Cel:{value}|"
    req = json.dumps({"ctx_id": ctx, "raw_input": raw, "registry_root": root,
                      "strategy": "full" if full else ""}).encode()
    out = ctypes.create_string_buffer(1 << 16)
    n = LIB.bc_fusion_run_json_v1(req, len(req), out, len(out))
    return out.raw[:n] if n > 0 else b""


def kind(path: str) -> str:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "absent"
    if stat.S_ISLNK(st.st_mode):
        return "symlink"
    if stat.S_ISDIR(st.st_mode):
        return "dir"
    if stat.S_ISFIFO(st.st_mode):
        return "fifo"
    if stat.S_ISREG(st.st_mode):
        return "file"
    return "other"


def fresh_load_value(root: str) -> str:
    """The value a new process sends after loading the file: a heartbeat
    means the file held the value asked for."""
    code = ("import ctypes,json,sys;L=ctypes.CDLL(sys.argv[1]);"
            "r=json.dumps({'ctx_id':1,'raw_input':'7;N1.OK.AYvP5WgA|T1>OK.Cel:'+sys.argv[3]+'|','registry_root':sys.argv[2]}).encode();"
            "o=ctypes.create_string_buffer(65536);n=L.bc_fusion_run_json_v1(r,len(r),o,65536);print(o.raw[0] if n>0 else 0)")
    out = {}
    for v in ("V1", "V2", "V3"):
        tmp = tempfile.mkdtemp()
        os.makedirs(os.path.join(tmp, "00", "00"))
        shutil.copyfile(os.path.join(root, "00", "00", "7.json"), os.path.join(tmp, "00", "00", "7.json"))
        cmd = subprocess.run([sys.executable, "-c", code, LIB._name, tmp, v], capture_output=True, text=True, timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)
        out[v] = cmd.stdout.strip()
    held = [v for v, c in out.items() if c == "127"]
    return held[0] if held else "none"


def case(name: str, prepare, expect_ok: bool, base: str, ctx: int) -> bool:
    root = os.path.join(base, name)
    folder = os.path.join(root, "00", "00")
    path = os.path.join(folder, "7.json")
    os.makedirs(folder)
    first = run(ctx, root, "V1")  # a good save first
    undo = prepare(root, folder, path)
    pkt = run(ctx, root, "V2")
    at_path = kind(path)
    others = sorted(n for n in os.listdir(folder) if n != "7.json")
    if undo:
        undo()
    third = run(ctx, root, "V3")
    left = sorted(n for n in os.listdir(folder) if n != "7.json")
    held = fresh_load_value(root) if kind(path) == "file" else "-"
    ok = bool(first) and (bool(pkt) == expect_ok) and bool(third) and held == "V3"
    print(f"{'ok ' if ok else 'BAD'} {name:28s} save2={'packet' if pkt else 'none'} path_after_save2={at_path} "
          f"folder_after_save2={others} after_save3={left} fresh_process_holds={held}")
    return ok


def main() -> int:
    global LIB
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--dir", default="/tmp")
    a = ap.parse_args()
    LIB = ctypes.CDLL(os.path.abspath(a.lib))
    base = tempfile.mkdtemp(prefix="bc-odd-", dir=a.dir)
    outside = os.path.join(base, "outside")
    os.makedirs(outside)
    victim = os.path.join(outside, "victim.txt")

    def write_victim() -> None:
        with open(victim, "w") as f:
            f.write("victim")

    def victim_intact() -> bool:
        return os.path.exists(victim) and open(victim).read() == "victim"

    def dir_at_path(root, folder, path):
        os.unlink(path)
        os.mkdir(path)
        return lambda: os.rmdir(path)

    def symlink_file_at_path(root, folder, path):
        write_victim()
        os.unlink(path)
        os.symlink(victim, path)
        return None

    def symlink_dir_at_path(root, folder, path):
        os.unlink(path)
        os.symlink(outside, path)
        return None

    def fifo_at_path(root, folder, path):
        os.unlink(path)
        os.mkfifo(path)
        return None

    def temp_names_taken_by_dirs(root, folder, path):
        for i in range(4):
            os.mkdir(os.path.join(folder, f".7.json.tmp.{i}"))
        return None

    def temp_names_symlinks_to_victim(root, folder, path):
        write_victim()
        for i in range(4):
            os.symlink(victim, os.path.join(folder, f".7.json.tmp.{i}"))
        return None

    def temp_name_hardlinked(root, folder, path):
        write_victim()
        os.link(victim, os.path.join(folder, ".7.json.tmp.0"))
        return None

    def folder_symlinked_away(root, folder, path):
        away = os.path.join(base, "away")
        shutil.move(folder, away)
        os.symlink(away, folder)
        return None

    def root_removed(root, folder, path):
        shutil.rmtree(root)
        return None

    cases = [
        ("dir_at_path", dir_at_path, False),
        ("symlink_to_file_at_path", symlink_file_at_path, True),
        ("symlink_to_dir_at_path", symlink_dir_at_path, True),
        ("fifo_at_path", fifo_at_path, True),
        ("temp_names_are_dirs", temp_names_taken_by_dirs, True),
        ("temp_names_symlink_victim", temp_names_symlinks_to_victim, True),
        ("temp_name_hardlinked", temp_name_hardlinked, True),
        ("folder_is_symlink", folder_symlinked_away, True),
        ("root_removed_between", root_removed, True),
    ]
    ok = True
    for i, (name, prep, expect) in enumerate(cases):
        ok &= case(name, prep, expect, base, 100 + i)
        if "victim" in name or "symlink_to_file" in name or "hardlinked" in name:
            if not victim_intact():
                print(f"BAD {name}: the file outside the registry was changed")
                ok = False
    shutil.rmtree(base, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
