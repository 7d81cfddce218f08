"""Connection limits of the local server: deadlines, a head-size limit and a pool of bounded size.

Any page the browser shows, and any process of the machine, can open
connections to the server's loopback port. The server keeps answering whole
requests while such connections come by the thousand:

- Uvicorn times out only the wait between two requests of a connection. Here
  every connection must deliver its whole request (head and body) within
  `REQUEST_TIMEOUT` seconds of starting it, and a head larger than
  `MAX_HEAD_BYTES` is refused with 431, whether it trickles in or comes at once.
- A new connection has `HEAD_GRACE` seconds to send its whole head. One that
  has not, or whose first bytes are not a whole head, waits without a head: at
  most `MAX_HEADLESS` do so at once, and no more than `HEADLESS_RATE` new ones
  a second start to. The others are closed at once, the newest first, so a
  stream of connections that never finish cannot push out the ones that do.
  One that waits is closed once `HEAD_TIMEOUT` seconds have passed since it
  opened without its whole head: a churn of half-sent heads holds the places
  of those waiting for a short time only.
- The listening socket holds no more connections than the pool's capacity:
  `MAX_CONNECTIONS`, or fewer when the process's limit on open files leaves
  less room (half of what is free when the server starts, the rest stays the
  process's own). While the pool is full, new connections wait in the
  system's queue until a connection without a head, or else the longest open
  one between two requests, makes room; when every connection has a request
  being answered, the newest arrival is turned away.
- An answer is written to a connection through a buffer of `SEND_BUFFER_BYTES`;
  a connection that takes none of it for `SEND_STALL_TIMEOUT` seconds (a client
  that never reads) is closed without flushing it. While the pool is full,
  such stalled connections make room before any other that sent a whole head,
  so the notebook's own kept connection is not shed for them.

Each of these conditions is logged once per process, never per connection.
"""

import asyncio
import errno
import logging
import os
import re
import socket
import struct
import time

import h11
import uvicorn

from .uvicorn_parts import STATUS_PHRASES, H11Protocol, answering, event_loop, parser, set_parser

#: Seconds a connection has to send one whole request, from its first byte (or
#: from its opening) on; the clock is not reset by bytes that trickle in.
REQUEST_TIMEOUT = 10.0

#: Seconds a new connection has to send its whole head before it counts as
#: waiting without one.
HEAD_GRACE = 0.25

#: Seconds from its opening within which a connection must have sent its whole
#: head (a browser on the same machine sends it at once).
HEAD_TIMEOUT = 1.0

#: Connections that may wait without a whole head at once.
MAX_HEADLESS = 32

#: New connections a second that may start to wait without a head (up to
#: `MAX_HEADLESS` of them at once after a quiet spell).
HEADLESS_RATE = 16.0

#: Seconds an idle connection stays open after an answer.
KEEP_ALIVE_TIMEOUT = 5

#: Connections the server keeps open at once (fewer when file descriptors are scarce).
MAX_CONNECTIONS = 100

#: Largest request head (request line and headers) in bytes.
MAX_HEAD_BYTES = 16 * 1024

#: Bytes of an answer held for a connection beyond what its socket takes; the
#: answer waits while more are held.
SEND_BUFFER_BYTES = 256 * 1024

#: Send buffer of each connection's socket. Left to itself the system lets it
#: grow to megabytes on loopback, which hides a client that never reads
#: behind an answer seemingly sent.
SOCKET_SEND_BYTES = 128 * 1024

#: Seconds a connection with bytes of an answer held for it may take none of
#: them before it is closed.
SEND_STALL_TIMEOUT = 5.0

logger = logging.getLogger("lumeplot.server")

_HEAD_END = re.compile(b"\n\r?\n")

# Bytes of a new connection looked at before it is accepted into the pool.
_PEEK_BYTES = 4096

# Connections that the listening socket may close at once in one turn of the loop.
_REFUSALS_PER_TURN = 512

_ACCEPT_OUT_OF_RESOURCE = "socket.accept() out of system resource"

_reported = set()


def _report_once(condition, message, *args):
    # A flood of connections must not become a flood of log lines.
    if condition not in _reported:
        _reported.add(condition)
        logger.warning(message + " (reported once)", *args)


def _report_shed():
    _report_once(
        "shed",
        "the local chart server closes connections that send no whole request within %g s, "
        "and those without a request head beyond the %d it lets wait",
        REQUEST_TIMEOUT,
        MAX_HEADLESS,
    )


def _open_files():
    for folder in ("/proc/self/fd", "/dev/fd"):
        try:
            return len(os.listdir(folder))
        except OSError:
            continue
    return 0


def connection_capacity():
    """The number of connections the server may hold: `MAX_CONNECTIONS`, or half the free file descriptors.

    The free descriptors are those the soft limit on open files leaves beside
    the ones the process holds now; the other half stays the process's own.
    """
    try:
        import resource
    except ImportError:  # no such limit on this platform
        return MAX_CONNECTIONS
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return MAX_CONNECTIONS
    return max(1, min(MAX_CONNECTIONS, (soft - _open_files()) // 2))


class ConnectionPool:
    """The connections of one server: who is open, who waits without a head, who may be shed.

    Parameters
    ----------
    capacity : int, optional
        Connections held at once; `connection_capacity()` when not given.
    """

    def __init__(self, capacity=None):
        self.capacity = connection_capacity() if capacity is None else capacity
        # Insertion-ordered: the oldest connection first.
        self.open = {}
        self.headless = {}
        # Accepted sockets whose protocol has not started yet, by descriptor.
        self.pending = set()
        # Descriptors of those among them admitted with a part of a head: each holds a place
        # among the connections waiting without a head, taken when it was accepted.
        self._admitted = set()
        self._tokens = float(MAX_HEADLESS)
        self._refilled = time.monotonic()

    def protocol(self, **kwargs):
        """Make the HTTP protocol of a new connection (the factory handed to uvicorn)."""
        return GuardedH11Protocol(pool=self, **kwargs)

    def full(self):
        """Whether the connections held, and those accepted but not yet started, fill the capacity."""
        return len(self.open) + len(self.pending) >= self.capacity

    def accepted(self, sock):
        self.pending.add(sock.fileno())

    def made(self, connection):
        descriptor = connection.transport.get_extra_info("socket").fileno()
        self.pending.discard(descriptor)
        if descriptor in self._admitted:
            self._admitted.discard(descriptor)
            self.headless[connection] = None
        self.open[connection] = None
        if len(self.open) > self.capacity:
            # Reached only by loops that accept without asking the listening socket.
            (self.victim() or connection).drop()

    def lost(self, connection):
        self.open.pop(connection, None)
        self.headless.pop(connection, None)

    def _headless_room(self):
        now = time.monotonic()
        self._tokens = min(float(MAX_HEADLESS), self._tokens + (now - self._refilled) * HEADLESS_RATE)
        self._refilled = now
        return self._tokens >= 1 and len(self.headless) + len(self._admitted) < MAX_HEADLESS

    def may_wait_headless(self, connection):
        """Let `connection` wait without a whole head, or tell that it must be closed."""
        if connection in self.headless:
            return True
        if not self._headless_room():
            _report_shed()
            return False
        self._tokens -= 1
        self.headless[connection] = None
        return True

    def refuses(self, sock):
        """Whether a connection just accepted is to be closed at once, before a protocol is made for it.

        Its first bytes are looked at without reading them: one that has
        closed already, or sent a part of a head while no more connections
        may wait without one, is closed here, which costs the loop far less
        than a connection made and shed.
        """
        self._admitted.discard(sock.fileno())  # a descriptor in use again
        try:
            data = sock.recv(_PEEK_BYTES, socket.MSG_PEEK)
        except BlockingIOError:
            return False  # nothing yet: it has its grace
        except OSError:
            return True
        if not data:
            return True
        if len(data) == _PEEK_BYTES or _HEAD_END.search(data):
            return False
        if self._headless_room():
            # Its place is taken now: a burst accepted within one turn of the loop, before any
            # of its connections is made, must not pass the bound.
            self._tokens -= 1
            self._admitted.add(sock.fileno())
            return False
        _report_shed()
        return True

    def headed(self, connection):
        self.headless.pop(connection, None)

    def settling(self):
        """Whether a new connection is still to show what it is (read within a turn of the loop, or its grace)."""
        return bool(self.pending) or any(connection.unread() for connection in self.open)

    def victim(self):
        """The connection to close for room, or None.

        The newest of those waiting without a head goes first, then the one
        that has taken no bytes of its answer for the longest. One that has
        been answered and has no request being answered now (most often the
        notebook's own kept connection) goes, the longest idle first, only
        while no new connection is settling.
        """
        for connection in reversed(self.headless):
            if not connection.transport.is_closing():
                return connection
        stalled = [connection for connection in self.open if connection.stalled()]
        if stalled:
            return min(stalled, key=lambda connection: connection.stalled_since)
        if self.settling():
            return None
        idle = [connection for connection in self.open if connection.between_requests()]
        return min(idle, key=lambda connection: connection.active) if idle else None


class Listener(socket.socket):
    """A listening socket that accepts only as many connections as its pool has room for.

    The event loop calls `accept` whenever connections wait. While the pool is
    full it answers that none waits, so they stay in the system's queue and
    take no file descriptor; connections that `ConnectionPool.refuses` are
    closed here at once, up to `_REFUSALS_PER_TURN` in one turn of the loop.
    Without a pool (`pool` None) it accepts as a plain socket does.
    """

    pool = None
    _backing_off = False

    def accept(self):
        pool = self.pool
        if pool is None:
            return super().accept()
        if self._backing_off:
            # The loop goes on calling within the turn it was told to pause accepting.
            self._backing_off = False
            raise BlockingIOError(errno.EAGAIN, "the process has no file descriptor left")
        if pool.full():
            _report_once(
                "full",
                "the local chart server holds at most %d connections at once, leaving the other file "
                "descriptors to the process; new connections wait",
                pool.capacity,
            )
            victim = pool.victim()
            if victim is not None:
                _report_shed()
                victim.drop()
            elif not pool.settling():
                # Every connection has a request being answered: turn the newest arrival away.
                self._accept_one()[0].close()
            raise BlockingIOError(errno.EAGAIN, "the connection pool is full")
        for _ in range(_REFUSALS_PER_TURN):
            conn, address = self._accept_one()
            conn.setblocking(False)
            if not pool.refuses(conn):
                pool.accepted(conn)
                return conn, address
            conn.close()
        # Leave the loop its turn for the connections it holds.
        raise BlockingIOError(errno.EAGAIN, "more connections wait")

    def _accept_one(self):
        try:
            return super().accept()
        except OSError as error:
            if error.errno in (errno.EMFILE, errno.ENFILE):
                _report_once(
                    "descriptors",
                    "the process has no file descriptor left for new connections to the local chart server; "
                    "they wait",
                )
                self._backing_off = True
            raise


def _quiet_accept_errors(loop, context):
    # The loop pauses accepting for a second when descriptors run out and says
    # so each time; the listener has said it once already.
    if context.get("message") != _ACCEPT_OUT_OF_RESOURCE:
        loop.default_exception_handler(context)


class GuardedServer(uvicorn.Server):
    """Uvicorn's server, serving its listening sockets through one `ConnectionPool`.

    The config's protocol should be the pool's `protocol` factory, so that the
    listening sockets and the connections count against the same pool.
    """

    def __init__(self, config, pool):
        super().__init__(config)
        self.pool = pool

    async def startup(self, sockets=None):
        asyncio.get_running_loop().set_exception_handler(_quiet_accept_errors)
        for sock in sockets or ():
            if isinstance(sock, Listener):
                sock.pool = self.pool
        await super().startup(sockets=sockets)


class HeadLimitedConnection(h11.Connection):
    """An h11 server connection that refuses a request head over `max_head` bytes, however it arrives.

    h11 bounds only a head still incomplete; a larger one that arrives whole
    is parsed. After the refusal (a protocol error with the status hint 431)
    `head_too_large` is true.
    """

    def __init__(self, max_head):
        super().__init__(h11.SERVER, max_incomplete_event_size=max_head)
        self.max_head = max_head
        self.head_too_large = False

    def next_event(self):
        if self.their_state is h11.IDLE:
            data = self.trailing_data[0]
            end = _HEAD_END.search(data, 0, self.max_head + 2)
            if (end.end() if end else len(data)) > self.max_head:
                self.head_too_large = True
                raise h11.RemoteProtocolError("request head too large", error_status_hint=431)
        return super().next_event()


class GuardedH11Protocol(H11Protocol):
    """Uvicorn's HTTP/1.1 protocol with request deadlines, a head-size limit and a place in a `ConnectionPool`."""

    def __init__(self, *args, pool, **kwargs):
        super().__init__(*args, **kwargs)
        set_parser(self, HeadLimitedConnection(MAX_HEAD_BYTES))
        self.pool = pool
        self._has_head = False
        self._timer = None
        # Whether `_timer` is the deadline of the head rather than of the whole request.
        self._head_deadline = False
        #: When the connection last sent bytes (monotonic seconds).
        self.active = time.monotonic()
        #: Since when bytes of an answer wait for the connection to take them, or None.
        self.stalled_since = None
        self._paused = False
        self._resumes = 0
        self._send_timer = None
        self._send_mark = None

    def connection_made(self, transport):
        super().connection_made(transport)
        transport.set_write_buffer_limits(high=SEND_BUFFER_BYTES)
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_SEND_BYTES)
        self._timer = event_loop(self).call_later(HEAD_GRACE, self._on_grace)
        self.pool.made(self)

    def _busy(self):
        """Whether a request of this connection is being answered."""
        return answering(self) and parser(self).their_state is h11.DONE

    def _held(self):
        return self.transport.get_write_buffer_size()

    def stalled(self):
        """Whether bytes of an answer wait for the connection to take them."""
        return self.stalled_since is not None and (self._paused or self._held() > 0)

    def pause_writing(self):
        super().pause_writing()
        self._paused = True
        self._watch_send()

    def resume_writing(self):
        super().resume_writing()
        self._paused = False
        self._resumes += 1

    def _watch_send(self):
        if self._send_timer is None:
            if self.stalled_since is None:
                self.stalled_since = time.monotonic()
            self._send_mark = (self._resumes, self._held())
            self._send_timer = event_loop(self).call_later(SEND_STALL_TIMEOUT, self._on_send_check)

    def _on_send_check(self):
        self._send_timer = None
        held = self._held()
        if not self._paused and held == 0:
            self.stalled_since = None
        elif self._resumes == self._send_mark[0] and held >= self._send_mark[1]:
            _report_once(
                "stalled",
                "the local chart server closes connections that take no bytes of an answer for %g s",
                SEND_STALL_TIMEOUT,
            )
            self._abort()
        else:
            # It takes its answer, slowly: watched afresh from here.
            self.stalled_since = time.monotonic()
            self._watch_send()

    def unread(self):
        """Whether the connection is new: no whole head yet, and not counted as waiting without one."""
        return not self._has_head and self not in self.pool.headless and not self.transport.is_closing()

    def between_requests(self):
        """Whether the connection has sent a whole head before and has no request being answered now."""
        return self._has_head and not self._busy() and not self.transport.is_closing() and not self.stalled()

    def _arm_deadline(self, delay):
        if self._timer is None:
            self._timer = event_loop(self).call_later(delay, self._on_deadline)
            self._head_deadline = False

    def _disarm(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _on_grace(self):
        self._timer = None
        if not self._has_head and not self.pool.may_wait_headless(self):
            self.drop()
        elif not self._has_head:
            self._disarm()
            self._arm_deadline(max(0.0, HEAD_TIMEOUT - HEAD_GRACE))
            self._head_deadline = True
        elif parser(self).their_state is not h11.DONE:
            # Still no head, or a body on its way: the rest of the request's time.
            self._arm_deadline(REQUEST_TIMEOUT - HEAD_GRACE)

    def _on_deadline(self):
        self._timer = None
        if not self._busy():
            _report_shed()
            self.drop()

    def drop(self):
        """Close the connection without an answer, and without flushing what is held for it."""
        self._disarm()
        if self._held() > 0:
            self._abort()
        elif not self.transport.is_closing():
            self.transport.close()

    def _abort(self):
        # Reset rather than closed: closed, the system would go on trying to
        # deliver what its buffer holds to a client that takes none of it.
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.transport.abort()

    def data_received(self, data):
        self.active = time.monotonic()
        super().data_received(data)
        if self.transport.is_closing():
            return
        if not self._has_head:
            if parser(self).their_state is h11.IDLE:
                # Its first bytes are no whole head.
                if not self.pool.may_wait_headless(self):
                    self.drop()
                    return
            else:
                self._has_head = True
                self.pool.headed(self)
                if self._head_deadline:
                    # Its head is in: the rest of the request's time for its body.
                    self._disarm()
                    self._arm_deadline(REQUEST_TIMEOUT - HEAD_TIMEOUT)
        if parser(self).their_state is h11.DONE:
            # The whole request is in; answering it may take as long as it takes.
            self._disarm()
        else:
            # Part of a request (a first one, or the next on a kept connection).
            self._arm_deadline(REQUEST_TIMEOUT)

    def send_400_response(self, msg):
        conn = parser(self)
        if not conn.head_too_large:
            super().send_400_response(msg)
            return
        body = b"Request header fields too large"
        headers = [
            (b"content-type", b"text/plain; charset=utf-8"),
            (b"content-length", str(len(body)).encode()),
            (b"connection", b"close"),
        ]
        for event in (
            h11.Response(status_code=431, headers=headers, reason=STATUS_PHRASES[431]),
            h11.Data(data=body),
            h11.EndOfMessage(),
        ):
            self.transport.write(conn.send(event))
        self.transport.close()

    def on_response_complete(self):
        super().on_response_complete()
        # Idle from here on: uvicorn's keep-alive timer closes the connection,
        # once the socket has taken what is held of the answer.
        self._disarm()
        if self._held() > 0:
            self._watch_send()

    def connection_lost(self, exc):
        self._disarm()
        if self._send_timer is not None:
            self._send_timer.cancel()
            self._send_timer = None
        self.pool.lost(self)
        super().connection_lost(exc)
