"""The token check shared by every POST route."""

import secrets

from fastapi import Header, HTTPException

from ..utils import TOKEN_HEADER, get_server_token


async def require_token(token: str | None = Header(default=None, alias=TOKEN_HEADER)):
    """Refuse a request whose token header is missing or wrong (status 403)."""
    if token is None or not secrets.compare_digest(token, get_server_token()):
        raise HTTPException(status_code=403, detail="missing or invalid token")
