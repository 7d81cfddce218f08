"""Interactive ECharts charts from arrays and data frames."""

from lumeplot.plot.charts.scatterplot import scatterplot
from lumeplot.plot.charts.lineplot import lineplot
from lumeplot.plot.charts.barplot import barplot
from lumeplot.plot.charts.boxplot import boxplot
from lumeplot.plot.charts.heatmapplot import heatmap
from lumeplot.plot.charts.histogramplot import histplot
from lumeplot.plot.charts.kdeplot import kdeplot
from lumeplot.plot.charts.kde2Dplot import kde2Dplot
from lumeplot.plot.charts.radarplot import radarplot
from lumeplot.plot.charts.graphplot import graphplot
from lumeplot.plot.charts.treeplot import treeplot
from lumeplot.plot.charts.barstemplot import barstemplot
from lumeplot.plot.charts.parallelplot import parallel
from lumeplot.plot.charts.scatter3Dplot import scatter3Dplot
from lumeplot.plot.charts.surface3Dplot import surface3Dplot
from lumeplot.plot.charts.wordcloud import wordcloud
from lumeplot.plot.charts.text import text
from lumeplot.plot.charts.other_widget import colored_text
from lumeplot.plot.charts.combination_charts.ridgeplot import ridgeplot
from lumeplot.plot.container import Figure, SubPlots
from lumeplot.render.local_server.utils import add_share_data
from lumeplot.render.renderer import connect_server
from lumeplot.render.utils import lumeplot_plot, lumeplot_save


def render_init():
    """Show an empty chart, so the notebook page loads the chart scripts and the local server starts."""
    Figure(figsize=(0, 0)).show()


__all__ = [
    "SubPlots",
    "scatterplot",
    "lineplot",
    "barplot",
    "boxplot",
    "Figure",
    "heatmap",
    "histplot",
    "kdeplot",
    "graphplot",
    "treeplot",
    "barstemplot",
    "parallel",
    "scatter3Dplot",
    "radarplot",
    "add_share_data",
    "wordcloud",
    "text",
    "connect_server",
    "colored_text",
    "lumeplot_plot",
    "surface3Dplot",
    "render_init",
    "ridgeplot",
    "kde2Dplot",
    "lumeplot_save",
]

__version__ = "0.1.1"
