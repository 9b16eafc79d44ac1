"""Running across machines: sender and receiver gateways on a broker
(Redis Streams, one stream per partition), the transport-free partition
core they drive, the guards that make at-least-once delivery exact, and the
drill that shows it.

The broker client (python3-redis) is needed only when these are used, so
the rest of the package and tool work without it.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # the names resolve lazily at run time, below
    from ._broker import LocalBroker, LocalReplicated
    from ._core import PartitionCore
    from ._gateway import Faults, Output, ReceiverGateway, SenderGateway
    from ._guard import ReceiverChain, SenderChain

_NAMES = {
    "Faults": "_gateway", "Output": "_gateway", "ReceiverGateway": "_gateway", "SenderGateway": "_gateway",
    "ReceiverChain": "_guard", "SenderChain": "_guard", "LocalBroker": "_broker", "LocalReplicated": "_broker",
    "PartitionCore": "_core",
}

__all__ = sorted(_NAMES)


def __getattr__(name: str) -> Any:
    module = _NAMES.get(name)
    if module is None:
        raise AttributeError(name)
    from importlib import import_module
    return getattr(import_module(f"{__name__}.{module}"), name)
