"""The library file and its C functions, declared once for ctypes.

ctypes releases the GIL for every call through a ``CDLL``, so calls from
several threads run in parallel as far as the library allows.
"""
from __future__ import annotations

import ctypes
import importlib.machinery
import importlib.util
import os
import sys
from ctypes import POINTER, c_char_p, c_int32, c_size_t, c_uint8, c_uint16, c_uint64, c_int64, c_void_p
from pathlib import Path
from typing import Any

from ._errors import TkcoreError

# Sizes fixed by the C header.
PACKET_OVERHEAD = 16
HEADER_SLOTS = 9
APPLY_OUTPUT_BOUND = 32794
VERSION_BYTES = 26
B62_I64_BYTES = 13
SESSION_KEY_BYTES = 32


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
        "bc_auto_decompose_input": (c_int32, buffer_fn),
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
