"""The small codecs of the protocol: checksums, base62, payload XOR, the
session key, packet headers and the version text."""
from __future__ import annotations

import ctypes
from typing import NamedTuple

from ._native import B62_I64_BYTES, HEADER_SLOTS, SESSION_KEY_BYTES, VERSION_BYTES, lib

_I64_MIN, _I64_MAX = -(1 << 63), (1 << 63) - 1
_U64_MAX = (1 << 64) - 1


def _bytes(data: bytes | bytearray | memoryview, name: str) -> bytes:
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"{name} must be bytes-like, not {type(data).__name__}")


def _uint(v: int, bits: int, name: str) -> int:
    if isinstance(v, bool) or not isinstance(v, int):
        raise TypeError(f"{name} must be int, not {type(v).__name__}")
    if not 0 <= v < (1 << bits):
        raise ValueError(f"{name} must fit {bits} unsigned bits")
    return v


def crc16(data: bytes, poly: int = 0x1021, init: int = 0xFFFF) -> int:
    """CRC-16, MSB first, no reflection, no final XOR (default CRC-16/CCITT-FALSE)."""
    d = _bytes(data, "data")
    return int(lib.bc_crc16_ccitt(d, len(d), _uint(poly, 16, "poly"), _uint(init, 16, "init")))


def crc8(data: bytes, poly: int = 0x07, init: int = 0) -> int:
    """CRC-8, MSB first, no reflection, no final XOR (default CRC-8/SMBUS)."""
    d = _bytes(data, "data")
    return int(lib.bc_crc8(d, len(d), _uint(poly, 8, "poly"), _uint(init, 8, "init")))


def b62encode(value: int) -> str:
    """A signed 64-bit integer in base62 (0-9a-zA-Z, '-' for negatives)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"value must be int, not {type(value).__name__}")
    if not _I64_MIN <= value <= _I64_MAX:
        raise ValueError("value must fit a signed 64-bit integer")
    buf = ctypes.create_string_buffer(B62_I64_BYTES)
    lib.bc_b62_encode_i64(value, buf, B62_I64_BYTES)
    return buf.value.decode("ascii")


def b62decode(text: str) -> int:
    """The value of a base62 text; overflow wraps modulo 2**64 as in the C
    library. ValueError for an empty text, a lone '-' or a stray character."""
    if not isinstance(text, str):
        raise TypeError(f"text must be str, not {type(text).__name__}")
    raw = text.encode("utf-8", "surrogatepass")
    if b"\0" in raw:
        raise ValueError("base62 text contains a NUL character")
    ok = ctypes.c_int32(0)
    v = int(lib.bc_b62_decode_i64(raw, ctypes.byref(ok)))
    if not ok.value:
        raise ValueError(f"not a base62 integer: {text!r}")
    return v


def xor_payload(data: bytes, key: bytes, offset: int = 0) -> bytes:
    """data XOR key (with the protocol's offset rule); its own inverse."""
    d = _bytes(data, "data")
    k = _bytes(key, "key")
    out = ctypes.create_string_buffer(len(d))
    if d:
        lib.bc_xor_payload(d, len(d), k, len(k), _uint(offset, 8, "offset"), out)
    return out.raw


def session_key(factor_a: int, factor_b: int) -> bytes:
    """The 32-byte session key both peers derive from the two factors."""
    out = ctypes.create_string_buffer(SESSION_KEY_BYTES)
    lib.bc_derive_session_key(_uint(factor_a, 64, "factor_a"), _uint(factor_b, 64, "factor_b"), out)
    return out.raw


class Header(NamedTuple):
    """A packet header as bc_parse_header_min reads it."""

    cmd: int
    base_cmd: int
    secure: bool
    addr_count: int
    tid_offset: int
    source_aid: int
    tid: int
    timestamp_raw: int
    crc16_ok: bool


def parse_header(packet: bytes) -> Header:
    """The header of any packet; ValueError when it is too short for one.
    A CRC-16 mismatch is reported in ``crc16_ok``, not raised."""
    p = _bytes(packet, "packet")
    slots = (ctypes.c_uint64 * HEADER_SLOTS)()
    if lib.bc_parse_header_min(p, len(p), slots, HEADER_SLOTS) != 1:
        raise ValueError(f"a packet of {len(p)} bytes is too short for its header")
    v = list(slots)
    return Header(v[0], v[1], bool(v[2]), v[3], v[4], v[5], v[6], v[7], bool(v[8]))


def version() -> str:
    """The library's version text, e.g. "brindlecrest_tkcore/1.2.0"."""
    buf = ctypes.create_string_buffer(VERSION_BYTES)
    lib.bc_tkcore_version(buf, VERSION_BYTES)
    return buf.value.decode("ascii")
