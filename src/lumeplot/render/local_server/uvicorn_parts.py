"""The parts of uvicorn's HTTP/1.1 protocol that the local server builds on beyond uvicorn's public API.

Uvicorn offers no hook for request deadlines or a pool of connections, so
`connections.GuardedH11Protocol` subclasses its `h11_impl.H11Protocol`: it
swaps the h11 connection the protocol parses with, reads whether a request is
being answered and which event loop and transport it runs on, and overrides
two of its methods; `connections.GuardedServer` overrides the server's
`startup`. Every such use goes through this module, and `changed_parts` tells which of them a uvicorn release no
longer has, so an upgrade fails one test that names uvicorn and its version
instead of the server misbehaving.
"""

import inspect

import uvicorn
import uvicorn.server
from uvicorn.protocols.http import h11_impl

#: The uvicorn this process runs.
VERSION = uvicorn.__version__

#: The protocol class the server's own protocol subclasses.
H11Protocol = h11_impl.H11Protocol

#: Reason phrases by status code, as uvicorn writes them.
STATUS_PHRASES = h11_impl.STATUS_PHRASES

# Methods of H11Protocol overridden here, with the parameters they are called with.
_OVERRIDDEN = {
    "send_400_response": ["self", "msg"],
    "on_response_complete": ["self"],
}

# What H11Protocol's methods must still do for the overrides above to be reached.
_CALLS = [
    ("handle_events", "self.send_400_response("),
    ("handle_events", "self.cycle = RequestResponseCycle("),
    ("__init__", "self.conn = h11.Connection("),
    ("__init__", "self.loop = "),
    ("connection_made", "self.transport = transport"),
]


def parser(protocol):
    """The h11 connection that `protocol` parses requests and writes answers with."""
    return protocol.conn


def set_parser(protocol, connection):
    """Make `protocol` parse with `connection` (an `h11.Connection`), before it has received a byte."""
    protocol.conn = connection


def event_loop(protocol):
    """The event loop that `protocol` runs on."""
    return protocol.loop


def answering(protocol):
    """Whether `protocol` has a response begun and not yet complete."""
    cycle = protocol.cycle
    return cycle is not None and not cycle.response_complete


def changed_parts():
    """The parts listed here that this uvicorn lacks or has changed, as short descriptions (empty when none)."""
    missing = []
    for name, parameters in _OVERRIDDEN.items():
        method = getattr(H11Protocol, name, None)
        if method is None:
            missing.append(f"H11Protocol.{name}")
        elif list(inspect.signature(method).parameters) != parameters:
            missing.append(f"H11Protocol.{name}({', '.join(parameters[1:])})")
    for name, call in _CALLS:
        try:
            source = inspect.getsource(getattr(H11Protocol, name))
        except (AttributeError, OSError, TypeError):
            source = ""
        if call not in source:
            missing.append(f"H11Protocol.{name} calling {call.rstrip('(')}")
    cycle = inspect.signature(h11_impl.RequestResponseCycle.__init__).parameters
    try:
        source = inspect.getsource(h11_impl.RequestResponseCycle.__init__)
    except (OSError, TypeError):
        source = ""
    if "on_response" not in cycle or "self.response_complete" not in source:
        missing.append("RequestResponseCycle.response_complete")
    startup = getattr(uvicorn.server.Server, "startup", None)
    if startup is None or list(inspect.signature(startup).parameters) != ["self", "sockets"]:
        missing.append("Server.startup(sockets)")
    if not isinstance(STATUS_PHRASES, dict) or 431 not in STATUS_PHRASES:
        missing.append("h11_impl.STATUS_PHRASES[431]")
    return missing
