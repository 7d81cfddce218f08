"""The one guard in front of every route: the Host check, the CORS answers, and the token and body limit of a POST."""

import secrets

from ..utils import TOKEN_HEADER, get_server_token

#: Largest request body the server reads: room for the biggest image upload
#: (a base64 data URL of a large PNG), far beyond any callback payload.
MAX_BODY_BYTES = 64 * 1024 * 1024

_TOKEN_HEADER_KEY = TOKEN_HEADER.lower().encode("latin-1")

#: Methods and request headers a page of any origin may use.
CORS_METHODS = ("GET", "POST")
CORS_HEADERS = ("Accept", "Accept-Language", "Content-Language", "Content-Type", TOKEN_HEADER)

_CORS_HEADERS_LOWER = frozenset(name.lower() for name in CORS_HEADERS)
_ALLOW_ANY_ORIGIN = (b"access-control-allow-origin", b"*")
_PREFLIGHT_HEADERS = [
    _ALLOW_ANY_ORIGIN,
    (b"access-control-allow-methods", ", ".join(CORS_METHODS).encode("latin-1")),
    (b"access-control-allow-headers", ", ".join(CORS_HEADERS).encode("latin-1")),
    (b"access-control-max-age", b"600"),
]


def token_matches(token):
    """Tell whether `token` (text or bytes, or None) is this process's server token."""
    if token is None:
        return False
    if isinstance(token, str):
        token = token.encode("utf-8")
    # Compared as bytes: a header may carry any Latin-1 text, which the text
    # comparison refuses with an error instead of a mismatch.
    return secrets.compare_digest(token, get_server_token().encode("utf-8"))


async def _answer(send, status, body, content_type=b"application/json", headers=()):
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [(b"content-type", content_type), (b"content-length", str(len(body)).encode()), *headers],
        }
    )
    await send({"type": "http.response.body", "body": body})


def _detail(text):
    return ('{"detail":"' + text + '"}').encode("ascii")


def _preflight_failures(method, requested_headers, private_network):
    failures = []
    if method.decode("latin-1") not in CORS_METHODS:
        failures.append("method")
    if requested_headers is not None and any(
        name.strip() not in _CORS_HEADERS_LOWER for name in requested_headers.decode("latin-1").lower().split(",")
    ):
        failures.append("headers")
    if private_network is not None:
        # A public page asking for the loopback server: never granted.
        failures.append("private-network")
    return failures


def _with_cors_headers(send):
    async def send_with_cors(message):
        if message["type"] == "http.response.start":
            message["headers"] = [*message.get("headers", ()), _ALLOW_ANY_ORIGIN]
        await send(message)

    return send_with_cors


class RequestGuard:
    """ASGI middleware that every request of the local server passes, reading its headers once.

    In this order:

    - A request whose Host is not this server's own is answered 400. A page
      of any web site can make the browser send requests to a loopback port,
      and with a host name that the site's DNS points at 127.0.0.1 they even
      pass for same-origin requests (DNS rebinding). Their Host header still
      names the site: only "127.0.0.1:<port>" and "localhost:<port>" of the
      port the server listens on (`port`, or the port of the connection when
      None) are admitted.
    - A request with an Origin may come from a page of any origin (a
      notebook, a file opened for PNG export), but never with credentials:
      its answers carry "Access-Control-Allow-Origin: *", and a preflight is
      answered here, allowing `CORS_METHODS` and `CORS_HEADERS` (400 for
      others, and for a public page's request for private-network access).
    - A POST is admitted only with the token and a body of bounded size:
      403 from the headers alone, before a byte of the body is read, and 413
      once the body (declared or as it arrives) passes `max_body` bytes
      (`MAX_BODY_BYTES` as it stands at the request when not given). The
      token, not the origin, is what admits a request.
    """

    def __init__(self, app, port=None, max_body=None):
        self.app = app
        self.port = port
        self.max_body = max_body
        self._hosts = {}

    def _limit(self):
        return MAX_BODY_BYTES if self.max_body is None else self.max_body

    def _allowed_hosts(self, scope):
        port = self.port if self.port is not None else (scope.get("server") or (None, None))[1]
        hosts = self._hosts.get(port)
        if hosts is None:
            hosts = self._hosts[port] = frozenset({f"127.0.0.1:{port}".encode(), f"localhost:{port}".encode()})
        return hosts

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        hosts = []
        origin = token = declared = request_method = request_headers = private_network = None
        chunked = False
        for key, value in scope["headers"]:
            if key == b"host":
                hosts.append(value)
            elif key == b"origin":
                origin = value
            elif key == _TOKEN_HEADER_KEY:
                token = value
            elif key == b"content-length":
                declared = value
            elif key == b"transfer-encoding":
                chunked = True
            elif key == b"access-control-request-method":
                request_method = value
            elif key == b"access-control-request-headers":
                request_headers = value
            elif key == b"access-control-request-private-network":
                private_network = value
        if len(hosts) != 1 or hosts[0].lower() not in self._allowed_hosts(scope):
            await _answer(send, 400, _detail("invalid host header"))
            return
        method = scope["method"]
        if origin is not None:
            if method == "OPTIONS" and request_method is not None:
                await self._preflight(send, request_method, request_headers, private_network)
                return
            send = _with_cors_headers(send)
        if method != "POST":
            await self.app(scope, receive, send)
            return
        if not token_matches(token):
            await _answer(send, 403, _detail("missing or invalid token"))
            return
        if declared is not None and (not declared.isdigit() or int(declared) > self._limit()):
            await _answer(send, 413, _detail("request body too large"))
            return
        if chunked or declared is None:
            # A body without a declared length is counted as it arrives; one
            # with a length cannot pass it.
            messages = await self._read_body(receive)
            if messages is None:
                await _answer(send, 413, _detail("request body too large"))
                return
            receive = self._replay(messages, receive)
        await self.app(scope, receive, send)

    @staticmethod
    async def _preflight(send, method, requested_headers, private_network):
        failures = _preflight_failures(method, requested_headers, private_network)
        if failures:
            body = ("Disallowed CORS " + ", ".join(failures)).encode("ascii")
            await _answer(send, 400, body, b"text/plain; charset=utf-8", _PREFLIGHT_HEADERS)
        else:
            await _answer(send, 200, b"OK", b"text/plain; charset=utf-8", _PREFLIGHT_HEADERS)

    async def _read_body(self, receive):
        messages, size, limit = [], 0, self._limit()
        while True:
            message = await receive()
            messages.append(message)
            if message["type"] != "http.request":
                return messages
            size += len(message.get("body", b""))
            if size > limit:
                return None
            if not message.get("more_body", False):
                return messages

    @staticmethod
    def _replay(messages, receive):
        pending = list(messages)

        async def replay():
            if pending:
                return pending.pop(0)
            return await receive()

        return replay
