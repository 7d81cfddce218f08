"""The whole road of a chart, beside plotly's: chart function, option tree and page text.

1. scatterplot of 100,000 points to its page, against plotly.express.scatter + to_html;
2. heatmap of 500 x 500 cells to its page, against plotly.express.imshow + to_html.

Each chart goes two roads to the same page text: the figure's own (`Figure.show`, which
also `save` and a notebook's display take) and through its option tree (`render` and then
`lumeplot_plot`, as results keep and show their charts). Targets: time at most plotly's on
each road, and the scatter page's size too (the heat map's is for scale).

Run: PYTHONPATH=src python benchmarks/bench_charts.py
"""

import numpy as np
import plotly.express as px
import plotly.io as pio
from _report import report
from bench_render_scatter_page import _best, _verdict

import lumeplot
from lumeplot.render.utils import lumeplot_plot


def _page(figure):
    return figure.show(return_html=True, silent=True)


def _tree_page(figure):
    return lumeplot_plot(figure.render(), return_html=True, silent=True)


def _plotly_page(figure):
    return pio.to_html(figure, include_plotlyjs=True, full_html=True)


def _report(title, ours, peer, size_target):
    print(f"== {title}")
    print(f"{'':34}{'best s':>10}{'median s':>10}{'page MB':>10}")
    for name, (best, median, page) in [*ours.items(), *peer.items()]:
        print(f"{name:34}{best:10.3f}{median:10.3f}{len(page.encode()) / 1e6:10.2f}")
    peer_best, _, peer_page = next(iter(peer.values()))
    for name, (ours_best, _, _) in ours.items():
        print(f"time ratio lumeplot/plotly, {name}: {_verdict(ours_best / peer_best)}")
    ours_page = next(iter(ours.values()))[2]
    print(f"size ratio lumeplot/plotly: {len(ours_page.encode()) / len(peer_page.encode()):.2f}\n")
    for name, (ours_best, _, _) in ours.items():
        report(f"{title}, {name}: time / plotly", ours_best / peer_best, 1.0,
               detail=f"ours {ours_best:.3f} s, plotly {peer_best:.3f} s")
    report(f"{title}: page size / plotly", len(ours_page.encode()) / len(peer_page.encode()), size_target)


def main():
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=100_000), rng.normal(size=100_000)
    matrix = rng.normal(size=(500, 500))
    _page(lumeplot.barplot(["a"], [1]))  # starts the local server once

    _report(
        "scatter, 100,000 points",
        {
            "scatterplot + show": _best(lambda: _page(lumeplot.scatterplot(x, y))),
            "scatterplot + render + page": _best(lambda: _tree_page(lumeplot.scatterplot(x, y))),
        },
        {"px.scatter + to_html": _best(lambda: _plotly_page(px.scatter(x=x, y=y)))},
        1.0,
    )
    _report(
        "heat map, 500 x 500 cells",
        {
            "heatmap + show": _best(lambda: _page(lumeplot.heatmap(matrix))),
            "heatmap + render + page": _best(lambda: _tree_page(lumeplot.heatmap(matrix))),
        },
        {"px.imshow + to_html": _best(lambda: _plotly_page(px.imshow(matrix)))},
        None,
    )


if __name__ == "__main__":
    main()
