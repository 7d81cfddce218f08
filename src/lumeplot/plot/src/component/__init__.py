"""Option components of a chart."""

from lumeplot.plot.src.component.title import Title
from lumeplot.plot.src.component.style import SubTextStyle, TextStyle
from lumeplot.plot.src.component.legend import Legend
from lumeplot.plot.src.component.tooltip import Tooltip
from lumeplot.plot.src.component.toolbox import Toolbox
from lumeplot.plot.src.component.datazoom import DatazoomInside, DatazoomSlider
from lumeplot.plot.src.component.grid import Grid, Grid3D
from lumeplot.plot.src.component.figsize import Figsize
from lumeplot.plot.src.component.brush import Brush
from lumeplot.plot.src.component.visualmap import ContinuousVisualMap, PiecewiseVisualMap
from lumeplot.plot.src.component.animation import Animation
from lumeplot.plot.src.component.event import Event
from lumeplot.plot.src.component.axis import Axis

__all__ = [
    "Title",
    "TextStyle",
    "SubTextStyle",
    "Legend",
    "Grid",
    "Grid3D",
    "Figsize",
    "Brush",
    "Tooltip",
    "Toolbox",
    "DatazoomInside",
    "DatazoomSlider",
    "Animation",
    "Event",
    "Axis",
    "ContinuousVisualMap",
    "PiecewiseVisualMap",
]


def get_all_supported_components():
    """Return a new list of the exported component names, sorted by character code."""
    return sorted(__all__)
