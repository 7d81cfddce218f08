"""The whole road of a chart, beside plotly's: chart function, option tree and page text.

1. scatterplot of 100,000 points to its page, against plotly.express.scatter + to_html;
2. heatmap of 500 x 500 cells to its page, against plotly.express.imshow + to_html.

Each chart goes two roads to the same page text: the figure's own (`Figure.show`, which
also `save` and a notebook's display take) and through its option tree (`render` and then
`lumeplot_plot`, as results keep and show their charts). Targets: time at most plotly's on
each road, and the scatter page's size too (the heat map's is for scale).

The option-tree road hands the page a tree of Python data items (a dict or list a point or a
cell), which `render` must make and the page must read; the figure's road makes neither. Its row
names that floor, measured in the same run: the figure's road plus the items made alone (the
series' own comprehension), plus, for the scatter, one read of them back (each field taken once,
its numbers converted once); for the heat map, whose cells go to the page as the lists they are,
less the cells the figure's road makes for its page.

The roads are timed in rounds, each round calling every road once and the first road of the
last round going last in the next, so that a change of the machine's load falls on both sides
of a ratio; a ratio is the median of its rounds' ratios.

Run: PYTHONPATH=src python benchmarks/bench_charts.py
"""

import itertools
import statistics
import time
from operator import itemgetter

import numpy as np
import plotly.express as px
import plotly.io as pio
from _report import median_time, report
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


def _median_time(fn):
    return median_time(fn, repeats=ROUNDS)


def _read_back(items):
    """One read of scatter items: each field's values taken once, their numbers made an array."""
    rows = list(map(itemgetter("value"), items))
    np.fromiter(itertools.chain.from_iterable(rows), dtype=np.float64, count=2 * len(rows))
    np.array(list(map(itemgetter("opacity"), map(itemgetter("itemStyle"), items))), dtype=np.float64)


def scatter_floor(x, y):
    """(seconds beyond the figure's road that the tree road cannot go under, what they are)."""
    pending = lumeplot.scatterplot(x, y).series[0]._pending()
    items = pending.items()
    made, read = _median_time(pending.items), _median_time(lambda: _read_back(items))
    return made + read, f"its 100,000 point items made {made * 1e3:.0f} ms, read back once {read * 1e3:.0f} ms"


def heatmap_floor(matrix):
    pending = lumeplot.heatmap(matrix).series[0]._pending()
    made, page_cells = _median_time(pending.items), _median_time(pending.page_data)
    return made - page_cells, (f"its 250,000 cell lists made {made * 1e3:.0f} ms, less the figure road's cells "
                               f"{page_cells * 1e3:.0f} ms")


def _report(title, ours, peer, size_target, floor=None):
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
    figure_road, tree_road = ours
    for name, ratio in ratios.items():
        detail = f"ours best {min(timed[name][0]):.3f} s, plotly best {min(peer_times):.3f} s"
        floor_ratio = None
        if name == tree_road and floor is not None:
            beyond, what = floor()
            floor_ratio = (statistics.median(timed[figure_road][0]) + beyond) / statistics.median(peer_times)
            detail += f"; floor {floor_ratio:.2f}: the figure's road, {what}"
        report(f"{title}, {name}: time / plotly", ratio, 1.0, detail=detail, floor=floor_ratio)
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
        floor=lambda: scatter_floor(x, y),
    )
    _report(
        "heat map, 500 x 500 cells",
        {
            "heatmap + show": lambda: _page(lumeplot.heatmap(matrix)),
            "heatmap + render + page": lambda: _tree_page(lumeplot.heatmap(matrix)),
        },
        {"px.imshow + to_html": lambda: _plotly_page(px.imshow(matrix))},
        None,
        floor=lambda: heatmap_floor(matrix),
    )


if __name__ == "__main__":
    main()
