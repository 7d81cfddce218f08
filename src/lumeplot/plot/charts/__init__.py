"""The chart functions, each building a figure from arrays and labels."""

from .barplot import barplot
from .scatterplot import scatterplot
from .lineplot import lineplot
from .boxplot import boxplot
from .heatmapplot import heatmap
from .histogramplot import histplot
from .kdeplot import kdeplot
from .kde2Dplot import kde2Dplot
from .radarplot import radarplot
from .graphplot import graphplot
from .treeplot import treeplot
from .barstemplot import barstemplot
from .parallelplot import parallel
from .scatter3Dplot import scatter3Dplot
from .surface3Dplot import surface3Dplot
from .wordcloud import wordcloud
from .text import text
from .combination_charts.ridgeplot import ridgeplot
from .other_widget import colored_text
