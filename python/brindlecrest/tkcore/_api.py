"""Compressors, senders, receivers and fusion states over the C library.

Contexts: senders and receivers name a fusion context by ``ctx_id`` (0 and 1
name the same one). The library keeps a context's templates in memory until it
has been idle for an hour, and keeps at most 2,048 contexts; a registry root
makes the templates outlive both. The library serialises every call on one
context, so parallel work wants one context per thread; objects on different
contexts run in parallel, since every call releases the GIL. A context
belongs to one live Sender or Receiver of this process: a second object
naming it is refused until the first is closed, since two objects on one
context would read and change each other's templates.
"""
from __future__ import annotations

import ctypes
import json
import os
import struct
import threading
import weakref
from typing import Any, Callable, Iterable, Mapping, NamedTuple, Sequence

try:
    from typing import Self
except ImportError:  # pragma: no cover - Python 3.10
    from typing_extensions import Self

from ._codecs import _uint
from ._facts import Fact
from ._errors import (FactError, InternalError, PacketError, RegistryRootError, RegistrySaveError, TkcoreError,
                      json_error, packet_error)
from ._native import APPLY_OUTPUT_BOUND, OutBuffer, lib, native

_U32 = struct.Struct(">I")
_ABSENT = 0xFFFFFFFF

#: What :meth:`Receiver.receive` gives: the fact object, a flat dict (``id``,
#: ``s``, ``t_raw``, ``s1_id``, ``s1_s``, ``s1_u``, ``s1_v``, ...) with the
#: packet header under ``"__packet_meta__"``.
FactObject = dict[str, Any]

_local = threading.local()


def _buffer(name: str, size: int) -> OutBuffer:
    """The calling thread's buffer for one purpose, grown to at least size."""
    buf: OutBuffer | None = getattr(_local, name, None)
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


def _check_root(root: str | os.PathLike[str] | None) -> str | None:
    """The registry root as a text, after making sure it can be used: the
    library treats a root it cannot write as no root, silently."""
    if root is None:
        return None
    if not isinstance(root, (str, os.PathLike)):
        raise TypeError(f"registry_root must be str, a path or None, not {type(root).__name__}")
    text = os.fspath(root)
    if not isinstance(text, str):
        raise TypeError("registry_root must be a text path, not bytes")
    if "\0" in text:
        raise ValueError("registry_root must not contain a NUL character")
    if text == "":
        raise ValueError("registry_root must not be empty (None means no registry)")
    try:
        os.makedirs(text, exist_ok=True)
    except OSError as e:
        raise RegistryRootError("registry_root", f"registry root {text!r} cannot be created: {e.strerror or e}") from None
    if not os.access(text, os.R_OK | os.W_OK | os.X_OK):
        raise RegistryRootError("registry_root", f"registry root {text!r} is not readable and writable by this user")
    return text


class _Handle:
    """A library handle freed by close(), by leaving a with block, or when
    the object is collected."""

    def __init__(self, handle: int, free: Callable[[int], object]) -> None:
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

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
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
            raise InternalError("rejected", "the library rejected the compressor configuration")
        super().__init__(handle, lib.bc_compressor_free_v1)
        self.precision = precision
        self._scale = float(10 ** precision)
        self._longest_alias = longest

    def compress(self, fact: Fact) -> str:
        """The text fact of a fact. A value that could not come back (NaN,
        an infinity, or beyond 64 bits once scaled) raises ValueError."""
        text: str | None = native._compress(self.handle, fact, self._scale, self._longest_alias)
        if text is None:
            raise FactError("compress_failed", "the library could not convert the fact")
        return text


# Live senders and receivers by context, 0 and 1 counting as one.
_claims: dict[int, weakref.ref[_Context]] = {}
_claims_lock = threading.Lock()


def _release(ctx: int, ref: weakref.ref[_Context]) -> None:
    with _claims_lock:
        if _claims.get(ctx) is ref:
            del _claims[ctx]


class _Context:
    def __init__(self, ctx_id: int, registry_root: str | os.PathLike[str] | None = None) -> None:
        self.ctx_id = _check_ctx(ctx_id)
        key = max(self.ctx_id, 1)
        ref = weakref.ref(self)
        with _claims_lock:
            other = _claims.get(key)
            holder = other() if other is not None else None
            if holder is not None:
                raise ValueError(f"ctx_id {self.ctx_id} is in use by a live {type(holder).__name__}: "
                                 "one context has one owner (close it first, or choose another ctx_id)")
            _claims[key] = ref
        self._claim = weakref.finalize(self, _release, key, ref)
        try:
            self.registry_root = _check_root(registry_root)
        except BaseException:
            self._claim()
            raise

    def close(self) -> None:
        """Gives the ``ctx_id`` up for another object. The library keeps the
        context's templates (see the module notes)."""
        self._claim()

    @property
    def closed(self) -> bool:
        return not self._claim.alive

    def _check_open(self) -> None:
        if not self._claim.alive:
            raise ValueError(f"{type(self).__name__} is closed")

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# A source's template ids run from 24 (the first one handed out) to 255 (the
# largest a packet can carry).
TEMPLATE_IDS = 255 - 24 + 1


_B64URL = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def _values(text: str) -> list[bytes] | None:
    """The value texts of a text fact as the library splits it (the same
    split the encoder makes); None when it does not split, or when what it
    takes for the timestamp is not one (a separator in a name or state moves
    it), since no packet can be framed then either."""
    data = text.encode("utf-8")
    cap = 12 + 6 * len(data) + 4
    out = ctypes.create_string_buffer(cap)
    n = lib.bc_auto_decompose_input(data, len(data), out, cap)
    if n <= 0:
        return None
    blob = out.raw[:n]
    t, s, count = struct.unpack_from(">III", blob)
    if t != 8 or not _B64URL.issuperset(blob[12:20]):
        return None
    at, values = 12 + t + s, []
    for _ in range(count):
        (length,) = struct.unpack_from(">I", blob, at)
        values.append(blob[at + 4:at + 4 + length])
        at += 4 + length
    return values


def unsendable(compressor: Compressor, aid: int, fact: Fact) -> FactError:
    """Why a fact that reads gave no packet. The library says only that it
    gave none. A fact that splits into a template and values can fail only
    as a diff (a changed value at index 128 or above, or of 256 bytes or
    more) or for want of a template id; with at most 128 values, all under
    256 bytes, the template id is the one cause left."""
    try:
        values = _values(compressor.compress(fact))
    except (TypeError, ValueError):
        values = None
    if values is None:
        return FactError("encode_failed", f"source {aid}: the fact cannot travel as a packet: its text does not "
                         "split into a template, a timestamp and values (a '|' in a name or state, say)", aid=aid)
    if len(values) <= 128 and all(len(v) < 256 for v in values):
        return FactError("encode_failed", f"source {aid} has run out of template ids: a source has "
                         f"{TEMPLATE_IDS} (24 to 255), one for each distinct fixed part of its facts (source id "
                         "and state, sensor names, number of readings, extras), and this fact's fixed part came "
                         "after the last one; facts with the fixed parts it had before still travel", aid=aid)
    return FactError("encode_failed", f"source {aid}: the fact cannot travel as a packet: a changed value at "
                     f"index 128 or above or of 256 bytes or more, or its source has run out of template ids "
                     f"({TEMPLATE_IDS}, 24 to 255, one for each distinct fixed part)", aid=aid)


class SentBatch(list[bytes]):
    """The packets of :meth:`Sender.send_batch`, one per item; ``errors`` maps
    the index of an item that gave no packet to why: a change that could not
    be stored (:class:`RegistrySaveError`) or a fact that cannot travel
    (:class:`FactError`)."""

    def __init__(self) -> None:
        super().__init__()
        self.errors: dict[int, TkcoreError] = {}


class Sender(_Context):
    """The sending side of one fusion context: facts become packets (full,
    diff or heartbeat) against the context's template tables, kept in
    registry files under ``registry_root`` when one is given."""

    def send(self, compressor: Compressor, aid: int, fact: Fact, force_full: bool = False) -> bytes:
        """The packet for one fact of source ``aid``."""
        sent = self.send_batch(compressor, [(aid, fact)], force_full)
        if sent.errors:
            raise sent.errors[0]
        packet = sent[0]
        if not packet:
            raise unsendable(compressor, aid, fact)
        return packet

    def send_batch(self, compressor: Compressor, items: Iterable[tuple[int, Fact | bytes]],
                   force_full: bool = False) -> SentBatch:
        """Packets for many facts in one call, in order; a fact is a
        :class:`Fact` or its binary form (:meth:`Fact.to_bytes`), which gives
        the same packet. An entry that gave no
        packet is b"" in its place. Where that is because the registry could
        not store the change of the item's source, ``errors`` of the result
        holds a :class:`RegistrySaveError` under the item's index (nothing was
        sent for it; the others go on), and where the fact cannot travel at
        all, a :class:`FactError` saying why. Every item is checked before any is
        sent: a wrong type, or a value that could not come back (NaN, an
        infinity, beyond 64 bits once scaled by the precision), raises
        TypeError or ValueError naming the item, and nothing is sent."""
        if not isinstance(compressor, Compressor):
            raise TypeError(f"compressor must be Compressor, not {type(compressor).__name__}")
        self._check_open()
        batch = items if type(items) is list else list(items)
        result: list[bytes | int] | int = native._send_batch(
            compressor.handle, self.ctx_id, self._root_bytes, batch, bool(force_full), compressor._scale,
            compressor._longest_alias)
        if isinstance(result, int):
            raise InternalError("rejected", "the library rejected the batch")
        sent = SentBatch()
        for i, p in enumerate(result):
            if isinstance(p, bytes):
                sent.append(p)
                if not p:
                    fact = batch[i][1]
                    sent.errors[i] = unsendable(compressor, int(batch[i][0]),
                                                Fact.from_bytes(fact) if isinstance(fact, bytes) else fact)
            else:
                sent.append(b"")
                sent.errors[i] = RegistrySaveError(int(batch[i][0]), p)
        return sent

    @property
    def _root_bytes(self) -> bytes:
        return (self.registry_root or "").encode("utf-8")

    def send_text(self, raw_input: str, force_full: bool = False) -> bytes:
        """The packet for a text fact (``"<aid>;<text fact>"`` names the source)."""
        if not isinstance(raw_input, str):
            raise TypeError(f"raw_input must be str, not {type(raw_input).__name__}")
        req: dict[str, object] = {"ctx_id": self.ctx_id, "raw_input": raw_input,
                                  "strategy": "full" if force_full else ""}
        if self.registry_root is not None:
            req["registry_root"] = self.registry_root
        request = json.dumps(req, ensure_ascii=False).encode("utf-8")
        self._check_open()
        buf = _buffer("packet", 64 + 2 * len(raw_input.encode("utf-8")) + 16)
        n = lib.bc_fusion_run_json_v1(request, len(request), buf.pointer, buf.capacity)
        if n == 0:
            # Same thread, so the library's note of this call's failed save is this call's.
            err = native._save_failure() if self.registry_root is not None else 0
            if err:
                raise RegistrySaveError(_text_aid(raw_input), err)
            raise FactError("encode_failed", "the fact cannot travel as a packet")
        answer = buf.result(n, "send_text")
        err = json_error(answer)
        if err is not None:
            raise err
        return answer


def _text_aid(raw: str) -> int | None:
    """The source a "<aid>;" prefix of a text fact names, as the library reads it."""
    head, semi, _ = raw.partition(";")
    head = head.strip()
    if semi and head.isascii() and head.isdigit() and int(head) <= 0xFFFFFFFF:
        return int(head)
    return None


class Receiver(_Context):
    """The receiving side of one fusion context: packets become fact objects.

    ``precision`` is the sending compressor's: values come back in their own
    units (the library itself reads every value as if the precision were 4).
    ``max_answer_bytes`` bounds the text fact one packet may rebuild: a
    heartbeat of a few bytes can rebuild a fact of any size. A packet beyond
    it gives ``answer_too_large`` (its templates and values are taken all
    the same).
    """

    def __init__(self, ctx_id: int, registry_root: str | os.PathLike[str] | None = None, *,
                 precision: int = 4, max_answer_bytes: int = 1 << 20) -> None:
        if isinstance(precision, bool) or not isinstance(precision, int):
            raise TypeError(f"precision must be int, not {type(precision).__name__}")
        if not 0 <= precision <= 18:
            raise ValueError("precision must be 0..18")
        if isinstance(max_answer_bytes, bool) or not isinstance(max_answer_bytes, int):
            raise TypeError(f"max_answer_bytes must be int, not {type(max_answer_bytes).__name__}")
        if not 64 <= max_answer_bytes < 1 << 31:
            raise ValueError("max_answer_bytes must be 64 .. 2**31-1")
        super().__init__(ctx_id, registry_root)
        self.precision = precision
        self.max_answer_bytes = max_answer_bytes
        self._divisor = float(10 ** precision)
        self._root = (self.registry_root or "").encode("utf-8")

    def receive_many(self, packets: Iterable[bytes]) -> list[FactObject | TkcoreError]:
        """One fact object per packet, in order; a packet that fails gives
        its :class:`TkcoreError` (a :class:`PacketError` for bad data) in its
        place and the others go on."""
        self._check_open()
        batch = packets if type(packets) is list else list(packets)
        out: list[Any]
        out, errors = native._receive_many(self.ctx_id, self._root, batch, self.max_answer_bytes, self._divisor)
        if errors:
            for i, entry in enumerate(out):
                if type(entry) is tuple:
                    out[i] = packet_error(entry[0], entry[1], os_errno=entry[2] if len(entry) > 2 else None)
        return out

    def receive_json(self, packets: Iterable[bytes]) -> list[str | TkcoreError]:
        """As :meth:`receive_many`, each fact object given as its compact JSON
        text: the very text ``json.dumps(fact, ensure_ascii=False,
        separators=(",", ":"))`` gives for the fact object, without building
        it."""
        self._check_open()
        batch = packets if type(packets) is list else list(packets)
        out: list[Any]
        out, _ = native._receive_json(self.ctx_id, self._root, batch, self.max_answer_bytes, self._divisor)
        for i, entry in enumerate(out):
            kind = type(entry)
            if kind is tuple:
                out[i] = packet_error(entry[0], entry[1], os_errno=entry[2] if len(entry) > 2 else None)
            elif kind is dict:
                # A text that is not valid UTF-8 came as the dict that replaced it.
                out[i] = json.dumps(entry, ensure_ascii=False, separators=(",", ":"))
        return out

    def export_source(self, aid: int) -> bytes | None:
        """The context's templates of source ``aid`` as a registry document
        (the bytes a registry file of it would hold); None when the context
        holds none."""
        self._check_open()
        got: bytes | None = native._export_source(self.ctx_id, _check_aid(aid))
        return got

    def import_source(self, aid: int, document: bytes) -> None:
        """Replaces the context's templates of source ``aid`` with those of a
        registry document. ValueError, with the context as it was, for a
        document that does not read."""
        self._check_open()
        if not isinstance(document, (bytes, bytearray, memoryview)):
            raise TypeError(f"document must be bytes, not {type(document).__name__}")
        native._import_source(self.ctx_id, _check_aid(aid), document)

    def receive(self, packet: bytes) -> FactObject:
        """The fact object of a packet, with its ``__packet_meta__``."""
        if not isinstance(packet, (bytes, bytearray, memoryview)):
            raise TypeError(f"packet must be bytes, not {type(packet).__name__}")
        got = self.receive_many([packet])[0]
        if isinstance(got, TkcoreError):
            raise got
        return got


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
            raise InternalError("rejected", "the library rejected the seed record")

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
            raise FactError("encode_failed", "the fact cannot travel as a packet", aid=aid)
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
        # The thread's buffer may have grown for another caller: the bound is
        # this object's, not the buffer's.
        n = lib.bc_fusion_state_receive_apply_v1(self.handle, bytes(rec), len(rec), buf.pointer,
                                                 min(buf.capacity, self.max_answer_bytes))
        if n == 0:
            raise packet_error("fusion_receive_apply_failed", aid=aid, tid=tid)
        return buf.result(n, "receive")
