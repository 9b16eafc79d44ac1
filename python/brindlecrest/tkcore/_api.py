"""Compressors, senders, receivers and fusion states over the C library.

Contexts: senders and receivers name a fusion context by ``ctx_id``. The
library serialises every call on one context, so parallel work wants one
context per thread (several receivers, each with its own ``ctx_id``); objects
on different contexts run in parallel, since ctypes releases the GIL for the
duration of each call. A sender and a receiver must not share a ``ctx_id``.
"""
from __future__ import annotations

import base64
import json
import struct
import threading
import weakref
from typing import Iterable, Mapping, NamedTuple, Sequence

from ._codecs import _uint
from ._facts import Fact
from ._native import APPLY_OUTPUT_BOUND, PACKET_OVERHEAD, OutBuffer, TkcoreError, json_error, lib

_U32 = struct.Struct(">I")
_U64 = struct.Struct(">Q")
_ABSENT = 0xFFFFFFFF

_local = threading.local()


def _buffer(name: str, size: int) -> OutBuffer:
    """The calling thread's buffer for one purpose, grown to at least size."""
    buf = getattr(_local, name, None)
    if buf is None:
        buf = OutBuffer(max(size, 4096))
        setattr(_local, name, buf)
    return buf.ensure(size)


def _blob(out: bytearray, data: bytes) -> None:
    out += _U32.pack(len(data))
    out += data


def _as_bytes(v: bytes | str, name: str) -> bytes:
    if isinstance(v, str):
        return v.encode("utf-8")
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v)
    raise TypeError(f"{name} must be str or bytes, not {type(v).__name__}")


def _check_ctx(ctx_id: int) -> int:
    return _uint(ctx_id, 64, "ctx_id")


def _check_aid(aid: int) -> int:
    return _uint(aid, 32, "aid")


def _check_root(root: str | None) -> str | None:
    if root is None:
        return None
    if not isinstance(root, str):
        raise TypeError(f"registry_root must be str or None, not {type(root).__name__}")
    if "\0" in root:
        raise ValueError("registry_root must not contain a NUL character")
    return root


class _Handle:
    """A library handle freed by close(), by leaving a with block, or when
    the object is collected."""

    def __init__(self, handle: int, free) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, free, handle)

    @property
    def handle(self) -> int:
        if not self._finalizer.alive:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class Compressor(_Handle):
    """The settings under which binary facts become text facts: decimal
    precision of values (0..18), whether timestamps below 1e11 count as
    seconds, and aliases for unit and state words (keys match without regard
    to ASCII letter case)."""

    def __init__(self, precision: int, *, seconds_autoscale: bool = False,
                 unit_aliases: Mapping[str, str] | None = None,
                 state_aliases: Mapping[str, str] | None = None) -> None:
        if isinstance(precision, bool) or not isinstance(precision, int):
            raise TypeError(f"precision must be int, not {type(precision).__name__}")
        if not 0 <= precision <= 18:
            raise ValueError("precision must be 0..18")
        config = bytearray(_U32.pack(precision))
        config.append(1 if seconds_autoscale else 0)
        longest = 0
        for name, aliases in (("unit_aliases", unit_aliases), ("state_aliases", state_aliases)):
            pairs = list((aliases or {}).items())
            config += _U32.pack(len(pairs))
            for k, v in pairs:
                if not isinstance(k, str) or not isinstance(v, str):
                    raise TypeError(f"{name} must map str to str")
                kb, vb = k.encode("utf-8"), v.encode("utf-8")
                _blob(config, kb)
                _blob(config, vb)
                longest = max(longest, len(vb))
        handle = lib.bc_compressor_create_v1(bytes(config), len(config))
        if handle == 0:
            raise TkcoreError("rejected", "the library rejected the compressor configuration")
        super().__init__(handle, lib.bc_compressor_free_v1)
        self._longest_alias = longest

    def text_bound(self, fact: Fact, data: bytes | None = None) -> int:
        """An upper bound of the text fact's length in bytes."""
        a = self._longest_alias
        if data is not None and len(data) < 4096:
            # Every text of the fact is in its binary form; per byte of it, at
            # most one unit piece (a number, ',' and an alias) or reading.
            return (len(data) + 1) * (90 + 2 * a) + 64
        n = len(fact.source_id.encode()) + len(fact.state.encode()) + a + 16
        for r in fact.readings:
            unit = r.unit.encode()
            pieces = unit.count(b"/") + 1
            n += len(r.sensor_id.encode()) + len(r.state.encode()) + a + 16
            n += len(unit) + pieces * (86 + a) + 1
        for extra in (fact.extra_text, fact.extra_link, fact.extra_blob):
            if extra is not None:
                n += 4 * (len(extra.encode()) // 3 + 1) + 2
        return n

    def compress(self, fact: Fact) -> str:
        """The text fact of a fact."""
        if not isinstance(fact, Fact):
            raise TypeError(f"fact must be Fact, not {type(fact).__name__}")
        data = fact.to_bytes()
        buf = _buffer("text", self.text_bound(fact, data))
        n = lib.bc_compress_fact_v1(self.handle, data, len(data), buf.pointer, buf.capacity)
        if n == 0:
            raise TkcoreError("compress_failed", "the library could not convert the fact")
        return buf.result(n, "compress").decode("utf-8")


class _Context:
    def __init__(self, ctx_id: int, registry_root: str | None = None) -> None:
        self.ctx_id = _check_ctx(ctx_id)
        self.registry_root = _check_root(registry_root)


class Sender(_Context):
    """The sending side of one fusion context: facts become packets (full,
    diff or heartbeat) against the context's template tables, kept in
    registry files under ``registry_root`` when one is given."""

    def send(self, compressor: Compressor, aid: int, fact: Fact, force_full: bool = False) -> bytes:
        """The packet for one fact of source ``aid``."""
        packet = self.send_batch(compressor, [(aid, fact)], force_full)[0]
        if not packet:
            raise TkcoreError("encode_failed", f"source {aid}: the fact cannot travel as a packet "
                              "(a changed value at index 128 or above, or of 256 bytes or more)")
        return packet

    def send_batch(self, compressor: Compressor, items: Iterable[tuple[int, Fact]],
                   force_full: bool = False) -> list[bytes]:
        """Packets for many facts in one call, in order; an entry that gave no
        packet is b"" in its place."""
        if not isinstance(compressor, Compressor):
            raise TypeError(f"compressor must be Compressor, not {type(compressor).__name__}")
        root = (self.registry_root or "").encode("utf-8")
        records = bytearray()
        count = 0
        bound = 4
        strategy = b"\x01" if force_full else b"\x00"
        for aid, fact in items:
            if not isinstance(fact, Fact):
                raise TypeError(f"fact must be Fact, not {type(fact).__name__}")
            data = fact.to_bytes()
            records += _U32.pack(_check_aid(aid))
            records += strategy
            _blob(records, data)
            count += 1
            # A full body is "<aid>;" and the text; a diff body at most a
            # 16-byte mask and a length byte per value of the text.
            bound += 4 + PACKET_OVERHEAD + 16 + 11 + 2 * compressor.text_bound(fact, data)
        if count == 0:
            return []
        if count > _ABSENT:
            raise ValueError("too many facts for one batch")
        request = (_U64.pack(compressor.handle) + _U64.pack(self.ctx_id) + _U32.pack(count) +
                   _U32.pack(len(root)) + root + bytes(records))
        buf = _buffer("batch", bound)
        n = lib.bc_pipeline_batch_v1(request, len(request), buf.pointer, buf.capacity)
        if n == 0:
            raise TkcoreError("rejected", "the library rejected the batch")
        answer = buf.result(n, "send_batch")
        out: list[bytes] = []
        at = 4
        while at + 4 <= len(answer) and len(out) < count:
            length = _U32.unpack_from(answer, at)[0]
            out.append(answer[at + 4:at + 4 + length])
            at += 4 + length
        out += [b""] * (count - len(out))
        return out

    def send_text(self, raw_input: str, force_full: bool = False) -> bytes:
        """The packet for a text fact (``"<aid>;<text fact>"`` names the source)."""
        if not isinstance(raw_input, str):
            raise TypeError(f"raw_input must be str, not {type(raw_input).__name__}")
        req = {"ctx_id": self.ctx_id, "raw_input": raw_input, "strategy": "full" if force_full else ""}
        if self.registry_root is not None:
            req["registry_root"] = self.registry_root
        request = json.dumps(req, ensure_ascii=False).encode("utf-8")
        buf = _buffer("packet", 64 + 2 * len(raw_input.encode("utf-8")) + PACKET_OVERHEAD)
        n = lib.bc_fusion_run_json_v1(request, len(request), buf.pointer, buf.capacity)
        if n == 0:
            raise TkcoreError("encode_failed", "the fact cannot travel as a packet")
        answer = buf.result(n, "send_text")
        err = json_error(answer)
        if err is not None:
            raise err
        return answer


class Receiver(_Context):
    """The receiving side of one fusion context: packets become fact objects.

    ``max_answer_bytes`` bounds one answer: a heartbeat of a few bytes can
    rebuild a fact of any size, so the room is chosen up front rather than
    learnt by repeating a call that changes the context.
    """

    def __init__(self, ctx_id: int, registry_root: str | None = None, *, max_answer_bytes: int = 1 << 20) -> None:
        super().__init__(ctx_id, registry_root)
        self.max_answer_bytes = max_answer_bytes
        prefix = {"ctx_id": self.ctx_id}
        if self.registry_root is not None:
            prefix["registry_root"] = self.registry_root
        self._prefix = json.dumps(prefix, ensure_ascii=False)[:-1].encode("utf-8") + b',"packet_b64":"'

    def receive(self, packet: bytes) -> dict:
        """The fact object of a packet, with its ``__packet_meta__``."""
        if not isinstance(packet, (bytes, bytearray, memoryview)):
            raise TypeError(f"packet must be bytes, not {type(packet).__name__}")
        request = self._prefix + base64.b64encode(packet) + b'"}'
        buf = _buffer("answer", self.max_answer_bytes)
        n = lib.bc_fusion_decompress_json_v1(request, len(request), buf.pointer, buf.capacity)
        obj = json.loads(buf.result(n, "receive"))
        # A fact object has no "error" member; every error answer has one.
        if "error" in obj:
            raise TkcoreError(str(obj["error"]), meta=obj.get("__packet_meta__"))
        return obj


class EncodeRecord(NamedTuple):
    """What one apply gives: the command, template id, flags (0x01 new
    template, 0x02 values stored, 0x04 full) and any diff body."""

    cmd: int
    tid: int
    flags: int
    body: bytes


class FusionState(_Handle):
    """A fusion state of its own, driven by records instead of requests:
    seed templates, apply facts (sending side), receive bodies (receiving
    side). Calls on one state are serialised by the library."""

    def __init__(self, *, max_answer_bytes: int = 1 << 20) -> None:
        handle = lib.bc_fusion_state_create_v1()
        super().__init__(handle, lib.bc_fusion_state_free_v1)
        self.max_answer_bytes = max_answer_bytes

    def seed(self, aid: int, templates: Mapping[int, tuple[bytes | str, Sequence[bytes | str]]]) -> None:
        """Replaces the table of source ``aid`` with {tid: (signature, values)}."""
        rec = bytearray(_U32.pack(_check_aid(aid)) + _U32.pack(len(templates)))
        for tid, (sig, values) in templates.items():
            rec += _U32.pack(_check_aid(tid))
            _blob(rec, _as_bytes(sig, "signature"))
            rec += _U32.pack(len(values))
            for v in values:
                _blob(rec, _as_bytes(v, "value"))
        if lib.bc_fusion_state_seed_v1(self.handle, bytes(rec), len(rec)) != 1:
            raise TkcoreError("rejected", "the library rejected the seed record")

    def apply(self, aid: int, signature: bytes | str, values: Sequence[bytes | str],
              force_full: bool = False) -> EncodeRecord:
        """Encodes one decomposed fact of source ``aid``."""
        rec = bytearray(_U32.pack(_check_aid(aid)))
        rec.append(1 if force_full else 0)
        _blob(rec, _as_bytes(signature, "signature"))
        rec += _U32.pack(len(values))
        for v in values:
            _blob(rec, _as_bytes(v, "value"))
        buf = _buffer("apply", APPLY_OUTPUT_BOUND)
        n = lib.bc_fusion_state_apply_v1(self.handle, bytes(rec), len(rec), buf.pointer, buf.capacity)
        if n == 0:
            raise TkcoreError("encode_failed", "the fact cannot travel as a packet")
        out = buf.result(n, "apply")
        body_len = _U32.unpack_from(out, 6)[0]
        return EncodeRecord(out[0], _U32.unpack_from(out, 1)[0], out[5], out[10:10 + body_len])

    def receive(self, aid: int, cmd: int, tid: int, timestamp: str, body: bytes = b"") -> bytes:
        """The text fact rebuilt from a heartbeat (127) or diff (170) body."""
        if not 0 <= cmd <= 255:
            raise ValueError("cmd must be a byte")
        rec = bytearray(_U32.pack(_check_aid(aid)))
        rec.append(cmd)
        rec += _U32.pack(_check_aid(tid))
        _blob(rec, _as_bytes(timestamp, "timestamp"))
        _blob(rec, _as_bytes(body, "body"))
        buf = _buffer("answer", self.max_answer_bytes)
        n = lib.bc_fusion_state_receive_apply_v1(self.handle, bytes(rec), len(rec), buf.pointer, buf.capacity)
        if n == 0:
            raise TkcoreError("fusion_receive_apply_failed", "unknown source or template, or a malformed body")
        return buf.result(n, "receive")
