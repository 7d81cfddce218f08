"""Chart containers: the flat figure, the multi-panel layout and the 3-D figure."""

from lumeplot.plot.container.figure import Figure

__all__ = ["Figure"]
