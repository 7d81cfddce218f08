"""The one local HTTP server of a process (FastAPI served by Uvicorn on a daemon thread)."""

import errno
import os
import socket
import threading
import time

import uvicorn
from fastapi import FastAPI

from . import connections
from .local_endpoints import general, js2py
from .local_endpoints.security import RequestGuard

localhost = "127.0.0.1"

#: Highest port the search may answer; 9500 is never probed.
PORT_LIMIT = 9500

#: Seconds that `run` waits for the serving thread to come up.
START_TIMEOUT = 15.0

NO_PORT_MESSAGE = "Not able to run local server this time. Please try again later."


def is_port_in_use(port: int) -> bool:
    """Tell whether something accepts a TCP connection on 127.0.0.1 at `port`."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        return probe.connect_ex((localhost, port)) == 0


def find_available_port(port: int) -> int:
    """Return the first port from `port` upward that nothing listens on.

    Raises
    ------
    Exception
        "Not able to run local server this time. Please try again later." when
        the search would pass 9499.
    """
    while is_port_in_use(port):
        port += 1
        if port >= PORT_LIMIT:
            raise Exception(NO_PORT_MESSAGE)
    return port


def _bind(port):
    # The protocol must be named: asyncio turns Nagle's algorithm off only on
    # sockets whose protocol is TCP, and with it on every answer waits for a
    # delayed acknowledgement (about 40 ms on loopback).
    sock = connections.Listener(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    if os.name != "nt":
        # Lets a restarted process reuse a port whose old connections linger
        # in TIME_WAIT; a live listener still refuses the bind. (On Windows the
        # option would let two listeners share the port.)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hasattr(socket, "TCP_DEFER_ACCEPT"):
        # A connection is handed over once its first bytes are in: accepted before them, one
        # cannot be told from a connection that will never send a whole head, and takes a
        # place in the pool for its grace.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 1)
    try:
        sock.bind((localhost, port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


async def index():
    """Answer the liveness object of the root path."""
    return {"id": "test"}


class LocalServer:
    """The process's one local server; every construction yields the same object.

    State lives on the class: `started`, `resources` (the server's own
    registry of `LocalResourceContainer` objects), `router_list` and `port`:
    the port the search starts from until the server listens, then the port
    it listens on. Only the serving thread `t` belongs to the object.
    """

    started = False
    resources = {}
    router_list = [general, js2py]
    # Searched from when the server starts, not when the module is imported: processes that
    # imported it together and draw later would all have found the same port.
    port = 5001
    instance = None
    _lock = threading.Lock()

    def __new__(cls):
        with cls._lock:
            if cls.instance is None:
                obj = super().__new__(cls)
                obj.t = None
                obj._server = None
                cls.instance = obj
            return cls.instance

    def __init__(self):
        pass

    def add_resource(self, resource):
        """Store a `LocalResourceContainer` in the server's registry under its id."""
        LocalServer.resources[resource.id] = resource

    def get_resource(self, id):
        """Return the container stored under `id`, or None."""
        return LocalServer.resources.get(id)

    def add_router(self, router):
        """Append a FastAPI router to those the application will include."""
        LocalServer.router_list.append(router)

    def build_app(self):
        """Build the web application from the routers as they stand now."""
        app = FastAPI(debug=False, docs_url=None, redoc_url=None, openapi_url=None)
        # Checks the Host, answers CORS and admits a POST only with the token,
        # before any route runs.
        app.add_middleware(RequestGuard)
        # The routers' routes go into the application's own table, in list
        # order: matched there, a request costs less than through the table
        # of each included router in turn.
        for router in list(LocalServer.router_list):
            app.router.routes.extend(router.routes)
        app.add_api_route("/", index, methods=["GET"])
        return app

    def _make_server(self, port):
        pool = connections.ConnectionPool()
        config = uvicorn.Config(
            self.build_app(),
            host=localhost,
            port=port,
            log_level="error",
            # The pool's listening socket and connections are the selector loop's own.
            loop="asyncio",
            http=pool.protocol,
            timeout_keep_alive=connections.KEEP_ALIVE_TIMEOUT,
            # A backstop: the pool keeps the connections below this number. The
            # answer of a connection closed for room may still be winding up
            # while the connection that took its place is answered, so the tasks
            # get room for both.
            limit_concurrency=2 * pool.capacity + 1,
            h11_max_incomplete_event_size=connections.MAX_HEAD_BYTES,
        )
        return connections.GuardedServer(config, pool)

    def serve_api(self, port: int):
        """Build the application and serve it on `port`; blocks while serving."""
        server = self._make_server(port)
        server.run(sockets=[_bind(port)])

    def start_api_server(self):
        """Serve on the class's port (the body of a plain serving thread)."""
        self.serve_api(type(self).port)

    def run(self):
        """Start serving on a daemon thread, once per process.

        The port is searched from `port` up and bound here, in the caller's
        thread; a port another process takes between the search and the bind
        sends the search on past it, within the same call.

        Raises
        ------
        Exception
            "Not able to run local server this time. Please try again later."
            when no port below 9500 is free.
        OSError
            When 127.0.0.1 cannot be listened on for another reason than a
            port in use.
        RuntimeError
            When the server did not come up in time.
        """
        cls = type(self)
        with cls._lock:
            if cls.started:
                return
            sock, port = self._listen(cls.port)
            cls.port = port
            server = self._make_server(cls.port)
            self._server = server
            self.t = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
            self.t.start()
            self._wait_started(server, sock)
            cls.started = True

    @staticmethod
    def _listen(port):
        """(listening socket, its port): the first port from `port` up that binds."""
        while True:
            port = find_available_port(port)
            try:
                return _bind(port), port
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise OSError(
                        error.errno, f"the local chart server cannot listen on {localhost}; {error.strerror}"
                    ) from error
                # Taken since the search, by a process that searched at the same time.
                if port + 1 >= PORT_LIMIT:
                    raise Exception(NO_PORT_MESSAGE) from error
                port += 1

    def _wait_started(self, server, sock):
        cls = type(self)
        deadline = time.monotonic() + START_TIMEOUT
        while not server.started:
            if not self.t.is_alive() or time.monotonic() > deadline:
                sock.close()
                raise RuntimeError(f"the local chart server did not start on {localhost}:{cls.port}")
            time.sleep(0.01)
