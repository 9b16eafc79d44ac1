"""What the tool's two halves, cli.py and fleet/_cli.py, share: the usage
and run errors and the alias options."""
from __future__ import annotations

import argparse
from typing import Sequence


class UsageError(Exception):
    """Bad input given on the command line: a message and exit code 2."""


class RunError(Exception):
    """A run that cannot go on for a cause outside the tool (a broker that
    cannot be reached, a folder that does not exist): a message and exit
    code 1."""


def aliases(pairs: Sequence[str]) -> dict[str, str]:
    out = {}
    for p in pairs:
        if "=" not in p:
            raise UsageError(f"an alias is KEY=VALUE, not {p!r}")
        k, v = p.split("=", 1)
        out[k] = v
    return out


def add_fact_options(p: argparse.ArgumentParser) -> None:
    """The options that shape how JSON facts become packets, shared by
    ``encode`` and ``send``."""
    p.add_argument("--aid", type=int, help="source aid for lines without \"aid\" (default: none, such lines are bad)")
    p.add_argument("--seconds-autoscale", action="store_true",
                   help="timestamps below 1e11 are seconds (default: off, all are milliseconds)")
    p.add_argument("--unit-alias", action="append", default=[], metavar="K=V",
                   help="write unit K (any case) as V; repeatable (default: none)")
    p.add_argument("--state-alias", action="append", default=[], metavar="K=V",
                   help="write state K (any case) as V; repeatable (default: none)")
