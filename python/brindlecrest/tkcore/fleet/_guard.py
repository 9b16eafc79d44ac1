"""Sequence guards that make at-least-once delivery exact.

Every packet travels in an envelope of three numbers next to the unchanged
packet bytes: the sender's epoch (64 bits), the packet's sequence number
within that epoch for its source, and ``tprev``, the sequence number of the
last packet that changed the state of the same template (a full or a diff
packet). A version byte leads the envelope and a CRC-32 over the version, the
numbers and the packet ends it (21 bytes, big-endian), so that a number
damaged on the way is refused instead of read as another one: a damaged
``tprev`` would otherwise decode a diff against a base it was not made for.

Envelopes of the first layout (16 bytes, no version byte, no CRC) are still
read: a rolling upgrade leaves some in the streams and has older senders
publish them for a while. They are told apart by their first byte, the top
of an epoch taken from a millisecond clock, which is 0; the sequence guards
and the epoch record still check them, the CRC cannot.

Why ``tprev`` rather than "previous packet": a receiver's decode of a diff or
heartbeat for template t depends only on what it stored for t. So a diff or
heartbeat is exact exactly when the receiver's last state change of t is the
one the sender encoded against. A lost heartbeat then costs one fact and no
repair, a lost diff breaks only its own template, and a full packet is always
self-contained.

Epochs: a sender takes a new epoch from the broker at every start and sends a
full packet as the first packet of every template of every source in that
epoch, so a sender that lost (or never had) its registry cannot be decoded
against an older state. Receivers order (epoch, seq) pairs and drop anything
at or below the last one they applied: duplicates and replays change nothing
and give no fact.
"""
from __future__ import annotations

import struct
import zlib
from typing import Any, Iterable, Sequence

from .._native import native

FULL = (63, 64)
DIFF = (170, 171)
HEART = (127, 128)

VERSION = 0xA5  # several bits set: one flipped bit does not turn it into the first layout's 0
ENVELOPE = struct.Struct(">BQII")     # version, epoch, seq, tprev; the CRC-32 follows
ENVELOPE_BYTES = ENVELOPE.size + 4
LEGACY = struct.Struct(">QII")        # the first layout: epoch, seq, tprev
_PACKET_MIN = 12


class DamagedEnvelope(ValueError):
    """An envelope whose CRC does not match, or of a version not known."""


def wrap(epoch: int, seq: int, tprev: int, packet: bytes) -> bytes:
    head = ENVELOPE.pack(VERSION, epoch, seq, tprev)
    return head + zlib.crc32(packet, zlib.crc32(head)).to_bytes(4, "big") + packet


def is_legacy(message: bytes) -> bool:
    """An envelope of the first layout (no CRC)."""
    return len(message) > 0 and message[0] == 0


def unwrap(message: bytes) -> tuple[int, int, int, bytes]:
    """(epoch, seq, tprev, packet); DamagedEnvelope for a CRC that does not
    match or an unknown version, ValueError for a message too short."""
    if is_legacy(message):
        if len(message) < LEGACY.size + _PACKET_MIN:
            raise ValueError("message too short for an envelope and a packet")
        epoch, seq, tprev = LEGACY.unpack_from(message)
        return epoch, seq, tprev, message[LEGACY.size:]
    if len(message) < ENVELOPE_BYTES + _PACKET_MIN:
        raise ValueError("message too short for an envelope and a packet")
    version, epoch, seq, tprev = ENVELOPE.unpack_from(message)
    if version != VERSION:
        raise DamagedEnvelope(f"envelope version {version:#04x} is not known")
    crc = int.from_bytes(message[ENVELOPE.size:ENVELOPE_BYTES], "big")
    packet = message[ENVELOPE_BYTES:]
    if zlib.crc32(packet, zlib.crc32(message[:ENVELOPE.size])) != crc:
        raise DamagedEnvelope("envelope CRC mismatch")
    return epoch, seq, tprev, packet


# Several envelopes in one stream entry: field "b" holds (4-byte big-endian
# length, envelope) pairs, back to back. One entry per partition and publish
# instead of one per packet spares the broker and both ends a command's
# framing per packet; entries of one field "m" (one envelope) are read too.
_LENGTH = struct.Struct(">I")
# Envelopes per entry at most. A receiver reads a batch of entries between
# renewals of its leases: 16 keep that batch near what it was with one
# envelope per entry, and spare nearly all of the per-entry cost already.
BUNDLE_MOST = 16


class Bundle(bytes):
    """The "b" field of an entry: envelopes with their lengths."""


def bundle(messages: Sequence[bytes]) -> bytes:
    pack = _LENGTH.pack
    return b"".join([x for m in messages for x in (pack(len(m)), m)])


def split_bundle(data: bytes) -> tuple[list[bytes], bool]:
    """The envelopes of a "b" field, and whether it was whole: False when a
    length runs past the end, the envelopes before it still given."""
    out: list[bytes] = []
    at, end = 0, len(data)
    while at < end:
        if end - at < 4:
            return out, False
        n = int.from_bytes(data[at:at + 4], "big")
        at += 4
        if n > end - at:
            return out, False
        out.append(data[at:at + n])
        at += n
    return out, True


def entry_message(fields: dict[bytes, bytes] | None) -> bytes | None:
    """What a receiver takes from a stream entry: the envelope of an "m"
    entry, the Bundle of a "b" entry, None for an entry with neither."""
    if not fields:
        return None
    got = fields.get(b"m")
    if got is None and b"b" in fields:
        return Bundle(fields[b"b"])
    return got


def packet_fields(packet: bytes) -> tuple[int, int, int]:
    """(command, source aid, template id) from the packet header."""
    n = packet[1]
    if len(packet) < 4 * n + 12:
        raise ValueError("packet too short for its header")
    aid = int.from_bytes(packet[4 * n - 2:4 * n + 2], "big") if n else 0
    return packet[0], aid, packet[4 * n + 2]


class SenderChain:
    """Per source: the last sequence number and, per template, the sequence
    number of its last state change, all within this sender's epoch."""

    def __init__(self, epoch: int) -> None:
        self.epoch = epoch
        self._seq: dict[int, int] = {}
        self._tids: dict[int, dict[int, int]] = {}

    def needs_full(self, aid: int, cmd: int, tid: int) -> bool:
        """Whether a diff or heartbeat cannot be sent as it is: the receiver
        has no state change of this template from this epoch to apply it to."""
        return cmd not in FULL and tid not in self._tids.get(aid, {})

    def stamp(self, aid: int, cmd: int, tid: int) -> tuple[int, int]:
        """(seq, tprev) for the packet about to be published, and records it."""
        seq = self._seq.get(aid, 0) + 1
        if seq > 0xFFFFFFFF:
            raise OverflowError("sequence numbers of this epoch are used up; restart the sender")
        self._seq[aid] = seq
        tids = self._tids.setdefault(aid, {})
        tprev = 0 if cmd in FULL else tids[tid]
        if cmd in FULL or cmd in DIFF:
            tids[tid] = seq
        return seq, tprev

    def stamp_wrap(self, aids: list[int], packets: list[bytes]) -> list[bytes]:
        """The envelopes of packets in order, each stamped and recorded as
        stamp() and wrap() would, in one native call. ValueError or
        TypeError, with nothing recorded, for a batch with a bad item (a
        diff or heartbeat with nothing to stamp it against, say)."""
        envelopes: list[bytes] = native._stamp_wrap(self.epoch, self._seq, self._tids, aids, packets)
        return envelopes

    def forget(self, aid: int, tid: int | None = None) -> None:
        """The next packet of this template (every template when None) goes
        out full: a receiver asked for it, or a publish failed."""
        tids = self._tids.get(aid)
        if tids is None:
            return
        if tid is None:
            tids.clear()
        else:
            tids.pop(tid, None)


# One source at a receiver: [epoch, seq, {tid: seq of its last state change}].
# A list rather than a record because the journal stores it as one.
SourceState = list[Any]

# What the receiver does with one message.
APPLY, DUPLICATE, GAP = "apply", "duplicate", "gap"


class ReceiverChain:
    """Per source: [epoch, seq, {tid: seq of its last applied state change}].

    Kept by partition and persisted by the gateway's journal next to the
    registry folder; see the gateway for why a journal one packet behind the
    registry files is still exact.
    """

    def __init__(self, sources: dict[int, SourceState] | None = None) -> None:
        self.sources: dict[int, SourceState] = sources if sources is not None else {}

    def decide(self, aid: int, epoch: int, seq: int, tprev: int, cmd: int, tid: int) -> str:
        st = self.sources.get(aid)
        if st is not None and (epoch, seq) <= (st[0], st[1]):
            return DUPLICATE
        if cmd in FULL:
            return APPLY
        if st is not None and epoch == st[0] and st[2].get(tid) == tprev and tprev != 0:
            return APPLY
        return GAP

    def applied(self, aid: int, epoch: int, seq: int, cmd: int, tid: int) -> None:
        st = self.sources.get(aid)
        if st is None or epoch > st[0]:
            st = self.sources[aid] = [epoch, 0, {}]
        st[1] = seq
        if cmd in FULL or cmd in DIFF:
            st[2][tid] = seq

    def refused(self, aid: int, epoch: int, seq: int, tid: int) -> None:
        """A gap, or a packet the library could not decode: the template is
        broken until a full packet for it arrives."""
        st = self.sources.get(aid)
        if st is None or epoch > st[0]:
            st = self.sources[aid] = [epoch, 0, {}]
        st[1] = max(st[1], seq)
        st[2].pop(tid, None)

    def entries(self, aids: Iterable[int]) -> dict[str, SourceState]:
        out: dict[str, SourceState] = {}
        for aid in aids:
            st = self.sources.get(aid)
            if st is not None:
                out[str(aid)] = [st[0], st[1], {str(t): s for t, s in st[2].items()}]
        return out

    def load_entries(self, entries: dict[str, Any]) -> None:
        for aid, (epoch, seq, tids) in entries.items():
            self.sources[int(aid)] = [int(epoch), int(seq), {int(t): int(s) for t, s in tids.items()}]
