"""Small layout helpers shared by the chart containers."""

from __future__ import annotations

from collections.abc import Mapping

from lumeplot.plot.utils import get_ax_grid_property, get_relative_left

__all__ = ["percent", "whole_percent", "render_value", "is_mapping", "place_titles", "place_visualmap"]


def percent(value) -> str:
    """Return ``value`` as a percent text in the shortest form that reads back.

    A whole number keeps one decimal place (``10.0%``) and tiny magnitudes
    take an exponent (``1e-05%``), as the shortest float text does.
    """
    return f"{float(value)!r}%"


def whole_percent(text) -> int:
    """Return the whole number in front of the "%" of a percent text."""
    return int(float(str(text).split("%")[0]))


def is_mapping(value) -> bool:
    return isinstance(value, Mapping)


def render_value(value, on_mapping=None):
    """Turn one field value of a figure into its option-tree form.

    Mappings are handed back as the very object (after ``on_mapping`` has
    seen them), lists become new lists, components and series give their
    ``get_params``; a value of any other kind is no valid field value: the
    line "Wrong Input" is printed and None takes its place.
    """
    if value is None:
        return None
    if isinstance(value, str):
        return value
    if is_mapping(value):
        if on_mapping is not None:
            on_mapping(value)
        return value
    if isinstance(value, list):
        return [render_value(item, on_mapping) for item in value]
    if hasattr(value, "get_params"):
        return value.get_params()
    print("Wrong Input")
    return None


def place_titles(titles, grid) -> None:
    """Move rendered titles from grid-relative to canvas positions, in place.

    A title's ``left`` counts across the plotting area when the grid's left
    and right margins differ; a ``top`` of "auto" goes 5 percent above the
    grid.
    """
    if titles is None:
        return
    entries = titles if isinstance(titles, list) else [titles]
    grid_left = get_ax_grid_property(grid, "left")
    grid_right = get_ax_grid_property(grid, "right")
    if grid_left != grid_right:
        for entry in entries:
            entry["left"] = get_relative_left(left=entry["left"], grid_left=grid_left, grid_right=grid_right)
    for entry in entries:
        if entry["top"] == "auto":
            top = whole_percent(get_ax_grid_property(grid, "top"))
            entry["top"] = f"{max(top - 5, 0)}%"


def place_visualmap(visualmap, grid) -> None:
    """Put a rendered visual map 10 percent inside the grid's right margin, in place."""
    right = whole_percent(get_ax_grid_property(grid, "right"))
    visualmap["right"] = f"{max(right - 10, 0)}%"
