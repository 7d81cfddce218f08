"""Chart containers: the flat figure, the multi-panel layout and the 3-D figure."""

from lumeplot.plot.container.figure import Figure
from lumeplot.plot.container.subplots import SubPlots, grid_template
from lumeplot.plot.container.figure3d import Figure3D

__all__ = ["Figure", "SubPlots", "grid_template", "Figure3D"]
