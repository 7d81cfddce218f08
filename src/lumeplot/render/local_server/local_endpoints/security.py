"""The token check shared by every POST route."""

import secrets

from fastapi import Header, HTTPException

from ..utils import TOKEN_HEADER, get_server_token


async def require_token(token: str | None = Header(default=None, alias=TOKEN_HEADER)):
    """Refuse a request whose token header is missing or wrong (status 403)."""
    # Compared as bytes: a header may carry any Latin-1 text, which the text
    # comparison refuses with an error instead of a mismatch.
    if token is None or not secrets.compare_digest(token.encode("utf-8"), get_server_token().encode("utf-8")):
        raise HTTPException(status_code=403, detail="missing or invalid token")
