"""tkcore: look at packets and registry files, encode and decode streams.

    tkcore inspect [PACKET]                 a packet (file, hex, Base64 or - for stdin) explained
    tkcore encode [options] [FILE ...]      JSON facts -> Base64 packets, one a line
    tkcore decode [options] [FILE ...]      Base64 packets -> JSON fact objects, one a line
    tkcore registry FILE ... | --registry ROOT AID ...   the templates of registry files
    tkcore send|receive|drill [options]     gateways on a broker, and the fault drill
    tkcore status|repartition --broker URL  a running fleet, and a change of its partition count

FILE may be - for standard input, which is also the default. Exit status: 0
when everything read well, 1 when some input was bad (each bad line is
reported with its file and line number, and the others go on), 2 for a usage
error.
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
from typing import IO, Any, Callable, Iterator, NoReturn, Sequence, Sized

from . import (Compressor, Fact, Receiver, RegistryRootError, Sender, TkcoreError, __version__, crc8, parse_header,
               version)
from ._json_facts import MAX_AID, aid_and_fact
from ._tool import RunError, UsageError, add_fact_options, aliases
from .fleet import _cli as fleet_cli

_KINDS = {63: "full", 64: "full (secure)", 127: "heartbeat", 128: "heartbeat (secure)", 170: "diff",
          171: "diff (secure)"}
_BATCH = 256
_B64 = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
_HEX = frozenset(b"0123456789abcdefABCDEF")

ENCODE_INPUT = """\
Each input line is one JSON object (blank lines are skipped):

  {"aid": 7, "source_id": "env1", "state": "OK", "timestamp": 1700000000,
   "readings": [{"sensor_id": "t", "state": "OK", "value": 21.5, "unit": "Cel"},
                ["h", "OK", 45.5, "%RH"]],
   "extra_text": "u4pruyd", "extra_link": "https://example.org/x", "extra_blob": "note"}

aid: the source (0..4294967295), or --aid for lines without one. timestamp:
seconds or milliseconds since the epoch (with --seconds-autoscale, values
below 1e11 count as seconds). readings: objects with sensor_id, state, value
and unit, or arrays in that order. The three extras are optional. Values are
rounded to --precision decimals; NaN and infinities cannot travel.
"""


class DataError(Exception):
    """Input that does not read: a message and exit code 1."""


class Reporter:
    """Problems with the input, one line each on stderr; counts them."""

    def __init__(self, err: IO[str]) -> None:
        self.err = err
        self.count = 0

    def __call__(self, where: str, message: str) -> None:
        self.count += 1
        self.err.write(f"tkcore: {where}: {message}\n")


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


def input_lines(names: Sequence[str], stdin: IO[bytes], report: Reporter) -> Iterator[tuple[str, bytes]]:
    """(where, line) for every non-blank line of the files, '-' being stdin;
    a file that cannot be opened is reported and skipped."""
    for name in names or ["-"]:
        label = "<stdin>" if name == "-" else name
        try:
            stream = stdin if name == "-" else open(name, "rb")
        except OSError as e:
            report(label, f"cannot read: {e.strerror or e}")
            continue
        try:
            for number, line in enumerate(stream, 1):
                line = line.strip()
                if line:
                    yield f"{label}:{number}", line
        except OSError as e:
            report(label, f"cannot read: {e.strerror or e}")
        finally:
            if stream is not stdin:
                stream.close()


# ---- inspect ------------------------------------------------------------------

def packet_from_bytes(data: bytes) -> bytes | None:
    """The packet that data holds: hex or Base64 text when it is only such
    characters (a packet's first byte never is one), else the bytes as they are."""
    compact = b"".join(data.split())
    if compact and all(c in _HEX for c in compact) and len(compact) % 2 == 0:
        return bytes.fromhex(compact.decode("ascii"))
    if compact and all(c in _B64 for c in compact):
        try:
            return base64.b64decode(compact, validate=True)
        except binascii.Error:
            return None
    return data


def read_packet(arg: str, stdin: IO[bytes]) -> tuple[str, bytes]:
    """(what it is, the packet) from a file path, '-', a hex or a Base64 text."""
    if arg == "-":
        packet = packet_from_bytes(stdin.read())
        if packet is None:
            raise DataError("<stdin>: neither a packet nor its hex or Base64")
        return "<stdin>", packet
    path = Path(arg)
    if path.is_file():
        try:
            data = path.read_bytes()
        except OSError as e:
            raise DataError(f"{arg}: cannot read: {e.strerror or e}") from None
        packet = packet_from_bytes(data)
        if packet is None:
            raise DataError(f"{arg}: neither a packet nor its hex or Base64")
        return arg, packet
    packet = packet_from_bytes(arg.encode("utf-8", "surrogateescape"))
    if packet is None or packet == arg.encode("utf-8", "surrogateescape"):
        raise UsageError(f"not a file, hex or Base64: {arg[:40]!r}")
    return "argument", packet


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


def cmd_inspect(args: argparse.Namespace, stdin: IO[bytes], out: IO[str]) -> int:
    where, packet = read_packet(args.packet, stdin)
    try:
        h = parse_header(packet)
    except ValueError as e:
        raise DataError(f"{where}: {e}") from None
    body_start = 4 * h.addr_count + 9
    body = packet[body_start:len(packet) - 3]
    crc8_ok = len(packet) >= body_start + 3 and crc8(body) == packet[-3]
    when = time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(h.timestamp_raw / 1000))
    out.write(f"kind          {_KINDS.get(h.cmd, 'unknown command')} (cmd {h.cmd}, base {h.base_cmd})\n")
    out.write(f"length        {len(packet)} bytes: header {body_start}, body {len(body)}, checksums 3\n")
    out.write(f"addresses     {h.addr_count}, source aid {h.source_aid}\n")
    out.write(f"template      {h.tid}\n")
    out.write(f"timestamp     {h.timestamp_raw} ms ({when} UTC)\n")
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

def _open_context(kind: type[Sender] | type[Receiver], ctx: int, root: str | None, **kw: Any) -> Any:
    try:
        return kind(ctx, root, **kw)
    except RegistryRootError as e:
        raise UsageError(str(e)) from None
    except (TypeError, ValueError) as e:
        raise UsageError(f"--ctx: {e}") from None


def in_batches(lines: Iterator[tuple[str, bytes]], take: Callable[[str, bytes], None], pending: Sized,
               flush: Callable[[], None], progress: Progress) -> None:
    """Gives every line to take, which adds what reads to pending and reports
    the rest; pending goes to flush every _BATCH entries and at the end."""
    count = 0
    for where, line in lines:
        count += 1
        take(where, line)
        if len(pending) == _BATCH:
            flush()
        progress.update(count)
    if pending:
        flush()
    progress.done()


def cmd_encode(args: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    if args.aid is not None and not 0 <= args.aid <= MAX_AID:
        raise UsageError(f"--aid must be 0..{MAX_AID}")
    try:
        compressor = Compressor(args.precision, seconds_autoscale=args.seconds_autoscale,
                                unit_aliases=aliases(args.unit_alias), state_aliases=aliases(args.state_alias))
    except ValueError as e:
        raise UsageError(f"--precision: {e}") from None
    sender: Sender = _open_context(Sender, args.ctx, args.registry)
    report = Reporter(err)
    progress = Progress("encode", err)
    pending: list[tuple[str, int, Fact]] = []

    def write(where: str, packet: bytes, error: TkcoreError | None = None) -> None:
        if error is not None:
            report(where, str(error))
        elif packet:
            out.write(base64.b64encode(packet).decode("ascii") + "\n")

    def flush() -> None:
        try:
            packets = sender.send_batch(compressor, [(aid, f) for _, aid, f in pending], args.force_full)
        except (TypeError, ValueError):
            # Nothing of the batch was sent: send line by line, so that only
            # the bad lines are lost.
            for where, aid, f in pending:
                try:
                    write(where, sender.send(compressor, aid, f, args.force_full))
                except TkcoreError as e:
                    report(where, str(e))
                except (TypeError, ValueError) as e:
                    report(where, str(e))
        else:
            for i, ((where, _, _), packet) in enumerate(zip(pending, packets)):
                write(where, packet, packets.errors.get(i))
        pending.clear()

    def take(where: str, line: bytes) -> None:
        try:
            aid, fact = aid_and_fact(line, args.aid)
            pending.append((where, aid, fact))
        except RecursionError:
            report(where, "nested too deeply")
        except ValueError as e:  # UnicodeDecodeError and JSONDecodeError included
            report(where, str(e))

    with compressor, sender:
        in_batches(input_lines(args.files, stdin, report), take, pending, flush, progress)
    return 1 if report.count else 0


def cmd_decode(args: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    receiver: Receiver = _open_context(Receiver, args.ctx, args.registry, precision=args.precision)
    report = Reporter(err)
    progress = Progress("decode", err)
    pending: list[tuple[str, bytes]] = []

    def flush() -> None:
        for (where, _), got in zip(pending, receiver.receive_many([p for _, p in pending])):
            if isinstance(got, TkcoreError):
                report(where, f"{got} ({got.code})")
            else:
                out.write(json.dumps(got, ensure_ascii=False, separators=(",", ":")) + "\n")
        pending.clear()

    def take(where: str, line: bytes) -> None:
        try:
            pending.append((where, base64.b64decode(line, validate=True)))
        except (binascii.Error, ValueError):
            report(where, "not Base64")

    with receiver:
        in_batches(input_lines(args.files, stdin, report), take, pending, flush, progress)
    return 1 if report.count else 0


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


def _fields(value: object, names: tuple[str, ...], what: str) -> dict[str, object]:
    """An object, or an array of the fields in order (trailing ones optional)."""
    if isinstance(value, dict):
        return value
    if isinstance(value, list):
        if len(value) > len(names):
            raise ValueError(f"{what} has more than {len(names)} fields")
        return dict(zip(names, value))
    raise ValueError(f"{what} is neither an object nor an array")


def read_registry(data: bytes) -> tuple[object, list[tuple[str, str, list[object]]]]:
    """(aid, [(tid, signature, values)]) of a registry file; ValueError says
    what is wrong."""
    try:
        doc = json.loads(data)
    except RecursionError:
        raise ValueError("nested too deeply") from None
    top = _fields(doc, ("aid", "templates"), "the file")
    templates = top.get("templates", {})
    if not isinstance(templates, dict):
        raise ValueError("templates is not an object")
    out = []
    for tid, t in templates.items():
        fields = _fields(t, ("sig", "last_vals_bin"), f"template {tid}")
        sig = fields.get("sig")
        if not isinstance(sig, str):
            raise ValueError(f"template {tid}: sig is not a string")
        values = fields.get("last_vals_bin", [])
        if not isinstance(values, list):
            raise ValueError(f"template {tid}: last_vals_bin is not an array")
        out.append((tid, sig, values))
    return top.get("aid"), out


def cmd_registry(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    if args.registry is not None:
        if not args.items:
            raise UsageError("with --registry, give one or more source aids")
        paths = []
        for item in args.items:
            if not item.isdigit() or int(item) >= 1 << 32:
                raise UsageError(f"not a source aid: {item!r}")
            paths.append(registry_path(args.registry, int(item)))
    elif args.items:
        paths = [Path(item) for item in args.items]
    else:
        raise UsageError("give registry files, or --registry ROOT and source aids")
    report = Reporter(err)
    for path in paths:
        try:
            aid, templates = read_registry(path.read_bytes())
        except OSError as e:
            report(str(path), f"cannot read: {e.strerror or e}")
            continue
        except ValueError as e:
            report(str(path), f"not a registry file: {e}")
            continue
        out.write(f"{path}: source {aid if aid is not None else '?'}, {len(templates)} template(s)\n")
        for tid, sig, values in sorted(templates, key=lambda t: (len(t[0]), t[0])):
            out.write(f"\ntemplate {tid}\n  {readable_signature(sig)}\n")
            for i, v in enumerate(values):
                try:
                    value = show(base64.b64decode(v, validate=True)) if isinstance(v, str) else None
                except (binascii.Error, ValueError):
                    value = None
                out.write(f"  v{i:<3} {value if value is not None else f'(not Base64: {v!r})'}\n")
    return 1 if report.count else 0


# ---- entry point ---------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"tkcore: {message}\n")


def parser() -> argparse.ArgumentParser:
    p = _Parser(prog="tkcore", description="Look at packets and registry files; encode and decode streams of "
                "facts with the brindlecrest telemetry core.", epilog="Exit status: 0 all well, 1 bad input "
                "(reported line by line), 2 usage error.")
    p.add_argument("--version", action="version", version=f"tkcore {__version__} ({version()})")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    i = sub.add_parser("inspect", help="explain one packet")
    i.add_argument("packet", nargs="?", default="-",
                   help="a file (raw, hex or Base64), a hex or Base64 text, or - for standard input (default: -)")
    for name, what in (("encode", "JSON facts -> Base64 packets, one a line"),
                       ("decode", "Base64 packets -> JSON fact objects, one a line")):
        s = sub.add_parser(name, help=what, description=what,
                           epilog=ENCODE_INPUT if name == "encode" else None,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        s.add_argument("files", nargs="*", metavar="FILE", help="input files, - for standard input (default: -)")
        s.add_argument("--ctx", type=int, default=1, help="fusion context id (default 1)")
        s.add_argument("--registry", metavar="ROOT",
                       help="registry root folder, created when missing (default: none, templates live in memory only)")
        s.add_argument("--precision", type=int, default=4,
                       help="decimal places of values, the same on both sides (default 4)")
        if name == "encode":
            add_fact_options(s)
            s.add_argument("--force-full", action="store_true",
                           help="send every fact as a full packet (default: off, heartbeats and diffs when they can)")
    r = sub.add_parser("registry", help="the templates of registry files")
    r.add_argument("items", nargs="*", metavar="FILE_OR_AID",
                   help="registry files, or source aids with --registry (no default: give at least one)")
    r.add_argument("--registry", "--root", dest="registry", metavar="ROOT",
                   help="registry root folder, for aids (default: none, give files)")
    fleet_cli.add_parsers(sub)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    stdin = sys.stdin.buffer
    try:
        if args.command == "inspect":
            return cmd_inspect(args, stdin, sys.stdout)
        if args.command == "encode":
            return cmd_encode(args, stdin, sys.stdout, sys.stderr)
        if args.command == "decode":
            if not 0 <= args.precision <= 18:
                raise UsageError("--precision must be 0..18")
            return cmd_decode(args, stdin, sys.stdout, sys.stderr)
        if args.command in fleet_cli.COMMANDS:
            return fleet_cli.dispatch(args) or 0
        return cmd_registry(args, sys.stdout, sys.stderr)
    except UsageError as e:
        sys.stderr.write(f"tkcore: {e}\n")
        return 2
    except (DataError, RunError) as e:
        sys.stderr.write(f"tkcore: {e}\n")
        return 1
    except BrokenPipeError:
        # The reader has gone (`| head`): not a failure; nothing more to say.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # never a traceback for an operator
        sys.stderr.write(f"tkcore: internal error: {type(e).__name__}: {e}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main())
