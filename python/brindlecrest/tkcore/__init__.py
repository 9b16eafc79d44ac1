"""brindlecrest.tkcore: the native core of the brindlecrest telemetry stack,
for Python.

Binary sensor facts become short text facts (:class:`Compressor`), text
facts become tiny packets against per-source template tables
(:class:`Sender`), and packets become fact objects again (:class:`Receiver`).
Template tables can live in registry files so both sides survive restarts.

>>> from brindlecrest import tkcore
>>> fact = tkcore.Fact("env1", "OK", 1700000000.0, [tkcore.Reading("t", "OK", 21.5, "Cel")])
>>> with tkcore.Compressor(2, seconds_autoscale=True) as c, tkcore.Sender(1) as s, tkcore.Receiver(2, precision=2) as r:
...     got = r.receive(s.send(c, 7, fact))
>>> got["s1_v"]
21.5

Values are rounded to the compressor's precision; a receiver given the same
precision gives them back in their own units (the library alone reads every
value as if the precision were 4). A value that could not come back (NaN, an
infinity, or beyond 64 bits once scaled) is refused when sending.

Failures the library reports raise :class:`TkcoreError`, with a stable
``code``; bad data raises its subclasses :class:`PacketError` (a packet) and
:class:`FactError` (a fact), which are also ``ValueError``; an unusable
registry root raises :class:`RegistryRootError` (also ``OSError``) when the
object is built. Bad arguments raise ``TypeError`` or ``ValueError`` before any
call. All objects may be used from several threads: the library serialises
the calls of one ``ctx_id``, so receivers that should run in parallel use one
context each.
"""
from ._api import Compressor, EncodeRecord, FactObject, FusionState, Receiver, Sender, SentBatch
from ._codecs import Header, b62decode, b62encode, crc8, crc16, parse_header, session_key, version, xor_payload
from ._facts import Fact, Reading
from ._errors import (ERROR_CODES, FactError, InternalError, PacketError, RegistryRootError, RegistrySaveError,
                      TkcoreError)

# The library's own, so the package cannot claim another version than the file it runs.
__version__ = version().rpartition("/")[2]

__all__ = [
    "Compressor", "ERROR_CODES", "EncodeRecord", "Fact", "FactError", "FactObject", "FusionState", "Header",
    "InternalError", "PacketError", "Reading", "Receiver", "RegistryRootError", "RegistrySaveError", "Sender",
    "SentBatch",
    "TkcoreError",
    "b62decode", "b62encode", "crc16", "crc8", "parse_header", "session_key", "version", "xor_payload",
]
