"""Turns one chart option tree into the HTML page that draws it.

The notebook display, the HTML file export and the PNG export all pass
through `renderer`, which starts the local server on its first use.
"""

import copy
import json
import os
import threading
import time

import numpy as np
import orjson

from .frontend.html_template import INNER_OPTION_MARK, ascii_only, escaped_html_parts, html_parts
from .frontend.js_function import get_end_functions, get_inner_js_functions, js_function_parts
from .frontend.script_text import TEMPLATE_MARKS, script_escaped
from .local_server.utils import get_server_token
from .page_data import pack_tree

#: The call line that restores the packed arrays of a page's option (see `page_data`); it
#: keeps the packed text for the pop-up, whose inner page then needs no copy of its own.
UNPACK_LINE = "option = lumeplot_unpack_option(option);"

connected = False
loaded = False
port = None

_start_lock = threading.Lock()
_FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frontend", "dist")


def connect_server(routers=[]):  # noqa: B006 - the list is only read
    """Start the local server once and return it.

    Parameters
    ----------
    routers : list of fastapi.APIRouter, default []
        Routers added to the server before it starts; a server that already
        runs keeps the routers it was built with.

    Returns
    -------
    LocalServer
        The one server object of the process.
    """
    global port
    from .local_server.base import LocalServer

    server = LocalServer()
    for router in routers:
        server.add_router(router)
    server.run()
    port = server.port
    return server


# path -> ((modification time, size), text) of the plug-in files a page carries.
_read_cache = {}


def _read(*parts):
    """The text of one of our plug-in files, read again only when the file changed: every page
    carries them, and reading four files costs a page more than looking at them."""
    path = os.path.join(_FRONTEND, *parts)
    stat = os.stat(path)
    key = (stat.st_mtime_ns, stat.st_size)
    cached = _read_cache.get(path)
    if cached is None or cached[0] != key:
        with open(path, encoding="utf-8") as handle:
            cached = _read_cache[path] = (key, handle.read())
    return cached[1]


def load_js(inner_html=False):
    """Return the plug-in scripts of the full page, or of the inner page.

    Parameters
    ----------
    inner_html : bool, default False
        Whether to load the inner page's plug-in file instead of the full page's.
    """
    plugin = "echarts_inner_plugin.js" if inner_html else "echarts_plugin.js"
    texts = {name: _read("js", name) for name in (plugin, "echarts_general_plugin.js", "utils.js")}
    return texts["utils.js"] + texts["echarts_general_plugin.js"] + texts[plugin]


def load_css(inner_html=False):
    """Return the inner page's style sheet when `inner_html` is true, else None."""
    if inner_html:
        return _read("css", "inner_html.css")
    return None


def _new_chart_id():
    return repr(time.time()) + str(np.random.random())[:6]


def _render_copy(data):
    """Copy the request down to every mapping that rendering writes into.

    Rendering writes only top-level option entries and the toolbox's "show",
    so copying those levels keeps the caller's tree unchanged without copying
    the (possibly very large) series data.
    """
    used = dict(data)
    used["options"] = dict(data["options"])
    toolbox = used["options"].get("toolbox")
    if isinstance(toolbox, dict):
        used["options"]["toolbox"] = copy.copy(toolbox)
    return used


# NumPy arrays and scalars are encoded natively, without lists of Python
# floats in between; NaN and infinities become null, which the chart library
# draws as missing values.
_ORJSON_OPTIONS = orjson.OPT_SERIALIZE_NUMPY | orjson.OPT_NON_STR_KEYS


def _plain(value):
    """Give the encoder a form it knows for what it cannot encode itself."""
    if isinstance(value, np.ndarray):  # object, text or non-contiguous arrays
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _encode(options):
    try:
        return orjson.dumps(options, default=_plain, option=_ORJSON_OPTIONS).decode("utf-8")
    except orjson.JSONEncodeError:
        # Integers beyond 64 bits and the like: the slower encoder takes them.
        return json.dumps(options, default=_plain)


def _replaced(text, old, new):
    # A replacement costs a slow count of the pattern even where there is none, as in an
    # option of numbers only (about a millisecond a megabyte); a search for it costs little.
    return text.replace(old, new) if old in text else text


def _page_json(options):
    # "<" never reaches the page raw, so no text in the data can close the script.
    return script_escaped(ascii_only(_encode(options)))


def _inner_text(page_json):
    # The inner page stands in a template literal: backquotes and "$" must not
    # end it or open a substitution, and doubled backslashes give the JSON
    # escapes back unchanged.
    return _replaced(script_escaped(page_json, TEMPLATE_MARKS), "\\", "\\\\")


def _carries_plugin(return_html, platform):
    return platform != "jupyter" or return_html or not loaded


def render_component(
    data, return_html=False, silent=False, save_fig_path=None, platform="jupyter", standalone=False, cdn=False
):
    """Build the page of `data["options"]`, show it and/or return it.

    Parameters
    ----------
    data : dict
        The render request {"options": option tree}; the tree is not changed.
    return_html : bool, default False
        Whether to return the page text.
    silent : bool, default False
        Whether to skip the notebook display.
    save_fig_path : str, optional
        Marks the page to upload its picture under this name once drawn.
    platform : str, default "jupyter"
        "jupyter" (outputs share one page) or any other value (each stands alone).
    standalone : bool, default False
        Whether the page stands alone, as pages saved to files do: it carries
        neither the local server's port nor this process's token, so neither
        it nor its pop-up calls any address.
    cdn : bool, default False
        Whether both pages load the chart libraries from the CDN (each script
        pinned by its integrity hash) instead of carrying them.

    Returns
    -------
    str or None
        The page text when `return_html` is true.
    """
    global loaded
    options = data["options"]
    height = options["figsize"]["height"]
    width = options["figsize"]["width"]
    overflow = options["style"]["overflow"]
    new_div_id = options["chart_id"]
    html_id = options["link_id"]
    used_data = _render_copy(data)
    used_options = used_data["options"]
    if new_div_id is None:
        new_div_id = _new_chart_id()
        used_options["chart_id"] = new_div_id
    if save_fig_path is not None:
        used_options["toolbox"]["show"] = False
        used_options["save_img"] = True
        used_options["figname"] = save_fig_path
    page_port = None if standalone else port
    if not standalone:
        used_options["token"] = get_server_token()
    # A shared notebook page keeps the plug-in functions of the first display;
    # the flag is set only once that display went out, so a failed render
    # never leaves later displays without them.
    marks_loaded = platform == "jupyter" and not return_html and not silent and not loaded
    js_plugin = load_js() if _carries_plugin(return_html, platform) else ""
    js_inner_plugin = load_js(inner_html=True)
    inner_css = load_css(inner_html=True)
    end_functions = get_end_functions(data=used_data)
    # The port goes in before the large arrays are packed; the call-line
    # builders write the same value again.
    if page_port is not None:
        used_options["port"] = str(page_port)
    page_options = pack_tree(used_options)
    # Before any call line reads the option, the page turns packed arrays back into plain ones.
    unpack = UNPACK_LINE if page_options is not used_options else ""
    js_inner_functions = get_inner_js_functions(data=used_data, plugin=js_inner_plugin + unpack, port=page_port)
    # Both pages show the same option: the full page's call lines only write
    # "port" again, with the same value, so the tree is encoded once. A packed
    # option is written once, and the pop-up hands it to the inner page.
    option_text = _page_json(page_options)
    # Both pages are built as lists of texts and joined once: the option
    # text can run to many megabytes, and every join would copy it again.
    inner_parts = escaped_html_parts(
        new_div_id=new_div_id,
        option=INNER_OPTION_MARK if unpack else _inner_text(option_text),
        js_functions=js_inner_functions,
        css=inner_css,
        port=page_port,
        platform=platform,
        cdn=cdn,
    )
    js_functions = js_function_parts(data=used_data, plugin=js_plugin + unpack, inner_parts=inner_parts, port=page_port)
    js_html = "".join(html_parts(
        new_div_id=new_div_id,
        html_id=html_id,
        height=height,
        width=width,
        overflow=overflow,
        end_functions=end_functions,
        option=option_text,
        js_functions=js_functions,
        platform=platform,
        js_load=return_html,
        cdn=cdn,
    ))
    if not silent:
        # The notebook display is the only caller of IPython: loading it costs a page build nothing.
        from IPython import display

        display.display(display.HTML(js_html))
    if marks_loaded:
        loaded = True
    if return_html:
        return js_html
    return None


def renderer(
    data, return_html=False, silent=False, save_fig_path=None, platform="jupyter", standalone=False, cdn=False
):
    """Render a chart, starting the local server first if this process has none yet.

    A standalone page needs no server and starts none. Parameters and result
    are those of `render_component`.
    """
    global connected
    if not standalone:
        with _start_lock:
            if not connected:
                connect_server()
                connected = True
    return render_component(
        data,
        return_html=return_html,
        silent=silent,
        save_fig_path=save_fig_path,
        platform=platform,
        standalone=standalone,
        cdn=cdn,
    )
