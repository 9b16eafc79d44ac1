"""tkcore: look at packets and registry files, encode and decode streams.

    tkcore inspect PACKET                 a packet (file, hex or Base64) explained
    tkcore encode [options] < facts.jsonl  JSON facts -> Base64 packets, one a line
    tkcore decode [options] < packets.txt  Base64 packets -> JSON fact objects
    tkcore registry FILE | --root ROOT AID the templates of a registry file
    tkcore send|receive|drill [options]   gateways on a broker, and the fault drill
"""
from __future__ import annotations

import argparse
import base64
import binascii
import json
import os
import sys
import time
from pathlib import Path
from typing import IO, Iterator, Sequence

from . import Compressor, Fact, Reading, Receiver, Sender, TkcoreError, crc8, parse_header
from .fleet import _cli as fleet_cli

_KINDS = {63: "full", 64: "full (secure)", 127: "heartbeat", 128: "heartbeat (secure)", 170: "diff",
          171: "diff (secure)"}
_BATCH = 256


class UsageError(Exception):
    """Bad input given on the command line: a message and exit code 2."""


class Progress:
    """A progress line on stderr, only when it is a terminal and the run is long."""

    def __init__(self, what: str, stream: IO[str]) -> None:
        self.what = what
        self.stream = stream
        self.enabled = stream.isatty()
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def update(self, count: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < 1.0 or now - self.last < 0.2:
            return
        self.last = now
        self.shown = True
        self.stream.write(f"\r{self.what}: {count} lines, {now - self.start:.1f} s")
        self.stream.flush()

    def done(self) -> None:
        if self.shown:
            self.stream.write("\n")


# ---- inspect ------------------------------------------------------------------

def read_packet(arg: str) -> bytes:
    """A packet from a file path, a hex text or a Base64 text."""
    path = Path(arg)
    if arg != "-" and path.is_file():
        return path.read_bytes()
    text = sys.stdin.read().strip() if arg == "-" else arg.strip()
    compact = "".join(text.split())
    if compact and len(compact) % 2 == 0 and all(c in "0123456789abcdefABCDEF" for c in compact):
        return bytes.fromhex(compact)
    try:
        return base64.b64decode(compact, validate=True)
    except binascii.Error:
        raise UsageError(f"not a file, hex or Base64: {arg[:40]!r}") from None


def diff_changes(body: bytes) -> tuple[int, list[tuple[int, bytes]]] | None:
    """The shortest mask length under which the body reads as a change list."""
    for mask_len in range(1, 17):
        if len(body) < mask_len:
            return None
        mask = int.from_bytes(body[:mask_len], "big")
        changes = []
        p = mask_len
        ok = True
        for i in range(mask_len * 8):
            if not (mask >> i) & 1:
                continue
            if p >= len(body) or p + 1 + body[p] > len(body):
                ok = False
                break
            changes.append((i, body[p + 1:p + 1 + body[p]]))
            p += 1 + body[p]
        if ok and p == len(body):
            return mask_len, changes
    return None


def show(value: bytes) -> str:
    text = value.decode("utf-8", "backslashreplace")
    return json.dumps(text, ensure_ascii=False)


def cmd_inspect(args: argparse.Namespace, out: IO[str]) -> int:
    packet = read_packet(args.packet)
    try:
        h = parse_header(packet)
    except ValueError as e:
        raise UsageError(str(e)) from None
    body_start = 4 * h.addr_count + 9
    body = packet[body_start:len(packet) - 3]
    crc8_ok = len(packet) >= body_start + 3 and crc8(body) == packet[-3]
    out.write(f"kind          {_KINDS.get(h.cmd, 'unknown command')} (cmd {h.cmd}, base {h.base_cmd})\n")
    out.write(f"length        {len(packet)} bytes: header {body_start}, body {len(body)}, checksums 3\n")
    out.write(f"addresses     {h.addr_count}, source aid {h.source_aid}\n")
    out.write(f"template      {h.tid}\n")
    out.write(f"timestamp     {h.timestamp_raw} ms ({time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(h.timestamp_raw / 1000))} UTC)\n")
    out.write(f"CRC-16        {'ok' if h.crc16_ok else 'MISMATCH'}\n")
    out.write(f"CRC-8         {'ok' if crc8_ok else 'MISMATCH'}\n")
    if h.base_cmd == 63:
        out.write(f"text          {show(body)}\n")
    elif h.base_cmd == 170:
        found = diff_changes(body)
        if found is None:
            out.write(f"changes       unreadable body {body.hex()}\n")
        else:
            mask_len, changes = found
            out.write(f"changes       {len(changes)} (mask of {mask_len} bytes)\n")
            for index, value in changes:
                out.write(f"  value {index:<4}  {show(value)}\n")
    elif h.base_cmd == 127:
        out.write("body          none: every value as before\n")
    return 0 if h.crc16_ok and crc8_ok else 1


# ---- encode / decode -----------------------------------------------------------

def fact_from_json(obj: object) -> Fact:
    if not isinstance(obj, dict):
        raise ValueError("a fact is a JSON object")
    readings = obj.get("readings", [])
    if not isinstance(readings, list):
        raise ValueError("readings must be a list")
    try:
        parsed = [r if isinstance(r, list) else [r["sensor_id"], r["state"], r["value"], r["unit"]] for r in readings]
        return Fact(obj["source_id"], obj["state"], obj["timestamp"], [Reading(*r) for r in parsed],
                    obj.get("extra_text"), obj.get("extra_link"), obj.get("extra_blob"))
    except KeyError as e:
        raise ValueError(f"missing field {e}") from None
    except TypeError as e:
        raise ValueError(str(e)) from None


def aliases(pairs: Sequence[str]) -> dict[str, str]:
    out = {}
    for p in pairs:
        if "=" not in p:
            raise UsageError(f"an alias is KEY=VALUE, not {p!r}")
        k, v = p.split("=", 1)
        out[k] = v
    return out


def lines(stream: IO[str]) -> Iterator[tuple[int, str]]:
    for number, line in enumerate(stream, 1):
        line = line.strip()
        if line:
            yield number, line


def cmd_encode(args: argparse.Namespace, inp: IO[str], out: IO[str], err: IO[str]) -> int:
    compressor = Compressor(args.precision, seconds_autoscale=args.seconds_autoscale,
                            unit_aliases=aliases(args.unit_alias), state_aliases=aliases(args.state_alias))
    sender = Sender(args.ctx, args.registry)
    failed = 0
    progress = Progress("encode", err)
    pending: list[tuple[int, int, Fact]] = []

    def flush() -> None:
        nonlocal failed
        packets = sender.send_batch(compressor, [(aid, f) for _, aid, f in pending], args.force_full)
        for (number, _, _), packet in zip(pending, packets):
            if packet:
                out.write(base64.b64encode(packet).decode("ascii") + "\n")
            else:
                err.write(f"line {number}: the fact cannot travel as a packet\n")
                failed += 1
        pending.clear()

    count = 0
    with compressor:
        for number, line in lines(inp):
            count += 1
            try:
                obj = json.loads(line)
                aid = obj.get("aid", args.aid) if isinstance(obj, dict) else None
                if not isinstance(aid, int) or isinstance(aid, bool):
                    raise ValueError("no source aid: give \"aid\" in the line or --aid")
                pending.append((number, aid, fact_from_json(obj)))
            except ValueError as e:
                err.write(f"line {number}: {e}\n")
                failed += 1
                continue
            if len(pending) == _BATCH:
                flush()
            progress.update(count)
        if pending:
            flush()
    progress.done()
    return 1 if failed else 0


def cmd_decode(args: argparse.Namespace, inp: IO[str], out: IO[str], err: IO[str]) -> int:
    receiver = Receiver(args.ctx, args.registry)
    failed = 0
    progress = Progress("decode", err)
    count = 0
    for number, line in lines(inp):
        count += 1
        try:
            packet = base64.b64decode(line, validate=True)
            fact = receiver.receive(packet)
            out.write(json.dumps(fact, ensure_ascii=False, separators=(",", ":")) + "\n")
        except binascii.Error:
            err.write(f"line {number}: not Base64\n")
            failed += 1
        except TkcoreError as e:
            err.write(f"line {number}: {e.code}\n")
            failed += 1
        progress.update(count)
    progress.done()
    return 1 if failed else 0


# ---- registry -----------------------------------------------------------------

def registry_path(root: str, aid: int) -> Path:
    digits = f"{aid:010d}"
    return Path(root) / digits[:2] / digits[2:4] / f"{aid}.json"


def readable_signature(sig: str) -> str:
    """The signature with its value placeholders numbered: {v0}, {v1}, ..."""
    parts = sig.split("\x01")
    text = parts[0]
    for i, part in enumerate(parts[1:]):
        text += "{v%d}" % i + part
    return text


def cmd_registry(args: argparse.Namespace, out: IO[str]) -> int:
    if args.root is not None:
        if args.file_or_aid is None or not args.file_or_aid.isdigit():
            raise UsageError("with --root, give the source aid")
        path = registry_path(args.root, int(args.file_or_aid))
    elif args.file_or_aid is not None:
        path = Path(args.file_or_aid)
    else:
        raise UsageError("give a registry file, or --root ROOT and an aid")
    if not path.is_file():
        raise UsageError(f"no registry file at {path}")
    try:
        doc = json.loads(path.read_bytes())
        aid = doc.get("aid")
        templates = doc["templates"]
    except (ValueError, KeyError, AttributeError, TypeError):
        raise UsageError(f"{path} is not a registry file") from None
    out.write(f"{path}: source {aid}, {len(templates)} template(s)\n")
    for tid in sorted(templates, key=lambda k: (len(k), k)):
        t = templates[tid]
        sig = t.get("sig", "") if isinstance(t, dict) else ""
        out.write(f"\ntemplate {tid}\n  {readable_signature(sig)}\n")
        for i, v in enumerate(t.get("last_vals_bin", []) if isinstance(t, dict) else []):
            try:
                value = show(base64.b64decode(v, validate=True))
            except (binascii.Error, TypeError):
                value = f"(not Base64: {v!r})"
            out.write(f"  v{i:<3} {value}\n")
    return 0


# ---- entry point ---------------------------------------------------------------

def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="tkcore", description="Look at packets and registry files; encode and "
                                "decode streams of facts with the brindlecrest telemetry core.")
    sub = p.add_subparsers(dest="command", required=True)
    i = sub.add_parser("inspect", help="explain one packet")
    i.add_argument("packet", help="a file, a hex text, a Base64 text, or - for standard input")
    for name, what in (("encode", "JSON facts on stdin -> Base64 packets"),
                       ("decode", "Base64 packets on stdin -> JSON fact objects")):
        s = sub.add_parser(name, help=what)
        s.add_argument("--ctx", type=int, default=1, help="fusion context id (default 1)")
        s.add_argument("--registry", metavar="ROOT", help="registry root folder")
        if name == "encode":
            s.add_argument("--aid", type=int, help="source aid for lines without \"aid\"")
            s.add_argument("--precision", type=int, default=4, help="decimal places of values (default 4)")
            s.add_argument("--seconds-autoscale", action="store_true", help="timestamps below 1e11 are seconds")
            s.add_argument("--unit-alias", action="append", default=[], metavar="K=V")
            s.add_argument("--state-alias", action="append", default=[], metavar="K=V")
            s.add_argument("--force-full", action="store_true", help="send every fact as a full packet")
    r = sub.add_parser("registry", help="the templates of a registry file")
    r.add_argument("file_or_aid", nargs="?", help="a registry file, or the aid with --root")
    r.add_argument("--root", help="registry root folder")
    fleet_cli.add_parsers(sub)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "inspect":
            return cmd_inspect(args, sys.stdout)
        if args.command == "encode":
            return cmd_encode(args, sys.stdin, sys.stdout, sys.stderr)
        if args.command == "decode":
            return cmd_decode(args, sys.stdin, sys.stdout, sys.stderr)
        if args.command in ("send", "receive", "drill"):
            return fleet_cli.dispatch(args) or 0
        return cmd_registry(args, sys.stdout)
    except UsageError as e:
        sys.stderr.write(f"tkcore: {e}\n")
        return 2
    except (TkcoreError, ValueError, TypeError) as e:
        sys.stderr.write(f"tkcore: {e}\n")
        return 2
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
