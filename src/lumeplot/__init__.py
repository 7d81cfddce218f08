"""Interactive ECharts charts from arrays and data frames."""

__version__ = "0.1.1"
