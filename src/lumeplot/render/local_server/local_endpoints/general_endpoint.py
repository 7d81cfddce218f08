"""Script routes and the liveness route of the local server."""

import hashlib
import os
import threading
from email.utils import formatdate

from fastapi import APIRouter, Body
from fastapi.responses import Response

general = APIRouter()

#: File name of the local dat.gui build, shared with the page templates.
DAT_GUI_FILE = "dat.gui.min.js"

_scripts = {}
_scripts_lock = threading.Lock()

# Bytes of a script written at a time: each piece waits until the connection has taken
# the ones before, so a client that reads nothing costs a few pieces, not the whole file.
_PIECE = 64 * 1024


class _PiecewiseResponse(Response):
    async def __call__(self, scope, receive, send):
        await send({"type": "http.response.start", "status": self.status_code, "headers": self.raw_headers})
        body = self.body
        for start in range(0, max(len(body), 1), _PIECE):
            end = start + _PIECE
            await send({"type": "http.response.body", "body": body[start:end], "more_body": end < len(body)})


def _script_path(file_name):
    render_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(render_dir, "frontend", "dist", "js", file_name)


def _script(file_name):
    """Answer a script of the package from memory, read again only when the file changes.

    Read from disk for each request, an answer costs the loop a thread hop per
    64 KB block, and goes on reading after its client has gone; held in
    memory, it is one write that the connection's send limits bound.
    """
    path = _script_path(file_name)
    stat = os.stat(path)
    key = (stat.st_mtime_ns, stat.st_size)
    with _scripts_lock:
        known = _scripts.get(path)
        if known is None or known[0] != key:
            with open(path, "rb") as handle:
                body = handle.read()
            headers = {
                "last-modified": formatdate(stat.st_mtime, usegmt=True),
                "etag": '"' + hashlib.md5(body, usedforsecurity=False).hexdigest() + '"',
            }
            known = _scripts[path] = (key, body, headers)
    _, body, headers = known
    return _PiecewiseResponse(body, media_type="text/javascript; charset=utf-8", headers=headers)


@general.get("/resources/echarts_js")
async def get_echarts_js():
    """Serve the local ECharts build."""
    return _script("echarts.min.js")


@general.get("/resources/echarts_gl_js")
async def get_echarts_gl_js():
    """Serve the local echarts-gl build."""
    return _script("echarts-gl.min.js")


@general.get("/resources/dat_js")
async def get_dat_js():
    """Serve the local dat.gui build."""
    return _script(DAT_GUI_FILE)


@general.get("/resources/echarts_wc_js")
async def get_echarts_wc_js():
    """Serve the local echarts-wordcloud build."""
    return _script("echarts-wordcloud.min.js")


@general.post("/function/test")
async def test(data=Body(...)):
    """Answer a fixed object whatever the body holds."""
    return {"test": "success"}
