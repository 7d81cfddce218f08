"""Builders that create or change the option components held by a figure.

A figure's ``set_*`` methods call these with the figure as ``ax``.  A builder
keeps the settings that are not None (defaults included) and either stores a
new component on the figure or writes the settings into the component the
figure already holds, so a later call puts the builder's defaults back for
the arguments it leaves out.
"""

from __future__ import annotations

from lumeplot.plot.config import DEFAULT_SQUENCIAL_PALETTE, DEFAULT_TITLE_SIZE
from lumeplot.plot.src.component import (
    Animation,
    Axis,
    Brush,
    ContinuousVisualMap,
    DatazoomInside,
    DatazoomSlider,
    Event,
    Grid,
    Grid3D,
    Legend,
    PiecewiseVisualMap,
    TextStyle,
    Title,
    Toolbox,
    Tooltip,
)
from lumeplot.plot.src.component.axis import AxisLabel, AxisPointer, AxisTick, NameTextStyle, SplitArea, SplitLine
from lumeplot.plot.utils import auto_lim, calculate_gridrelated_margin

__all__ = [
    "title_",
    "brush_",
    "legend_",
    "grid_",
    "axis_",
    "toolbox_",
    "visualmap_",
    "tooltip_",
    "datazoom_",
    "animation_",
    "event_",
]


# ---------------------------------------------------------------- convention


def _not_none(pairs: dict) -> dict:
    return {name: value for name, value in pairs.items() if value is not None}


def _is_unset(held) -> bool:
    return held is None or (isinstance(held, dict) and held == {})


# component class -> {parameter: stored key} of its declared fields, the first field of a name
_STORED_KEYS: dict = {}


def _stored_keys(cls) -> dict:
    """The keys under which a component of class ``cls`` stores its parameters."""
    keys = _STORED_KEYS.get(cls)
    if keys is None:
        keys = {}
        for field in getattr(cls, "_fields", ()):
            keys.setdefault(field.param, field.key)
        _STORED_KEYS[cls] = keys
    return keys


def _write(component, changed: dict, key_of=None) -> None:
    # a rewritten setting keeps its place; a new one goes last
    if key_of is None:
        keys = _stored_keys(type(component))
        for name, value in changed.items():
            setattr(component, keys.get(name, name), value)
        return
    for name, value in changed.items():
        setattr(component, key_of(name), value)


def _apply(ax, attr: str, cls, changed: dict) -> None:
    """Store a new ``cls`` built from ``changed`` or write it into the held component."""
    held = getattr(ax, attr)
    if _is_unset(held):
        setattr(ax, attr, cls(**changed))
    else:
        _write(held, changed)


# ---------------------------------------------------------------- title


def _title_list(text, left, top, right, bottom, fontsize, color, textAlign):
    return [
        Title(
            text=t,
            left=left[i],
            top=top[i],
            right=right[i],
            bottom=bottom[i],
            textStyle=TextStyle(fontSize=fontsize[i], color=color[i]),
            textAlign=textAlign[i],
        )
        for i, t in enumerate(text)
    ]


def title_(ax=None, show=True, text=None, left="50%", right="auto", top="auto", bottom="auto",
           fontsize=DEFAULT_TITLE_SIZE, color=None, textAlign="auto"):
    """Set the figure's title.

    Parameters
    ----------
    ax : Figure
        The figure whose ``title`` is set.
    show : bool, default True
    text : str or list of str, optional
        A list builds one title per text; the position, ``fontsize``,
        ``color`` and ``textAlign`` arguments are then lists as well.
    left, right, top, bottom : str
        Position of the title.
    fontsize : int, default DEFAULT_TITLE_SIZE
    color : str, optional
    textAlign : str, default "auto"
        "auto" centres the text on ``left`` unless ``left`` is "center".
    """
    if left != "center" and textAlign == "auto":
        textAlign = "center"
    if isinstance(text, list):
        titles = _title_list(text, left, top, right, bottom, fontsize, color, textAlign)
        ax.title = titles
        return
    parameter_dict = {"show": show, "text": text, "left": left, "top": top,
                      "textAlign": textAlign, "right": right, "bottom": bottom}
    changed = _not_none(parameter_dict)
    changed["textStyle"] = TextStyle(fontSize=fontsize, color=color)
    _apply(ax, "title", Title, changed)


# ---------------------------------------------------------------- legend

_MARGIN, _OUTER, _VERTICAL_OUTER, _VERTICAL_CENTRE, _CENTRE = range(5)
_DEFAULT_OUTER_MARGIN = "1%"

# sides placed by each location word; top/bottom come first so that their
# margin is computed first
_LEGEND_PLACES = {
    "outer top left": {"top": _MARGIN, "left": _OUTER},
    "outer top right": {"top": _MARGIN, "right": _OUTER},
    "outer bottom left": {"bottom": _MARGIN, "left": _OUTER},
    "outer bottom right": {"bottom": _MARGIN, "right": _OUTER},
    "outer top center": {"top": _VERTICAL_OUTER, "left": _CENTRE},
    "outer bottom center": {"bottom": _VERTICAL_OUTER, "left": _CENTRE},
    "outer center left": {"top": _VERTICAL_CENTRE, "left": _OUTER},
    "outer left": {"top": _VERTICAL_CENTRE, "left": _OUTER},
    "outer center right": {"top": _VERTICAL_CENTRE, "right": _OUTER},
    "outer right": {"top": _VERTICAL_CENTRE, "right": _OUTER},
    "top left": {"top": _MARGIN, "left": _MARGIN},
    "top right": {"top": _MARGIN, "right": _MARGIN},
    "bottom left": {"bottom": _MARGIN, "left": _MARGIN},
    "bottom right": {"bottom": _MARGIN, "right": _MARGIN},
    "top center": {"top": _MARGIN, "left": _CENTRE},
    "bottom center": {"bottom": _MARGIN, "left": _CENTRE},
    "center left": {"top": _VERTICAL_CENTRE, "left": _MARGIN},
    "left": {"top": _VERTICAL_CENTRE, "left": _MARGIN},
    "center right": {"top": _VERTICAL_CENTRE, "right": _MARGIN},
    "right": {"top": _VERTICAL_CENTRE, "right": _MARGIN},
    "center": {"top": _VERTICAL_CENTRE, "left": _CENTRE},
}

_LOC_ERROR = ("\n" + " " * 20).join([
    "loc should in ['outer top left', 'outer top right', 'outer bottom left',",
    "'outer bottom right', 'outer top center', 'outer bottom center',",
    "'outer center left', 'outer left','outer center right', 'outer right',",
    "'top left', 'top right', 'bottom left', 'bottom right', 'top center',",
    "'bottom center', 'center left', 'left', 'center right', 'right', 'center']",
])


def _legend_side(ax, side, rule, title):
    if rule == _MARGIN:
        if side in ("top", "bottom"):
            return calculate_gridrelated_margin(ax, side, title=title)
        return calculate_gridrelated_margin(ax, side)
    if rule == _OUTER:
        return _DEFAULT_OUTER_MARGIN
    if rule == _VERTICAL_OUTER:
        return "1%" if title is None else "4%"
    if rule == _VERTICAL_CENTRE:
        return "center" if title is None else "53%"
    return "center"


def _legend_places(ax, loc, title, top, bottom, left, right):
    sides = {"top": top, "bottom": bottom, "left": left, "right": right}
    if any(value is not None for value in sides.values()):
        return {side: "auto" if value is None else value for side, value in sides.items()}
    if loc not in _LEGEND_PLACES:
        raise ValueError(_LOC_ERROR)
    places = dict.fromkeys(sides, "auto")
    for side, rule in _LEGEND_PLACES[loc].items():
        places[side] = _legend_side(ax, side, rule, title)
    return places


def _heading_offset(position):
    # the heading sits 3 percent above (or below) the legend
    return [] if position == "auto" else [f"{int(position.split('%')[0]) - 3}%"]


def _legend_text_style(text_width):
    style = {"overflow": "truncate"}
    if text_width is not None:
        style["width"] = text_width
    style.update(fontSize=12, color="#747475")
    return style


def legend_(ax=None, show=True, data=None, loc="outer top left", top=None, bottom=None, left=None,
            right=None, width="auto", height="auto", orient="horizontal", unselected=None,
            legend_type="plain", text_width=None, tooltip_title=None, title=None):
    """Place and style the figure's legend.

    Parameters
    ----------
    ax : Figure
        The figure whose ``legend`` is set.
    loc : str, default "outer top left"
        Location word, used only when ``top``, ``bottom``, ``left`` and
        ``right`` are all None.
    unselected : list of str, optional
        Item names that start switched off; None counts as an empty list.
    title : str, optional
        Heading written above the legend as a text annotation.

    Raises
    ------
    ValueError
        When ``loc`` is used and is not one of the location words.
    """
    places = _legend_places(ax, loc, title, top, bottom, left, right)
    text_style = _legend_text_style(text_width)
    tooltip = None if tooltip_title is None else {"formatter": tooltip_title + ": {a}", "show": True}
    if title is not None:
        ax.add_annotation(
            text_list=[title],
            left_list=[places["left"]],
            top_list=_heading_offset(places["top"]),
            bottom_list=_heading_offset(places["bottom"]),
            right_list=[places["right"]],
            fontsize=12,
        )
    changed = _not_none({
        "show": show, "data": data, "width": width, "height": height, "orient": orient,
        "top": places["top"], "right": places["right"], "bottom": places["bottom"],
        "left": places["left"], "textStyle": text_style, "tooltip": tooltip,
    })
    changed["selected"] = {name: False for name in (unselected or [])}
    changed["type_"] = legend_type
    _apply(ax, "legend", Legend, changed)


# ---------------------------------------------------------------- grid

_SIDES = ("left", "right", "top", "bottom")


def _percent_number(text) -> float:
    return float(text.split("%")[0])


def _grid_list(grids, changed):
    numbers = {side: [_percent_number(grid[side]) for grid in grids] for side in _SIDES}
    outermost = {side: min(values) for side, values in numbers.items()}
    for i, grid in enumerate(grids):
        for name, value in changed.items():
            if name not in _SIDES or numbers[name][i] == outermost[name]:
                grid[name] = value


def _new_grid(ax, changed):
    if type(ax).__name__ == "Figure":
        changed.pop("viewControl", None)
        return Grid(**changed)
    changed.pop("containLabel", None)
    return Grid3D(**changed)


def grid_(ax=None, show=True, left=None, top=None, right=None, bottom=None, containLabel=True,
          width=None, height=None, backgroundColor=None, viewControl=None):
    """Set the figure's grid (or 3-D grid, or per-plot grids).

    On a multi-plot figure each margin goes only into the outermost grids of
    its side (judged before the call), every other setting into all grids.
    """
    changed = _not_none({
        "show": show, "left": left, "top": top, "right": right, "bottom": bottom,
        "width": width, "height": height, "containLabel": containLabel,
        "backgroundColor": backgroundColor, "viewControl": viewControl,
    })
    held = ax.grid
    if _is_unset(held):
        ax.grid = _new_grid(ax, changed) if changed else {}
    elif isinstance(held, list):
        _grid_list(held, changed)
    else:
        _write(held, changed)


# ---------------------------------------------------------------- tooltip, toolbox


def tooltip_(ax=None, show=True, trigger="item", triggerOn="mousemove|click", type="shadow",
             formatter=None, precision=None, custom_tooltip=None, extraCssText=None):
    """Set the figure's tooltip; every call gives it a new axis pointer of kind ``type``."""
    changed = _not_none({
        "show": show, "trigger": trigger, "triggerOn": triggerOn, "precision": precision,
        "formatter": formatter, "custom_tooltip": custom_tooltip, "extraCssText": extraCssText,
    })
    changed["axisPointer"] = AxisPointer(type_=type)
    _apply(ax, "tooltip", Tooltip, changed)


# tools whose entry carries settings; every other tool gets an empty mapping
_TOOL_SETTINGS = {
    "dataView": lambda: {"readOnly": "false"},
    "magicType": lambda: {"type": ["line", "bar", "stack"]},
}


def _tool_features(tool_list):
    features = {}
    for name in tool_list:
        if name not in features:
            features[name] = _TOOL_SETTINGS.get(name, dict)()
    return features


def toolbox_(ax=None, show=True, orient="horizontal", right="1%", left="auto", top="auto",
             bottom="auto", itemSize=15, itemGap=8, tool_list=("dataZoom", "dataView", "saveAsImage"),
             popup=True):
    """Set the figure's toolbox; every call replaces its whole tool mapping."""
    changed = _not_none({
        "show": show, "orient": orient, "right": right, "left": left, "top": top,
        "bottom": bottom, "popup": popup, "itemSize": itemSize, "itemGap": itemGap,
    })
    changed["feature"] = _tool_features(tool_list)
    _apply(ax, "toolbox", Toolbox, changed)


# ---------------------------------------------------------------- data zoom


def datazoom_(ax=None, show=True, horizontal_inside=True, vertical_inside=False,
              horizontal_slider=True, vertical_slider=False):
    """Replace the figure's data zooms by a new list built from the four switches."""
    zooms = [DatazoomInside(disabled=not horizontal_inside)]
    if horizontal_slider:
        zooms.append(DatazoomSlider(show=show))
    zooms.append(DatazoomInside(disabled=not vertical_inside, orient="vertical"))
    if vertical_slider:
        zooms.append(DatazoomSlider(show=show, orient="vertical", left="1%"))
    ax.dataZoom = zooms


# ---------------------------------------------------------------- visual map

_VISUALMAP_TEXT_STYLE = (("fontSize", 12), ("width", 35), ("overflow", "none"), ("ellipsis", ".."))


def _held_key(component, name):
    if name in vars(component):
        return name
    return getattr(component, "changed_name_key", {}).get(name, name)


#: The right margin that `visualmap_` gives a visual map placed on neither side; a
#: container that places visual maps against its own grid treats it as not set.
UNPLACED_VISUALMAP_RIGHT = "1%"


def visualmap_(ax=None, show=True, type="continuous", color=DEFAULT_SQUENCIAL_PALETTE, min_=None,
               max_=None, splitNumber=None, height=None, width=None, range_=None, title=None,
               left=None, bottom=None, top=None, right=None, calculable=False, orient="vertical",
               dimension=None, precision=None):
    """Set the figure's visual map: continuous for ``type`` "continuous", else piecewise.

    A ``top`` of "auto" is placed beside the figure's grid; ``right`` becomes
    "1%" when both ``right`` and ``left`` are "auto".
    """
    if top == "auto":
        top = calculate_gridrelated_margin(ax, "top", title=title)
    if right == "auto" and left == "auto":
        right = UNPLACED_VISUALMAP_RIGHT
    common = {"show": show, "color": color, "min_": min_, "max_": max_}
    placed = {"left": left, "bottom": bottom, "right": right, "top": top, "type_": type}
    sized = {"orient": orient, "itemHeight": height, "itemWidth": width, "precision": precision,
             "dimension": dimension, "textStyle": dict(_VISUALMAP_TEXT_STYLE)}
    if type == "continuous":
        cls, pairs = ContinuousVisualMap, {**common, "range_": range_, **placed, "calculable": calculable, **sized}
    else:
        cls, pairs = PiecewiseVisualMap, {**common, "splitNumber": splitNumber, **placed, **sized}
    if title is not None:
        pairs["text"] = [title]
    changed = _not_none(pairs)
    held = ax.visualmap
    if _is_unset(held):
        ax.visualmap = cls(**changed)
    else:
        _write(held, changed, key_of=lambda name: _held_key(held, name))


# ---------------------------------------------------------------- brush, animation, event


def brush_(ax=None, id_=None, toolbox=None, brushLink=None, seriesIndex=None, geoIndex=None,
           xAxisIndex=None, yAxisIndex=None, brushType=None, brushMode=None, transformable=None,
           brushStyle=None, throttleType=None, throttleDelay=None, removeOnClick=None, inBrush=None,
           outOfBrush=None, z=None):
    """Set the figure's brush from the arguments that are not None."""
    changed = _not_none({
        "id_": id_, "toolbox": toolbox, "brushLink": brushLink, "seriesIndex": seriesIndex,
        "geoIndex": geoIndex, "xAxisIndex": xAxisIndex, "yAxisIndex": yAxisIndex,
        "brushType": brushType, "brushMode": brushMode, "transformable": transformable,
        "brushStyle": brushStyle, "throttleType": throttleType, "throttleDelay": throttleDelay,
        "removeOnClick": removeOnClick, "inBrush": inBrush, "outOfBrush": outOfBrush, "z": z,
    })
    _apply(ax, "brush", Brush, changed)


def animation_(ax=None, animation=True):
    """Switch the figure's animation, and that of each of its series, on or off.

    Every series gets ``animation`` as given, None included.
    """
    for i in range(len(ax.series)):
        ax.series[i].animation = animation
    _apply(ax, "animation", Animation, _not_none({"animation": animation}))


def event_(ax=None, link_id=None, type_=None, task=None, plot_type=None, event_id=None):
    """Set the figure's chart-event binding from the arguments that are not None."""
    changed = _not_none({"type_": type_, "plot_type": plot_type, "link_id": link_id,
                         "event_id": event_id, "task": task})
    _apply(ax, "event", Event, changed)


# ---------------------------------------------------------------- axes

_AXIS_ATTRS = {"x": "xAxis", "y": "yAxis", "z": "zAxis"}
_LABEL_TAKE_OVER = ("overflow", "width", "rotate", "interval")

# defaults of an axis_list entry, in the order they are filled in
_AXIS_ENTRY_DEFAULTS = (
    ("data", None), ("axis_name", None), ("boundaryGap", None), ("fontsize", None),
    ("show", True), ("nameGap", None), ("axisLabel_overflow", "none"),
    ("axisLabel_width", None), ("splitArea_show", False), ("splitLine_show", True),
    ("axisTick_align", "none"), ("lim", None), ("dimension", "2d"),
)

# settings of _axis_base handed to the axis, in the order they are stored
_AXIS_BASE_SETTINGS = (
    "show", "data", "type_", "position", "name_", "nameLocation", "nameTextStyle", "nameGap",
    "nameRotate", "inverse", "boundaryGap", "scale", "splitNumber", "minInterval", "maxInterval",
    "interval", "logBase", "silent", "triggerEvent", "zlevel", "z", "axisLine", "axisTick",
    "minorTick", "axisLabel", "splitLine", "minorSplitLine", "splitArea", "textStyle",
    "axisPointer", "dimension", "ignored",
)


def _label_ends(axis_type):
    """Return (show first label, show last label) for an axis type."""
    return (True, None) if axis_type == "category" else (False, False)


def _check_axis_param(axis_dict):
    """Fill the missing keys of one ``axis_list`` entry in place and return it."""
    for key, default in _AXIS_ENTRY_DEFAULTS:
        if key not in axis_dict:
            axis_dict[key] = default
    return axis_dict


def _as_list(data):
    if data is None or isinstance(data, list):
        return data
    return data.tolist() if hasattr(data, "tolist") else list(data)


def _axis_limits(ax, axis_dim, ax_idx, type_, data, lim):
    if type_ == "category":
        return None, None
    if lim is not None:
        return lim[0], lim[1]
    axes = getattr(ax, axis_dim, None)
    if axes is None:
        return auto_lim(data, round_num=4) if data is not None else (None, None)
    if ax_idx < len(axes):
        return axes[ax_idx].min_, axes[ax_idx].max_
    return None, None


def _axis_base(ax, axis_dim, ax_idx=None, show=None, data=None, type_=None, position=None,
               name_=None, nameLocation=None, nameTextStyle=None, nameGap=None, nameRotate=None,
               inverse=None, boundaryGap=None, lim=None, scale=None, splitNumber=None,
               minInterval=None, maxInterval=None, interval=None, logBase=None, silent=None,
               triggerEvent=None, zlevel=None, z=None, axisLine=None, axisTick=None, minorTick=None,
               axisLabel=None, splitLine=None, minorSplitLine=None, splitArea=None, textStyle=None,
               axisPointer=None, dimension=None, ignored=None):
    """Work out the limits of one axis and store it on the figure, new or changed.

    ``axis_dim`` is the figure attribute ("xAxis", "yAxis", "zAxis");
    ``ax_idx`` (None meaning 0) picks the axis of that list.
    """
    ax_idx = 0 if ax_idx is None else ax_idx
    data = _as_list(data)
    min_, max_ = _axis_limits(ax, axis_dim, ax_idx, type_, data, lim)
    given = locals()  # the axis settings are this function's own parameters
    settings = _not_none({name: given[name] for name in _AXIS_BASE_SETTINGS})
    # the limits are always written, so a category axis loses earlier ones
    settings.update(min_=min_, max_=max_)
    axes = getattr(ax, axis_dim, None)
    if axes is None:
        setattr(ax, axis_dim, [Axis(**settings)])
    elif ax_idx < len(axes):
        axes[ax_idx].set_params(**settings)
    else:
        axes.append(Axis(**settings))


def _axis_from_entry(ax, axis_dim, index, entry, axisLabel_rotate, ignored):
    first, last = _label_ends(entry["axis_type"])
    _check_axis_param(entry)
    _axis_base(
        ax=ax, axis_dim=axis_dim, ax_idx=index, type_=entry["axis_type"], name_=entry["axis_name"],
        data=entry["data"], boundaryGap=entry["boundaryGap"], splitNumber=entry["splitNumber"],
        show=entry["show"], nameTextStyle=NameTextStyle(fontSize=entry["fontsize"]),
        nameGap=entry["nameGap"], nameLocation=entry["nameLocation"],
        splitArea=SplitArea(show=entry["splitArea_show"]),
        splitLine=SplitLine(show=entry["splitLine_show"]),
        axisTick=AxisTick(alignWithLabel=entry["axisTick_align"]), lim=entry["lim"],
        dimension=entry["dimension"], ignored=ignored,
        axisLabel=AxisLabel(
            overflow=entry["axisLabel_overflow"], width=entry["axisLabel_width"],
            showMaxLabel=last, showMinLabel=first, interval=entry["axisLabel_interval"],
            rotate=axisLabel_rotate,
        ),
    )


def _take_over_label(axes, label):
    held = axes[0].axisLabel if axes else None
    if held is None:
        return label
    for name in _LABEL_TAKE_OVER:
        if label[name] is None and hasattr(held, name):
            label[name] = getattr(held, name)
    return label


def axis_(ax=None, axis_dim=None, show=True, axis_type=None, axis_name=None, data=None, fontsize=12,
          lim=None, boundaryGap=None, splitNumber=None, nameGap=None, axisLabel_overflow="none",
          axisLabel_width=None, inverse=None, axisLabel_interval=None, splitArea_show=False,
          nameLocation=None, axisLabel_rotate=None, splitLine_show=True, axisTick_align="none",
          axis_list=None, dimension="2d", ignored=False):
    """Set the figure's axes of one dimension.

    Parameters
    ----------
    ax : Figure
    axis_dim : {"x", "y", "z"} or str
        Dimension; any other text names the figure attribute itself.
    axis_list : list of dict, optional
        One entry per axis of the dimension; most other arguments are then
        taken from the entries instead.

    Without ``axis_list`` a call keeps the first axis's type, label width,
    rotation and interval when it gives none.
    """
    label_show = tick_show = bool(show)
    if show:
        axis_line = {}
    else:
        splitLine_show = False
        axis_line = {"lineStyle": {"opacity": 0}}
    axis_pointer = {"show": False}
    attr = _AXIS_ATTRS.get(axis_dim, axis_dim)
    if axis_dim == "y" and nameGap is None:
        # the chart page fits "auto" gaps of centred y-axis names
        nameGap = "auto"
    label = {"overflow": axisLabel_overflow, "width": axisLabel_width,
             "rotate": axisLabel_rotate, "interval": axisLabel_interval}
    if axis_list is not None:
        for index, entry in enumerate(axis_list):
            _axis_from_entry(ax, attr, index, entry, axisLabel_rotate, ignored)
        return
    axes = getattr(ax, attr, None)
    if axis_type is None and axes:
        axis_type = axes[0].type_
    first, last = _label_ends(axis_type)
    label = _take_over_label(axes, label)
    _axis_base(
        ax=ax, axis_dim=attr, type_=axis_type, name_=axis_name, data=data,
        boundaryGap=boundaryGap, show=show, nameLocation=nameLocation, splitNumber=splitNumber,
        inverse=inverse, lim=lim, dimension=dimension, ignored=ignored,
        nameTextStyle=NameTextStyle(fontSize=fontsize), nameGap=nameGap,
        splitArea=SplitArea(show=splitArea_show), splitLine=SplitLine(show=splitLine_show),
        axisTick=AxisTick(alignWithLabel=axisTick_align, show=tick_show),
        axisPointer=axis_pointer, axisLine=axis_line,
        axisLabel=AxisLabel(
            show=label_show, overflow=label["overflow"], width=label["width"],
            rotate=label["rotate"], showMaxLabel=last, showMinLabel=first,
            interval=label["interval"],
        ),
    )
