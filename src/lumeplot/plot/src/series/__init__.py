from lumeplot.plot.src.series.scatterseries import ScatterSeries
from lumeplot.plot.src.series.lineseries import LineSeries
from lumeplot.plot.src.series.barseries import BarSeries
from lumeplot.plot.src.series.heatmapseries import HeatmapSeries
from lumeplot.plot.src.series.boxseries import BoxSeries
from lumeplot.plot.src.series.treeseries import TreeSeries
from lumeplot.plot.src.series.graphseries import GraphSeries
from lumeplot.plot.src.series.scatter3dseries import Scatter3DSeries
from lumeplot.plot.src.series.line3dseries import Line3DSeries
from lumeplot.plot.src.series.wordcloudseries import WordcloudSeries
from lumeplot.plot.src.series.surface3dseries import Surface3DSeries
from lumeplot.plot.src.series.other_series import PictorialBarSeries
from lumeplot.plot.src.series.parallelseries import ParallelSeries

__all__ = [
    "ScatterSeries",
    "LineSeries",
    "BarSeries",
    "HeatmapSeries",
    "BoxSeries",
    "TreeSeries",
    "GraphSeries",
    "Scatter3DSeries",
    "Line3DSeries",
    "WordcloudSeries",
    "Surface3DSeries",
    "PictorialBarSeries",
    "ParallelSeries",
]
