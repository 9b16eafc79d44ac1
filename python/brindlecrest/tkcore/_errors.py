"""The package's exceptions and the stable codes they carry, and the reading
of the library's error answers into them."""
from __future__ import annotations

import json
import os
from typing import Any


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
