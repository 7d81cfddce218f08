"""The whole road of a chart, beside plotly's: chart function, option tree and page text.

1. scatterplot of 100,000 points to its page, against plotly.express.scatter + to_html;
2. heatmap of 500 x 500 cells to its page, against plotly.express.imshow + to_html.

Each chart goes two roads to the same page text: the figure's own (`Figure.show`, which
also `save` and a notebook's display take) and through its option tree (`render` and then
`lumeplot_plot`, as results keep and show their charts). Targets: time at most plotly's on
each road, and the scatter page's size too (the heat map's is for scale).

The roads are timed in rounds, each round calling every road once and the first road of the
last round going last in the next, so that a change of the machine's load falls on both sides
of a ratio; a ratio is the median of its rounds' ratios.

Run: PYTHONPATH=src python benchmarks/bench_charts.py
"""

import statistics
import time

import numpy as np
import plotly.express as px
import plotly.io as pio
from _report import report
from bench_render_scatter_page import _verdict

import lumeplot
from lumeplot.render.utils import lumeplot_plot


def _page(figure):
    return figure.show(return_html=True, silent=True)


def _tree_page(figure):
    return lumeplot_plot(figure.render(), return_html=True, silent=True)


def _plotly_page(figure):
    return pio.to_html(figure, include_plotlyjs=True, full_html=True)


ROUNDS = 7


def _rounds(roads):
    """{name: (seconds of each round, page)} of the roads, each called once a round."""
    names = list(roads)
    times = {name: [] for name in names}
    pages = {}
    for round_number in range(ROUNDS):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            start = time.perf_counter()
            pages[name] = roads[name]()
            times[name].append(time.perf_counter() - start)
    return {name: (times[name], pages[name]) for name in names}


def _report(title, ours, peer, size_target):
    timed = _rounds({**ours, **peer})
    (peer_name,) = peer
    peer_times, peer_page = timed[peer_name]
    print(f"== {title}")
    print(f"{'':34}{'best s':>10}{'median s':>10}{'page MB':>10}")
    for name, (times, page) in timed.items():
        print(f"{name:34}{min(times):10.3f}{statistics.median(times):10.3f}{len(page.encode()) / 1e6:10.2f}")
    ratios = {name: statistics.median(a / b for a, b in zip(timed[name][0], peer_times)) for name in ours}
    for name, ratio in ratios.items():
        print(f"time ratio lumeplot/plotly, {name} (median of {ROUNDS} rounds): {_verdict(ratio)}")
    ours_page = timed[next(iter(ours))][1]
    size = len(ours_page.encode()) / len(peer_page.encode())
    print(f"size ratio lumeplot/plotly: {size:.2f}\n")
    for name, ratio in ratios.items():
        report(f"{title}, {name}: time / plotly", ratio, 1.0,
               detail=f"ours best {min(timed[name][0]):.3f} s, plotly best {min(peer_times):.3f} s")
    report(f"{title}: page size / plotly", size, size_target)


def main():
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=100_000), rng.normal(size=100_000)
    matrix = rng.normal(size=(500, 500))
    _page(lumeplot.barplot(["a"], [1]))  # starts the local server once

    _report(
        "scatter, 100,000 points",
        {
            "scatterplot + show": lambda: _page(lumeplot.scatterplot(x, y)),
            "scatterplot + render + page": lambda: _tree_page(lumeplot.scatterplot(x, y)),
        },
        {"px.scatter + to_html": lambda: _plotly_page(px.scatter(x=x, y=y))},
        1.0,
    )
    _report(
        "heat map, 500 x 500 cells",
        {
            "heatmap + show": lambda: _page(lumeplot.heatmap(matrix)),
            "heatmap + render + page": lambda: _tree_page(lumeplot.heatmap(matrix)),
        },
        {"px.imshow + to_html": lambda: _plotly_page(px.imshow(matrix))},
        None,
    )


if __name__ == "__main__":
    main()
