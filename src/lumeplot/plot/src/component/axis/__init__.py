"""Axis option component, its sub-components and style records."""

from lumeplot.plot.src.component.axis.base import Axis
from lumeplot.plot.src.component.axis.component import (
    AxisLabel,
    AxisLine,
    AxisPointer,
    AxisPointerLabel,
    AxisTick,
    SplitArea,
    SplitLine,
)
from lumeplot.plot.src.component.axis.style import AreaStyle, LineStyle, NameTextStyle, ShadowStyle

__all__ = [
    "Axis",
    "AxisTick",
    "AxisLabel",
    "AxisLine",
    "AxisPointer",
    "AxisPointerLabel",
    "SplitArea",
    "AreaStyle",
    "NameTextStyle",
    "ShadowStyle",
    "LineStyle",
    "SplitLine",
]


def get_all_supported_axis_components():
    """Return a new, sorted list of the exported axis class names."""
    return sorted(__all__)
