"""Call lines: the JavaScript statements a chart page runs after its option is set."""

import json

from .script_text import SCRIPT_END, TEMPLATE_MARKS, script_escaped


def js_string(value):
    """A JavaScript string literal of the text of `value`.

    It cannot close the script element that holds it, nor end or open a
    substitution in a template literal around it.
    """
    return script_escaped(json.dumps(str(value)), SCRIPT_END + TEMPLATE_MARKS)


def scientific_notation():
    """Call line of the scientific-notation axis labels."""
    return "option = support_scientific_notation(option=option);"


def brush_event():
    """Call line of the brush-selection callback."""
    return "option = support_brush_event(option=option);"


def click_event():
    """Call line of the click callback."""
    return "option = support_click_event(option=option);"


def custom_scatter_size():
    """Call line of per-point symbol sizes."""
    return "option = custom_scatter_size(option=option);"


def show_scatter_label():
    """Call line of per-point labels."""
    return "option = show_scatter_label(option=option);"


def custom_axis_label():
    """Call line of axis-label formatters given as function descriptions."""
    return "option = custom_axis_label(option=option);"


def auto_component_size():
    """Call line of the automatic sizing of chart components."""
    return "option = auto_component_size(option=option);"


def hide_min_max_axis_label():
    """Call line that hides the end labels of 3-D axes."""
    return "option = hide_min_max_axis_label(option=option);"


def get_size():
    """Call line that reports the screen size to the local server."""
    return "getScreenSize(option=option);"


def save_img():
    """Call line that uploads the chart's picture once it has finished drawing.

    Without animation the chart is drawn, and 'finished' fired, inside ``setOption``, before this
    line attaches its handler; the picture is then taken at once.
    """
    return (
        "myChart.on('finished', function() {save_img(echarts_instance=myChart, option=option)});"
        "if (option.animation === false) {save_img(echarts_instance=myChart, option=option);}"
    )


def custom_tooltip(dimension):
    """Call line of the page's tooltip script; `dimension` is 2 or 3."""
    return f"option = custom_tooltip(option=option, dimension={int(dimension)});"


def auto_axis_namegap(auto_axis_list, axis_type):
    """Call line that sets the name gap of the listed y axes after drawing."""
    indexes = "[" + ", ".join(str(int(i)) for i in auto_axis_list) + "]"
    return (
        f"auto_axis_namegap(echarts_instance=myChart, auto_axis_list={indexes}, "
        f"axis_type={js_string(axis_type)});"
    )


def popup_parts(height, width, inner_parts):
    """Texts of the toolbox pop-up's call line that shows the inner page joined from `inner_parts`."""
    head = f"option = support_popup(option=option, height={js_string(height)}, width={js_string(width)}, inner_html=`"
    return [head, *inner_parts, "`);"]


def popup(height, width, inner_html):
    """Call line of the toolbox pop-up that shows `inner_html` in the given size."""
    return "".join(popup_parts(height, width, [inner_html]))


def _first_series_type(options):
    series = options["series"]
    if not series:
        return None
    return series[0].get("type")


def get_general_functions(data):
    """Return the general call text of a chart, shared by both pages.

    Parameters
    ----------
    data : dict
        The render request {"options": option tree}.
    """
    options = data["options"]
    slots = dict.fromkeys(
        (
            "scientific_notation",
            "event",
            "tooltip",
            "scatter_size",
            "show_scatter_label",
            "custom_axis_label",
            "auto_component_size",
            "hide_min_max_axis_label",
            "get_screen_size",
        ),
        "",
    )
    slots["get_screen_size"] = get_size()
    if options["auto_size"]:
        slots["auto_component_size"] = auto_component_size()
    if "yAxis3D" in options:
        slots["hide_min_max_axis_label"] = hide_min_max_axis_label()
    elif options["yAxis"] is not None:
        slots["scientific_notation"] = scientific_notation()
        slots["custom_axis_label"] = custom_axis_label()
    event = options["event"]
    if event is not None:
        slots["event"] = brush_event() if event["type_"] == "brushselected" else click_event()
    if options["series"]:
        kind = _first_series_type(options)
        if kind == "scatter":
            slots["scatter_size"] = custom_scatter_size()
            slots["show_scatter_label"] = show_scatter_label()
            slots["tooltip"] = custom_tooltip(2)
        elif kind in ("scatter3D", "surface"):
            slots["tooltip"] = custom_tooltip(3)
        else:
            slots["tooltip"] = custom_tooltip(2)
    return "".join(slots.values())


def get_end_functions(data):
    """Return the end text: the name-gap line and the image upload line."""
    options = data["options"]
    if "yAxis3D" in options:
        axes, axis_type = options["yAxis3D"], "3d"
    else:
        axes, axis_type = options.get("yAxis"), "2d"
    text = ""
    if axes is not None:
        axes = axes if isinstance(axes, list) else [axes]
        indexes = [
            i for i, axis in enumerate(axes) if axis["nameGap"] == "auto" and axis["nameLocation"] == "center"
        ]
        if indexes:
            text += auto_axis_namegap(indexes, axis_type)
    if options["save_img"]:
        text += save_img()
    return text


def _popup_size(figsize):
    height, width = figsize["height"], figsize["width"]
    if "%" in str(height) or "%" in str(width):
        height, width = "600px", "800px"
    return tuple(str(v) if "px" in str(v) else f"{v}px" for v in (height, width))


def _write_port(options, port):
    # A page without a port (a standalone page) makes no call to the server.
    if port is not None:
        options["port"] = str(port)


def js_function_parts(data, plugin, inner_parts, port=5001):
    """Return the texts that joined make the full page's call text (see `get_js_functions`).

    The pop-up's inner page is given as the texts `inner_parts`, which are
    placed as they are, so a large page is copied only by the final join.
    """
    options = data["options"]
    _write_port(options, port)
    general = get_general_functions(data)
    toolbox = options["toolbox"]
    popup_line = []
    if toolbox is not None and toolbox.get("popup") is True:
        popup_line = popup_parts(*_popup_size(options["figsize"]), inner_parts)
    return [plugin, *popup_line, general]


def get_js_functions(data, plugin, inner_html, port=5001):
    """Return the full page's call text: plug-in text, pop-up line, general lines.

    Writes the port's text form into the option tree under "port", unless
    `port` is None.
    """
    return "".join(js_function_parts(data, plugin, [inner_html], port))


def get_inner_js_functions(data, plugin, port=5001):
    """Return the inner page's call text: plug-in text and general lines.

    Writes the port's text form into the option tree under "port", unless
    `port` is None.
    """
    general = get_general_functions(data)
    _write_port(data["options"], port)
    return plugin + general
