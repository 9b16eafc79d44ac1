"""The library file and its C functions, declared once for ctypes.

ctypes releases the GIL for every call through a ``CDLL``, so calls from
several threads run in parallel as far as the library allows.
"""
from __future__ import annotations

import ctypes
import json
import os
from ctypes import POINTER, c_char_p, c_int32, c_size_t, c_uint8, c_uint16, c_uint64, c_int64, c_void_p
from pathlib import Path

# Sizes fixed by the C header.
PACKET_OVERHEAD = 16
HEADER_SLOTS = 9
APPLY_OUTPUT_BOUND = 32794
VERSION_BYTES = 26
B62_I64_BYTES = 13
SESSION_KEY_BYTES = 32


class TkcoreError(Exception):
    """A failure the library reported; ``code`` is its error text.

    Codes are the ``error`` texts of the library's JSON answers (for example
    ``"invalid_json"``, ``"CRC16 mismatch"``, ``"fusion_receive_apply_failed"``),
    or, for failures the library reports without a text, one of
    ``"encode_failed"``, ``"compress_failed"``, ``"rejected"``,
    ``"answer_too_large"``.
    """

    def __init__(self, code: str, message: str | None = None, *, meta: dict | None = None) -> None:
        super().__init__(message or code)
        self.code = code
        self.meta = meta


def _library_path() -> Path:
    # The module link of the same build or installation sits two folders up,
    # beside the `brindlecrest` folder (build/lib, or dist-packages).
    here = Path(os.path.abspath(__file__)).parent
    return here.parent.parent / "brindlecrest_tkcore.so"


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
            raise TkcoreError("answer_too_large", f"{what}: the answer needs {-n} bytes, more than {self._size}")
        return ctypes.string_at(self._buf, n)  # only the n bytes, not the whole buffer

    @property
    def pointer(self) -> ctypes.Array:
        return self._buf


def json_error(answer: bytes) -> TkcoreError | None:
    """The error of a JSON answer, or None when the answer is not one."""
    if not answer.startswith(b"{"):
        return None
    try:
        obj = json.loads(answer)
    except ValueError:
        return TkcoreError("internal", "unreadable answer from the library")
    if isinstance(obj, dict) and "error" in obj:
        return TkcoreError(str(obj["error"]), meta=obj.get("__packet_meta__"))
    return None
