"""Time and size of a 100,000-point scatter page, beside plotly.io.to_html of the same points.

Run: PYTHONPATH=src python benchmarks/bench_render_scatter_page.py
"""

import statistics
import time

import numpy as np
import plotly.graph_objects as go
import plotly.io as pio

from lumeplot.render.utils import lumeplot_plot

N_POINTS = 100_000
REPEATS = 5


def _points():
    rng = np.random.default_rng(0)
    return rng.normal(size=N_POINTS), rng.normal(size=N_POINTS)


def _lumeplot_tree(x, y):
    return {
        "chart_id": "bench",
        "link_id": None,
        "figsize": {"height": 600, "width": 800},
        "style": {"overflow": "auto"},
        "auto_size": False,
        "save_img": False,
        "toolbox": {"show": True, "popup": False},
        "tooltip": {"show": True},
        "xAxis": [{"type": "value"}],
        "yAxis": [{"type": "value", "nameGap": 30, "nameLocation": "center"}],
        "event": None,
        "series": [{"type": "scatter", "large": True, "symbolSize": 3, "data": np.column_stack([x, y]).tolist()}],
    }


def _best(func):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times), result


def main():
    x, y = _points()
    tree = _lumeplot_tree(x, y)
    figure = go.Figure(go.Scattergl(x=x, y=y, mode="markers"))
    lumeplot_plot(tree, return_html=True, silent=True)  # starts the local server once
    ours = _best(lambda: lumeplot_plot(tree, return_html=True, silent=True))
    peer = _best(lambda: pio.to_html(figure, include_plotlyjs=True, full_html=True))
    print(f"{N_POINTS:,} points; lumeplot libraries inline, plotly.js inline")
    print(f"{'':24}{'best s':>10}{'median s':>10}{'page MB':>10}")
    for name, (best, median, page) in (("lumeplot_plot", ours), ("plotly.io.to_html", peer)):
        print(f"{name:24}{best:10.3f}{median:10.3f}{len(page.encode()) / 1e6:10.2f}")
    print(f"time ratio lumeplot/plotly: {ours[0] / peer[0]:.2f}")
    print(f"size ratio lumeplot/plotly: {len(ours[2].encode()) / len(peer[2].encode()):.2f}")


if __name__ == "__main__":
    main()
