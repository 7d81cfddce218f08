"""The Host check of every request, and the token check and body-size limit of every POST route."""

import secrets

from fastapi import Header, HTTPException

from ..utils import TOKEN_HEADER, get_server_token

#: Largest request body the server reads: room for the biggest image upload
#: (a base64 data URL of a large PNG), far beyond any callback payload.
MAX_BODY_BYTES = 64 * 1024 * 1024

_TOKEN_HEADER_KEY = TOKEN_HEADER.lower().encode("latin-1")


def token_matches(token):
    """Tell whether `token` (text or bytes, or None) is this process's server token."""
    if token is None:
        return False
    if isinstance(token, str):
        token = token.encode("utf-8")
    # Compared as bytes: a header may carry any Latin-1 text, which the text
    # comparison refuses with an error instead of a mismatch.
    return secrets.compare_digest(token, get_server_token().encode("utf-8"))


async def require_token(token: str | None = Header(default=None, alias=TOKEN_HEADER)):
    """Refuse a request whose token header is missing or wrong (status 403)."""
    if not token_matches(token):
        raise HTTPException(status_code=403, detail="missing or invalid token")


async def _answer(send, status, detail):
    body = ('{"detail":"' + detail + '"}').encode("ascii")
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())],
        }
    )
    await send({"type": "http.response.body", "body": body})


class PostGuard:
    """ASGI middleware that admits a POST only with the token and a body of bounded size.

    The routes' own token check runs after the framework has read and parsed
    the body; this one answers 403 from the headers alone, before a byte of
    the body is read, and 413 once the body (declared or as it arrives)
    passes `max_body` bytes (`MAX_BODY_BYTES` as it stands at the request
    when not given).
    """

    def __init__(self, app, max_body=None):
        self.app = app
        self.max_body = max_body

    def _limit(self):
        return MAX_BODY_BYTES if self.max_body is None else self.max_body

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or scope["method"] != "POST":
            await self.app(scope, receive, send)
            return
        headers = dict(scope["headers"])
        if not token_matches(headers.get(_TOKEN_HEADER_KEY)):
            await _answer(send, 403, "missing or invalid token")
            return
        declared = headers.get(b"content-length")
        if declared is not None and (not declared.isdigit() or int(declared) > self._limit()):
            await _answer(send, 413, "request body too large")
            return
        messages = await self._read_body(receive)
        if messages is None:
            await _answer(send, 413, "request body too large")
            return
        await self.app(scope, self._replay(messages, receive), send)

    async def _read_body(self, receive):
        # A body without a declared length (chunked) is counted as it arrives.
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


class HostGuard:
    """ASGI middleware that answers 400 to a request whose Host is not this server's own.

    A page of any web site can make the browser send requests to a loopback
    port, and with a host name that the site's DNS points at 127.0.0.1 they
    even pass for same-origin requests (DNS rebinding). Their Host header
    still names the site: only "127.0.0.1:<port>" and "localhost:<port>" of
    the port the server listens on (`port`, or the port of the connection
    when None) are admitted.
    """

    def __init__(self, app, port=None):
        self.app = app
        self.port = port

    def _allowed(self, scope):
        port = self.port if self.port is not None else (scope.get("server") or (None, None))[1]
        return {f"127.0.0.1:{port}".encode(), f"localhost:{port}".encode()}

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        hosts = [value for key, value in scope["headers"] if key == b"host"]
        if len(hosts) != 1 or hosts[0].lower() not in self._allowed(scope):
            await _answer(send, 400, "invalid host header")
            return
        await self.app(scope, receive, send)
