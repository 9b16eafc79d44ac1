"""README's quick starts work as written: the C program is the example the
build compiles and runs, and the command-line lines run as they stand.
(The Python example is type-checked and run by typing_check.py.)"""
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def section(title):
    readme = (ROOT / "README.md").read_text()
    return readme.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_c_quick_start_is_the_example_file():
    blocks = re.findall(r"```c\n(.*?)```", section("C quick start"), re.S)
    assert blocks == [(ROOT / "examples" / "quickstart.c").read_text()]


def test_command_line_quick_start_runs_as_written(tmp_path):
    (block,) = re.findall(r"```sh\n(.*?)```", section("Command-line quick start"), re.S)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shim = bin_dir / "tkcore"
    shim.write_text(f"#!/bin/sh\nexec {sys.executable} -m brindlecrest.tkcore \"$@\"\n")
    shim.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    run = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", block], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert '"s1_v":21.5' in run.stdout  # the decoded fact
    assert "full (cmd 63" in run.stdout  # the inspected packet
    assert "env1.OK.{TS}|t>{v0}:{v1}|" in run.stdout  # the sender's template
