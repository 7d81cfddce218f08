"""Chart containers: the flat figure, the multi-panel layout and the 3-D figure."""

from lumeplot.plot.container.figure import Figure
from lumeplot.plot.container.subplots import SubPlots, grid_template

__all__ = ["Figure", "SubPlots", "grid_template"]
