"""Script routes and the liveness route of the local server."""

import os

from fastapi import APIRouter, Body
from fastapi.responses import FileResponse

general = APIRouter()

#: File name of the local dat.gui build, shared with the page templates.
DAT_GUI_FILE = "dat.gui.min.js"


def _script_path(file_name):
    render_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(render_dir, "frontend", "dist", "js", file_name)


@general.get("/resources/echarts_js")
async def get_echarts_js():
    """Serve the local ECharts build."""
    return FileResponse(_script_path("echarts.min.js"))


@general.get("/resources/echarts_gl_js")
async def get_echarts_gl_js():
    """Serve the local echarts-gl build."""
    return FileResponse(_script_path("echarts-gl.min.js"))


@general.get("/resources/dat_js")
async def get_dat_js():
    """Serve the local dat.gui build."""
    return FileResponse(_script_path(DAT_GUI_FILE))


@general.get("/resources/echarts_wc_js")
async def get_echarts_wc_js():
    """Serve the local echarts-wordcloud build."""
    return FileResponse(_script_path("echarts-wordcloud.min.js"))


@general.post("/function/test")
async def test(data=Body(...)):
    """Answer a fixed object whatever the body holds."""
    return {"test": "success"}
