"""Chart pages: the full page of a chart and the inner page its pop-up shows.

A page carries the chart libraries in its own text unless its builder asks
for the CDN (``cdn=True``); the renderer decides that from its settings when
a page is built. Nothing here reaches the network.
"""

import html
import inspect
import os
import re

from .js_function import js_string

#: Host of the CDN that serves the npm packages' own files, byte for byte, so
#: that the integrity hashes of the local copies hold for it too.
LIBRARY_CDN = "cdn.jsdelivr.net"
#: Host of the CDN that serves echarts-wordcloud (the same npm mirror).
PACKAGE_CDN = LIBRARY_CDN

#: File name of the local dat.gui build (also served by the route "/resources/dat_js").
DAT_GUI_FILE = "dat.gui.min.js"

# (CDN host, CDN path, local file, local server route), in loading order. The
# CDN paths name the very package versions that the set-up installs locally.
LIBRARIES = (
    (LIBRARY_CDN, "/npm/echarts@5.5.0/dist/echarts.min.js", "echarts.min.js", "/resources/echarts_js"),
    (LIBRARY_CDN, "/npm/echarts-gl@2.0.8/dist/echarts-gl.min.js", "echarts-gl.min.js", "/resources/echarts_gl_js"),
    (LIBRARY_CDN, "/npm/dat.gui@0.6.5/build/dat.gui.min.js", DAT_GUI_FILE, "/resources/dat_js"),
    (
        PACKAGE_CDN,
        "/npm/echarts-wordcloud@2.1.0/dist/echarts-wordcloud.min.js",
        "echarts-wordcloud.min.js",
        "/resources/echarts_wc_js",
    ),
)

#: SHA-384 (subresource integrity) of each library file as its npm package ships it; a
#: browser runs a CDN script only when its bytes match.
LIBRARY_INTEGRITY = {
    "echarts.min.js": "sha384-o5uz97et3bErHvpKfD4Jz4n0JfhJDWABFuF4NP+iEEDxE1VwMWJ19QGR0lqFZnr6",
    "echarts-gl.min.js": "sha384-+oyoLxIbTXr6D1knGx5nrCVGFD2VcfNwha4XFzapxPPebT7P8lTsR5N+VodN+e5f",
    DAT_GUI_FILE: "sha384-ovTg6Lxns6ifUtNrBqrtC9Gfeo7Ofx3lIEKHUTjpqurF9mDd3Er6WKCPGqLoj/JD",
    "echarts-wordcloud.min.js": "sha384-U1KEY0DDCF4Dq6Yx1J+EZ5Hnj8X5bMn52OAcJB8C4OiAWeU4iJhJ/Tv5KhTqu8zZ",
}

#: Attribute that marks the inline library elements of a full page; the pop-up
#: copies the libraries from them into its inner page.
LIBRARY_ATTRIBUTE = "data-lumeplot-library"

#: Where an inner page without CDN scripts takes the full page's library copies
#: (put in by the pop-up when it opens, see echarts_plugin.js).
INNER_LIBRARY_MARK = "<!--lumeplot:libraries-->"

#: Where an inner page takes the full page's packed option text, put in by the pop-up
#: when it opens (a page whose large arrays are packed carries its option once).
INNER_OPTION_MARK = "/*lumeplot:option*/null"

_JS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dist", "js")


def _read_library(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read().replace("\r", "").replace("\n", "")


def get_trusted_html_for_vulcanized_js():
    """Return the paths and the texts (line breaks removed) of the four local libraries."""
    paths = [os.path.join(_JS_DIR, library[2]) for library in LIBRARIES]
    return paths, [_read_library(path) for path in paths]


_inline_cache = {}


_NON_ASCII = re.compile(r"[^\x00-\x7f]")


def _escape_char(match):
    code = ord(match.group())
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    code -= 0x10000
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"


def ascii_only(text):
    """Write the non-ASCII characters of script or JSON text as \\u escapes.

    In strings, regular expressions and property names the escapes mean the
    same characters. A page that is all ASCII is held and encoded byte for
    byte; one wide character anywhere would make Python hold the whole page,
    data included, as a wide string.
    """
    if text.isascii():
        return text
    return _NON_ASCII.sub(_escape_char, text)


#: The chart kinds that draw with each library, by its file in `LIBRARIES`: the option keys
#: and the series types of the charts that need it (None: every chart). dat.gui is a control
#: panel for code a page adds; no chart kind needs it.
LIBRARY_CHART_KINDS = {
    "echarts.min.js": None,
    "echarts-gl.min.js": (
        ("grid3D", "geo3D", "globe", "mapbox3D"),
        ("scatter3D", "bar3D", "line3D", "lines3D", "map3D", "surface", "polygons3D", "scatterGL", "graphGL",
         "flowGL", "linesGL"),
    ),
    DAT_GUI_FILE: ((), ()),
    "echarts-wordcloud.min.js": ((), ("wordCloud",)),
}

# A quoted name of the table's chart kinds: option text without one needs ECharts alone (a
# search is far cheaper than reading the charts).
_KIND_NAMED = re.compile(
    '"(?:' + "|".join(sorted({re.escape(name) for kinds in LIBRARY_CHART_KINDS.values() if kinds
                              for names in kinds for name in names})) + ')"'
)


def names_a_chart_kind(option_text):
    """Whether JSON text of option trees may hold a chart that needs more than ECharts."""
    return _KIND_NAMED.search(option_text) is not None


def _series_types(option):
    series = option.get("series") or []
    if isinstance(series, dict):
        series = [series]
    return {entry.get("type") for entry in series if isinstance(entry, dict)}


def libraries_for(options):
    """The library files a page of the option trees `options` draws with, in loading order:
    each library of `LIBRARY_CHART_KINDS` that one of its charts needs."""
    needed = {file for file, kinds in LIBRARY_CHART_KINDS.items() if kinds is None}
    for option in options:
        if not isinstance(option, dict):
            continue
        types = _series_types(option)
        for file, kinds in LIBRARY_CHART_KINDS.items():
            if kinds is not None and (types.intersection(kinds[1]) or any(key in option for key in kinds[0])):
                needed.add(file)
    return [library[2] for library in LIBRARIES if library[2] in needed]


def library_script(file_name):
    """The inline script element of one local library (`file_name` as `LIBRARIES` names it):
    its text in ASCII, without line breaks and with nothing that could end the element early,
    read again only when the file changed."""
    path = os.path.join(_JS_DIR, file_name)
    stat = os.stat(path)
    key = (stat.st_mtime_ns, stat.st_size)
    cached = _inline_cache.get(path)
    if cached is None or cached[0] != key:
        text = ascii_only(_read_library(path)).replace("</script", "<\\/script")
        cached = _inline_cache[path] = (
            key, f'<script type="text/javascript" {LIBRARY_ATTRIBUTE}="{file_name}">{text}</script>')
    return cached[1]


# (the script elements joined, their text) of the last set of libraries joined.
_joined_cache = [(), ""]


def library_scripts(file_names=None):
    """The inline script elements of the libraries `file_names` (`libraries_for`), all four by default."""
    names = [library[2] for library in LIBRARIES] if file_names is None else file_names
    scripts = tuple(library_script(name) for name in names)
    # Every chart page carries the same libraries (1.7 MB): they are joined again only when
    # one of their files changed, each element then read anew.
    joined, text = _joined_cache
    if len(joined) != len(scripts) or any(old is not new for old, new in zip(joined, scripts)):
        text = "".join(scripts)
        _joined_cache[:] = [scripts, text]
    return text


def _inline_library_scripts():
    # A chart page carries every library: its pop-up and the code it adds may use any of them.
    return library_scripts()


def _attr(value):
    """An HTML attribute value that also stays inert inside a template literal."""
    return html.escape(str(value), quote=True).replace("`", "&#96;").replace("$", "&#36;").replace("\\", "&#92;")


# The lines of both pages that create the chart instance and its option.
_CHART_INIT = (
    "var myChart = echarts.init(dom, null, {",
    "renderer: 'canvas',",
    "useDirtyRect: false",
    "});",
    "var app = {};",
    "var option;",
)


def _cdn_scripts(close_tag):
    return "\n".join(
        f'<script type="text/javascript" src="https://{host}{path}" integrity="{LIBRARY_INTEGRITY[file]}" '
        f'crossorigin="anonymous">{close_tag}'
        for host, path, file, _ in LIBRARIES
    )


_PAGE_HEAD = "\n".join([
    "<!DOCTYPE html>",
    '<html lang="en" style="height: 100%">',
    "<head>",
    '<meta charset="utf-8">',
    "</head>",
    '<body style="height: 100%; margin: 0">',
])


def _html_prefix_parts(new_div_id, html_id, height, width, overflow="auto", cdn=False):
    # The head, the libraries and the rest as three texts, so that the libraries are copied
    # once into the page rather than into its head first.
    scripts = _cdn_scripts("</script>") if cdn else _inline_library_scripts()
    lines = []
    target = html_id
    if html_id is None:
        target = new_div_id
        lines.append(
            f'<div id="{_attr(new_div_id)}" style="height: {_attr(height)}; width: {_attr(width)}; '
            f'overflow: {_attr(overflow)}"></div>'
        )
    lines += [
        '<script type="text/javascript">',
        f"var dom = document.getElementById({js_string(target)});",
        'dom.innerHTML = ""',
        "dom.setAttribute('_echarts_instance_', '')",
        *_CHART_INIT,
    ]
    return [_PAGE_HEAD + "\n", scripts, "\n" + "\n".join(lines)]


def get_html_prefix(
    new_div_id, html_id, height, width, overflow="auto", platform="jupyter", js_load=False, cdn=False
):
    """Return the head of the full page, up to "var option;".

    The page carries the four libraries inline, or with `cdn` true names them
    on the CDN, each pinned by its integrity hash.
    """
    return "".join(_html_prefix_parts(new_div_id, html_id, height, width, overflow, cdn))


# The chart follows its element's size: drawn where the element has its size at last (a card
# laid out after the page's script ran, a tab shown later) and drawn again when a resize of the
# window or of the card changes it, so it never stands wider than its card. A page in a shared
# document holds its own chart and element ("myChart" is the next page's too), and an element
# drawn again keeps one watcher.
_FOLLOW_SIZE = (
    "(function (chart, element) {",
    "if (typeof ResizeObserver === 'undefined') return;",
    "if (element.lumeplot_follow_size) element.lumeplot_follow_size.disconnect();",
    "var observer = element.lumeplot_follow_size = new ResizeObserver(function () {",
    "if (chart.isDisposed()) { observer.disconnect(); return; }",
    "var width = element.clientWidth, height = element.clientHeight;",
    "if (width && height && (width !== chart.getWidth() || height !== chart.getHeight())) chart.resize();",
    "});",
    "observer.observe(element);",
    "})(myChart, dom);",
)


def get_html_suffix(end_functions=None, draws=True):
    """Return the tail of the full page, from the block that sets the option; with `draws` false
    the option is not set (the chart's element has no area to draw in)."""
    lines = ["if (option && typeof option === 'object') {", "myChart.setOption(option);", "}", *_FOLLOW_SIZE] if draws else []
    if end_functions:
        lines.append(end_functions)
    lines += ["</script>", "</body>", "</html>"]
    return "\n".join(lines)


def _no_area(height, width):
    return any(re.fullmatch(r"0+(\.0*)?(px)?", str(size).strip()) for size in (height, width))


def _css_size(value):
    text = str(value)
    return text if "%" in text or "px" in text else text + "px"


def html_parts(
    new_div_id,
    html_id,
    height,
    width,
    overflow,
    option,
    js_functions,
    end_functions=None,
    css=None,
    platform="jupyter",
    js_load=False,
    cdn=False,
):
    """Return the texts that joined make the full page of one chart.

    Parameters
    ----------
    new_div_id : str
        Id of the element the page creates (when `html_id` is None).
    html_id : str or None
        Id of an element already in the document that the chart draws into.
    height, width : int or str
        CSS sizes; numbers are pixels.
    overflow : str
        CSS overflow of the created element.
    option : str
        The option tree as page-safe JSON text.
    js_functions, end_functions : str
        Call texts placed after the option and after the block that sets it;
        `js_functions` may also be a list of texts, placed one after another.
    css : str, optional
        Style sheet appended after the page.
    platform, js_load
        Accepted for the callers; they do not change the page.
    cdn : bool, default False
        Whether the page loads the libraries from the CDN instead of carrying them.
    """
    # Joined once: the option text can run to many megabytes, and every join
    # on the way would copy it again.
    parts = [
        *_html_prefix_parts(new_div_id, html_id, _css_size(height), _css_size(width), overflow, cdn),
        "\noption = ",
        option,
        ";",
        *([js_functions] if isinstance(js_functions, str) else js_functions),
        "\n",
        # An element the page makes 0 by 0 pixels (the empty chart that loads the scripts and
        # reports the screen size) shows nothing: the chart library is given no option to draw
        # there, which would only warn that the element has no width or height.
        get_html_suffix(end_functions, draws=not (html_id is None and _no_area(height, width))),
    ]
    if css is not None:
        parts.append(f"\n<style>{css}</style>")
    return parts


def html_template(*args, **kwargs):
    """Return the full page of one chart; the arguments are those of `html_parts`."""
    return "".join(html_parts(*args, **kwargs))


html_template.__signature__ = inspect.signature(html_parts)


def get_escaped_html_prefix(new_div_id, height, width, port=5001, platform="jupyter", cdn=False):
    """Return the head of the inner page, up to "var option;".

    With `cdn` false the inner page names no address: where its libraries go
    it holds `INNER_LIBRARY_MARK`, which the pop-up replaces by copies of the
    full page's inline libraries. `port` is accepted for the callers.
    """
    scripts = _cdn_scripts("<\\/script>") if cdn else INNER_LIBRARY_MARK
    lines = [
        '<html lang="en" style="height: 100%; text-align: -webkit-center; align-content: center">',
        "<title>LumePlot</title>",
        '<head> <meta charset="utf-8"> </head>',
        '<body style="height: 100%; margin: 0">',
        scripts,
        f'<div id="{_attr(new_div_id)}" style="height: {_attr(height)}; width: {_attr(width)}"></div>',
        '<script type="text/javascript">',
        # The inner page stands inside a template literal of the full page,
        # so the literal's own escapes must survive it.
        f"var dom = document.getElementById({js_string(new_div_id).replace(chr(92), chr(92) * 2)});",
        *_CHART_INIT,
    ]
    return "\n".join(lines)


def get_escaped_html_suffix():
    """Return the fixed tail of the inner page."""
    return "\n".join(
        [
            "myChart.setOption(option);",
            "window.addEventListener('resize', function () {",
            "myChart.resize();",
            "var option_copy = JSON.parse(JSON.stringify(option));",
            "option_copy['figsize']['height'] = myChart.getHeight();",
            "option_copy['figsize']['width'] = myChart.getWidth();",
            "myChart.setOption(option_copy);",
            "});",
            "<\\/script>",
            "</body>",
            "</html>",
        ]
    )


def escaped_html_parts(new_div_id, option, js_functions, css=None, port=5001, platform="jupyter", cdn=False):
    """Return the texts that joined make the inner page: the page of the chart the pop-up shows.

    Its only backslashes are those of "<\\/script>" and of escapes that the
    caller prepared, so it can stand inside a template literal of the full page.
    Without `cdn` its libraries, and with `option` set to `INNER_OPTION_MARK`
    its option, are put in by the pop-up from the full page when it opens.
    """
    parts = [
        get_escaped_html_prefix(new_div_id, "90%", "90%", port, platform, cdn),
        "\noption = ",
        option,
        ";",
        js_functions,
        "\n",
        get_escaped_html_suffix(),
    ]
    if css is not None:
        parts.append(f"\n<style>{css}<\\/style>")
    return parts


def escaped_html_template(*args, **kwargs):
    """Return the inner page; the arguments are those of `escaped_html_parts`."""
    return "".join(escaped_html_parts(*args, **kwargs))


escaped_html_template.__signature__ = inspect.signature(escaped_html_parts)
