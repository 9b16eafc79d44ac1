"""What the tool's two halves, cli.py and fleet/_cli.py, share: the usage
and run errors and the alias options."""
from __future__ import annotations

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
