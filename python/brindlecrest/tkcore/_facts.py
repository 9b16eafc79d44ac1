"""Binary facts: what a sensor source reports, as the compressor reads it."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Sequence

from ._native import native

_ABSENT = 0xFFFFFFFF
_U32 = struct.Struct(">I")
_F64 = struct.Struct(">d")
_ABSENT_BYTES = _U32.pack(_ABSENT)


@dataclass(frozen=True, slots=True)
class Reading:
    """One sensor reading: its id, state word, value and unit text."""

    sensor_id: str
    state: str
    value: float
    unit: str


_SET_READING = tuple(Reading.__dict__[name].__set__ for name in ("sensor_id", "state", "value", "unit"))


def checked_reading(sensor_id: str, state: str, value: float, unit: str) -> Reading:
    """A Reading of fields a reader has checked already, made without the
    frozen class's field-by-field __setattr__: a quarter of its cost, which
    counts at six readings a fact."""
    r = object.__new__(Reading)
    set_id, set_state, set_value, set_unit = _SET_READING
    set_id(r, sensor_id)
    set_state(r, state)
    set_value(r, value)
    set_unit(r, unit)
    return r


@dataclass(frozen=True, slots=True)
class Fact:
    """One report of a source: its id and state, a timestamp (seconds or
    milliseconds since the epoch), its readings (any sequence, kept as a
    tuple), and three optional extras (a short text, a link, a text blob)."""

    source_id: str
    state: str
    timestamp: float
    readings: Sequence[Reading] = ()
    extra_text: str | None = None
    extra_link: str | None = None
    extra_blob: str | None = None

    def __post_init__(self) -> None:
        # Lists are accepted and kept as tuples, so facts stay hashable.
        if not isinstance(self.readings, tuple):
            object.__setattr__(self, "readings", tuple(self.readings))

    def to_bytes(self) -> bytes:
        """The binary fact: big-endian, texts as a u32 length and UTF-8.
        TypeError or ValueError says which field is wrong."""
        data: bytes = native._fact_bytes(self)
        return data

    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> "Fact":
        """Reads a binary fact; ValueError says what is wrong with it."""
        r = _Reader(bytes(data))
        source_id = r.text("source_id")
        state = r.text("state")
        timestamp = r.f64("timestamp")
        count = r.u32("reading count")
        if count > r.remaining() // 20:  # three empty texts and a double
            raise ValueError(f"reading count {count} does not fit in {r.remaining()} bytes")
        readings: list[Reading] = []
        for i in range(count):
            sid = r.text(f"readings[{i}].sensor_id")
            st = r.text(f"readings[{i}].state")
            value = r.f64(f"readings[{i}].value")
            unit = r.text(f"readings[{i}].unit")
            readings.append(Reading(sid, st, value, unit))
        extras = [r.optional_text(name) for name in ("extra_text", "extra_link", "extra_blob")]
        if r.remaining():
            raise ValueError(f"{r.remaining()} bytes after the fact")
        return cls(source_id, state, timestamp, tuple(readings), *extras)


class _Reader:
    __slots__ = ("data", "pos")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def remaining(self) -> int:
        return len(self.data) - self.pos

    def take(self, n: int, what: str) -> bytes:
        if n > self.remaining():
            raise ValueError(f"{what}: needs {n} bytes at offset {self.pos}, {self.remaining()} left")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self, what: str) -> int:
        value: int = _U32.unpack(self.take(4, what))[0]
        return value

    def f64(self, what: str) -> float:
        value: float = _F64.unpack(self.take(8, what))[0]
        return value

    def text(self, what: str) -> str:
        n = self.u32(what)
        raw = self.take(n, what)
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError(f"{what} is not valid UTF-8") from None

    def optional_text(self, what: str) -> str | None:
        n = self.u32(what)
        if n == _ABSENT:
            return None
        self.pos -= 4
        return self.text(what)


native._bind(Fact, Reading)
