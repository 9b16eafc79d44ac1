"""Facts written as JSON, one object a line, as `tkcore encode` and
`tkcore send` read them: the one reader of that form."""
from __future__ import annotations

import json
import math
from typing import Any

from ._facts import Fact, Reading, checked_reading

#: The largest source aid.
MAX_AID = 0xFFFFFFFF


def _text(obj: dict[str, Any], key: str, optional: bool = False) -> Any:
    if key not in obj:
        if optional:
            return None
        raise ValueError(f"missing field {key!r}")
    v = obj[key]
    if optional and v is None:
        return None
    if not isinstance(v, str):
        raise ValueError(f"{key} must be a string, not {type(v).__name__}")
    return v


def _number(v: object, name: str) -> float:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ValueError(f"{name} must be a number, not {type(v).__name__}")
    try:
        f = float(v)
    except OverflowError:
        raise ValueError(f"{name} is too large") from None
    if not math.isfinite(f):
        raise ValueError(f"{name} is not finite")
    return f


_EXACT = 1 << 53   # integers a float holds exactly


def fact_from_json(obj: object) -> Fact:
    """The fact of one input line; ValueError says what is wrong with it."""
    if not isinstance(obj, dict):
        raise ValueError("a fact is a JSON object")
    readings = obj.get("readings", [])
    if not isinstance(readings, list):
        raise ValueError("readings must be a list")
    parsed: list[Reading] = []
    for i, r in enumerate(readings):
        # The usual reading, [text, text, finite number, text], taken at once;
        # anything else goes the long way, which says what is wrong.
        if type(r) is list and len(r) == 4:
            sensor_id, state, value, unit = r
            if type(sensor_id) is str and type(state) is str and type(unit) is str and (
                    (type(value) is float and value - value == 0.0)
                    or (type(value) is int and -_EXACT <= value <= _EXACT)):
                parsed.append(checked_reading(sensor_id, state, float(value), unit))
                continue
        if isinstance(r, list):
            if len(r) != 4:
                raise ValueError(f"readings[{i}] must be [sensor_id, state, value, unit]")
            r = dict(zip(("sensor_id", "state", "value", "unit"), r))
        if not isinstance(r, dict):
            raise ValueError(f"readings[{i}] must be an object or an array")
        try:
            parsed.append(Reading(_text(r, "sensor_id"), _text(r, "state"), _number(r.get("value"), "value"),
                                  _text(r, "unit")))
        except ValueError as e:
            raise ValueError(f"readings[{i}]: {e}") from None
    return Fact(_text(obj, "source_id"), _text(obj, "state"), _number(obj.get("timestamp"), "timestamp"), parsed,
                _text(obj, "extra_text", True), _text(obj, "extra_link", True), _text(obj, "extra_blob", True))


def aid_and_fact(line: str | bytes, default_aid: int | None) -> tuple[int, Fact]:
    """The source aid and the fact of one input line; the aid is the line's
    "aid" or else default_aid. ValueError (JSONDecodeError and
    UnicodeDecodeError included) says what is wrong with the line."""
    obj = json.loads(line)
    aid = obj.get("aid", default_aid) if isinstance(obj, dict) else None
    if not isinstance(aid, int) or isinstance(aid, bool) or not 0 <= aid <= MAX_AID:
        raise ValueError(f"no source aid: give \"aid\" (0..{MAX_AID}) in the line or --aid")
    return aid, fact_from_json(obj)
