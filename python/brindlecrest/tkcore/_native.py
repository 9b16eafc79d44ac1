"""The library file and its C functions, declared once for ctypes.

ctypes releases the GIL for every call through a ``CDLL``, so calls from
several threads run in parallel as far as the library allows.
"""
from __future__ import annotations

import ctypes
import importlib.machinery
import importlib.util
import json
import os
import sys
from ctypes import POINTER, c_char_p, c_int32, c_size_t, c_uint8, c_uint16, c_uint64, c_int64, c_void_p
from pathlib import Path
from typing import Any

# Sizes fixed by the C header.
PACKET_OVERHEAD = 16
HEADER_SLOTS = 9
APPLY_OUTPUT_BOUND = 32794
VERSION_BYTES = 26
B62_I64_BYTES = 13
SESSION_KEY_BYTES = 32


class TkcoreError(Exception):
    """A failure the library reported.

    ``code`` is a stable code in one style (see :data:`ERROR_CODES`);
    ``library_text`` is the library's own error text where it gave one
    (``"CRC16 mismatch"``), ``aid`` the source the failure concerns when it is
    known, and ``meta`` the packet's header as ``__packet_meta__`` describes
    it (``source_aid``, ``tid``, ...) when it could be read.
    """

    def __init__(self, code: str, message: str | None = None, *, meta: dict[str, Any] | None = None,
                 aid: int | None = None, library_text: str | None = None) -> None:
        super().__init__(message or code)
        self.code = code
        self.meta = meta
        self.aid = aid
        self.library_text = library_text


class PacketError(TkcoreError, ValueError):
    """A packet that cannot be received: damaged, unknown, or for a template
    this receiver does not hold (code ``"apply_failed"``: resynchronise the
    source ``aid``, for example by having it send a full packet)."""


class FactError(TkcoreError, ValueError):
    """A fact that cannot travel as a packet or text fact."""


class RegistryRootError(TkcoreError, OSError):
    """A registry root that cannot be created, read or written."""


class RegistrySaveError(TkcoreError, OSError):
    """A change the registry could not store (code ``"registry_save_failed"``):
    nothing was sent or taken for it, and the source is as its registry file
    holds it. ``os_errno`` and ``os_error`` say why (a full disk, no
    permission, ...); once the cause is gone the same call works again."""

    def __init__(self, aid: int | None, os_errno: int, *, meta: dict[str, Any] | None = None) -> None:
        reason = os.strerror(os_errno)
        where = f"source {aid}: " if aid is not None else ""
        super().__init__("registry_save_failed",
                         f"{where}the registry could not store the change: {reason} (errno {os_errno})",
                         meta=meta, aid=aid)
        self.os_errno = os_errno
        self.os_error = reason


class InternalError(TkcoreError):
    """The library refused a request the package built: a fault, not data."""


# Stable codes, by the library's error texts (kept byte for byte in
# ``library_text``).
_LIBRARY_CODES = {
    "invalid_json": "invalid_request",
    "invalid_packet_b64": "invalid_request",
    "Packet too short": "packet_too_short",
    "Incomplete Binary Header": "incomplete_header",
    "CRC16 mismatch": "crc_mismatch",
    "unknown_command": "unknown_command",
    "fusion_receive_apply_failed": "apply_failed",
    "json_encode_failed": "internal",
    "auto_decompose_failed": "not_a_text_fact",
}

_MESSAGES = {
    "packet_too_short": "the packet is shorter than 5 bytes",
    "incomplete_header": "the packet is shorter than its header",
    "crc_mismatch": "the packet's CRC-16 does not match: damaged in transit",
    "unknown_command": "the packet's command byte names no packet kind",
    "apply_failed": "the receiver holds no template or values for the packet, or its diff body is malformed; "
                    "the source must send a full packet",
    "answer_too_large": "the answer is larger than max_answer_bytes",
    "not_a_text_fact": "the text does not read as a text fact (no '|' after its head)",
    "invalid_request": "the library rejected the request",
    "registry_save_failed": "the registry could not store the change",
    "internal": "the library could not answer",
}

#: Every ``code`` a :class:`TkcoreError` carries.
ERROR_CODES = frozenset(_MESSAGES) | {"encode_failed", "compress_failed", "rejected"}


def packet_error(text: str, meta: dict[str, Any] | None = None, aid: int | None = None,
                 tid: int | None = None, os_errno: int | None = None) -> TkcoreError:
    """The exception for an error answer (its library text) about one packet;
    ``os_errno`` for a change the registry could not store."""
    code = _LIBRARY_CODES.get(text, text)
    if meta is None and aid is not None:
        meta = {"source_aid": aid, "tid": tid}
    if meta is not None and isinstance(meta.get("source_aid"), int):
        aid = meta["source_aid"]
    if code == "registry_save_failed":
        return RegistrySaveError(aid, os_errno or 0, meta=meta)
    where = f"source {aid}: " if aid is not None else ""
    message = where + _MESSAGES.get(code, text)
    cls = InternalError if code in ("internal", "invalid_request") else PacketError
    return cls(code, message, meta=meta, aid=aid, library_text=text if text in _LIBRARY_CODES else None)


def _library_path() -> Path:
    # The module of the same build or installation sits two folders up, beside
    # the `brindlecrest` folder (build/lib, site-packages or dist-packages):
    # a link named brindlecrest_tkcore.so, or the file itself under the
    # interpreter's extension name when pip installed it.
    folder = Path(os.path.abspath(__file__)).parent.parent.parent
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = folder / ("brindlecrest_tkcore" + suffix)
        if path.exists():
            return path
    return folder / "brindlecrest_tkcore.so"


def _load_module(path: Path) -> Any:
    """The extension module of the same file that ctypes loaded."""
    loaded = sys.modules.get("brindlecrest_tkcore")
    if loaded is not None and os.path.realpath(getattr(loaded, "__file__", "")) == os.path.realpath(path):
        return loaded
    spec = importlib.util.spec_from_file_location("brindlecrest_tkcore", path)
    if spec is None or spec.loader is None:
        raise ImportError(f"brindlecrest.tkcore: cannot load {path} as a module")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules.setdefault("brindlecrest_tkcore", module)
    return module


def _load() -> ctypes.CDLL:
    path = _library_path()
    if not path.exists():
        raise ImportError(f"brindlecrest.tkcore: library not found at {path}")
    lib = ctypes.CDLL(str(path))
    buffer_fn = [c_char_p, c_size_t, c_void_p, c_size_t]
    sigs = {
        "bc_tkcore_version": (c_int32, [c_void_p, c_size_t]),
        "bc_crc16_ccitt": (c_uint16, [c_char_p, c_size_t, c_uint16, c_uint16]),
        "bc_crc8": (c_uint8, [c_char_p, c_size_t, c_uint8, c_uint8]),
        "bc_b62_encode_i64": (c_int32, [c_int64, c_void_p, c_size_t]),
        "bc_b62_decode_i64": (c_int64, [c_char_p, POINTER(c_int32)]),
        "bc_xor_payload": (None, [c_char_p, c_size_t, c_char_p, c_size_t, c_uint8, c_void_p]),
        "bc_derive_session_key": (None, [c_uint64, c_uint64, c_void_p]),
        "bc_parse_header_min": (c_int32, [c_char_p, c_size_t, POINTER(c_uint64), c_size_t]),
        "bc_compressor_create_v1": (c_uint64, [c_char_p, c_size_t]),
        "bc_compressor_free_v1": (c_int32, [c_uint64]),
        "bc_compress_fact_v1": (c_int32, [c_uint64] + buffer_fn),
        "bc_pipeline_batch_v1": (c_int32, buffer_fn),
        "bc_fusion_run_json_v1": (c_int32, buffer_fn),
        "bc_fusion_decompress_json_v1": (c_int32, buffer_fn),
        "bc_fusion_state_create_v1": (c_uint64, []),
        "bc_fusion_state_free_v1": (c_int32, [c_uint64]),
        "bc_fusion_state_seed_v1": (c_int32, [c_uint64, c_char_p, c_size_t]),
        "bc_fusion_state_apply_v1": (c_int32, [c_uint64] + buffer_fn),
        "bc_fusion_state_receive_apply_v1": (c_int32, [c_uint64] + buffer_fn),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


lib = _load()
native = _load_module(_library_path())


class OutBuffer:
    """A reusable output buffer for the buffer-result convention.

    Results are sized from known bounds before a call, so a too-small buffer
    never leads to a second call: a state-changing call (an encode, a
    receive) must not run twice.
    """

    __slots__ = ("_buf", "_size")

    def __init__(self, size: int = 4096) -> None:
        self._size = size
        self._buf = ctypes.create_string_buffer(size)

    def ensure(self, size: int) -> "OutBuffer":
        if size > self._size:
            self._size = max(size, self._size * 2)
            self._buf = ctypes.create_string_buffer(self._size)
        return self

    @property
    def capacity(self) -> int:
        return self._size

    def result(self, n: int, what: str) -> bytes:
        """The n result bytes; a -n here means the bound was wrong."""
        if n < 0:
            raise TkcoreError("answer_too_large", f"{what}: the answer needs {-n} bytes, more than allowed")
        return ctypes.string_at(self._buf, n)  # only the n bytes, not the whole buffer

    @property
    def pointer(self) -> ctypes.Array[ctypes.c_char]:
        return self._buf


def json_error(answer: bytes) -> TkcoreError | None:
    """The error of a JSON answer, or None when the answer is not one."""
    if not answer.startswith(b"{"):
        return None
    try:
        obj = json.loads(answer)
    except ValueError:
        return InternalError("internal", "unreadable answer from the library")
    if isinstance(obj, dict) and "error" in obj:
        text = str(obj["error"])
        if text == "auto_decompose_failed":
            return FactError("not_a_text_fact", _MESSAGES["not_a_text_fact"], library_text=text)
        return packet_error(text, obj.get("__packet_meta__"))
    return None
