"""Connection limits of the local server: a request deadline and a cap on open connections.

Uvicorn times out only the wait between two requests of a connection. A client
that opens connections and sends half a request line would otherwise hold each
one forever, until the process runs out of file descriptors. Every connection
here must deliver its whole request (head and body) within `REQUEST_TIMEOUT`
seconds of starting it, and at most `MAX_CONNECTIONS` stay open: a new one
takes the place of the oldest that has no request in progress.
"""

import logging
import time

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

#: Seconds a connection has to send one whole request, from its first byte (or
#: from its opening) on; the clock is not reset by bytes that trickle in.
REQUEST_TIMEOUT = 10.0

#: Seconds an idle connection stays open after an answer.
KEEP_ALIVE_TIMEOUT = 5

#: Connections the server keeps open at once.
MAX_CONNECTIONS = 100

#: Largest request head (request line and headers) in bytes.
MAX_HEAD_BYTES = 16 * 1024

logger = logging.getLogger("lumeplot.server")

_dropped_reported = False


def _report_dropped():
    # Once per process: a flood of connections must not become a flood of log lines.
    global _dropped_reported
    if not _dropped_reported:
        _dropped_reported = True
        logger.warning(
            "the local chart server closes connections that do not send their request within %g s "
            "or exceed its %d open connections (reported once)",
            REQUEST_TIMEOUT,
            MAX_CONNECTIONS,
        )


class GuardedH11Protocol(H11Protocol):
    """Uvicorn's HTTP/1.1 protocol with a request deadline and a connection cap."""

    def connection_made(self, transport):
        super().connection_made(transport)
        self._opened = time.monotonic()
        self._deadline = None
        self._arm_deadline()
        if len(self.connections) > MAX_CONNECTIONS:
            self._make_room()

    def _busy(self):
        """Whether a request of this connection is being answered."""
        return self.cycle is not None and not self.cycle.response_complete and self.conn.their_state is h11.DONE

    def _make_room(self):
        waiting = [c for c in self.connections if c is not self and not c._busy() and not c.transport.is_closing()]
        victim = min(waiting, key=lambda c: c._opened) if waiting else self
        _report_dropped()
        victim._drop()

    def _arm_deadline(self):
        if self._deadline is None:
            self._deadline = self.loop.call_later(REQUEST_TIMEOUT, self._on_deadline)

    def _disarm_deadline(self):
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _on_deadline(self):
        self._deadline = None
        if not self._busy():
            _report_dropped()
            self._drop()

    def _drop(self):
        self._disarm_deadline()
        if not self.transport.is_closing():
            self.transport.close()

    def data_received(self, data):
        super().data_received(data)
        if self.transport.is_closing():
            return
        if self.conn.their_state is h11.DONE:
            # The whole request is in; answering it may take as long as it takes.
            self._disarm_deadline()
        else:
            # Part of a request (a first one, or the next on a kept connection).
            self._arm_deadline()

    def on_response_complete(self):
        super().on_response_complete()
        # Idle from here on: uvicorn's keep-alive timer closes the connection.
        self._disarm_deadline()

    def connection_lost(self, exc):
        self._disarm_deadline()
        super().connection_lost(exc)
