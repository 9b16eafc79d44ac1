"""brindlecrest.tkcore: the native core of the brindlecrest telemetry stack,
for Python.

Binary sensor facts become short text facts (:class:`Compressor`), text
facts become tiny packets against per-source template tables
(:class:`Sender`), and packets become fact objects again (:class:`Receiver`).
Template tables can live in registry files so both sides survive restarts.

>>> from brindlecrest import tkcore
>>> fact = tkcore.Fact("env1", "OK", 1700000000.0, [tkcore.Reading("t", "OK", 21.5, "Cel")])
>>> with tkcore.Compressor(4, seconds_autoscale=True) as c:
...     packet = tkcore.Sender(1).send(c, 7, fact)
>>> tkcore.Receiver(2).receive(packet)["s1_v"]
21.5

A receiver reads values with four decimals, so a compressor of precision 4
gives back the values that were sent.

Every failure the library reports raises :class:`TkcoreError`; bad arguments
raise ``TypeError`` or ``ValueError`` before any call. All objects may be used
from several threads: the library serialises the calls of one ``ctx_id``, so
receivers that should run in parallel use one context each.
"""
from ._api import Compressor, EncodeRecord, FusionState, Receiver, Sender
from ._codecs import Header, b62decode, b62encode, crc8, crc16, parse_header, session_key, version, xor_payload
from ._facts import Fact, Reading
from ._native import TkcoreError

__all__ = [
    "Compressor", "EncodeRecord", "Fact", "FusionState", "Header", "Reading", "Receiver", "Sender", "TkcoreError",
    "b62decode", "b62encode", "crc16", "crc8", "parse_header", "session_key", "version", "xor_payload",
]
