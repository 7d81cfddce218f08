"""A 100,000-point scatter page beside plotly's: build time, page size, saved size, first canvas.

1. time and size of `lumeplot_plot` of a ready option tree against `plotly.io.to_html` of a
   Scattergl figure of the same points (both with their libraries inline);
2. size of the page `lumeplot_save` writes (libraries inline) of the ready tree and of
   `lumeplot.scatterplot`'s tree against plotly's `include_plotlyjs=True` file;
3. time from opening each page (and the page of `lumeplot.scatterplot` of the same points) in
   headless Chromium to its first drawn canvas (skipped without Debian's chromium and
   chromedriver).

Run: PYTHONPATH=src python benchmarks/bench_render_scatter_page.py
"""

import os
import pathlib
import shutil
import statistics
import tempfile
import time

import numpy as np
import plotly.graph_objects as go
import plotly.io as pio

import lumeplot
from _report import report
from lumeplot.render.utils import lumeplot_plot, lumeplot_save

N_POINTS = 100_000
REPEATS = 5
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"

# Polled in the page: true once a canvas holds drawn pixels.
DRAWN = """
var canvas = document.querySelector('canvas');
if (!canvas || !canvas.width) { return false; }
var gl = canvas.getContext('webgl') || canvas.getContext('experimental-webgl');
if (gl) { return true; }
var data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
for (var i = 3; i < data.length; i += 4096) { if (data[i] > 0) { return true; } }
return false;
"""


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


def _verdict(ratio, target=1.0):
    return f"{ratio:.2f} (target <= {target:.2f}: {'met' if ratio <= target else 'missed'})"


def _first_canvas(paths):
    """Seconds from opening each page file to its first drawn canvas, best of three."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        return None
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    profile = tempfile.mkdtemp(prefix="bench-browser-")
    options = Options()
    for argument in ("--headless", "--no-first-run", "--disable-background-networking", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = CHROMIUM
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_window_size(1000, 800)
    try:
        seconds = {}
        for name, path in paths.items():
            runs = []
            for _ in range(3):
                driver.get("about:blank")
                start = time.perf_counter()
                driver.get(pathlib.Path(path).as_uri())
                WebDriverWait(driver, 60, poll_frequency=0.01).until(lambda d: d.execute_script(DRAWN))
                runs.append(time.perf_counter() - start)
            seconds[name] = min(runs)
        return seconds
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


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
    print(f"time ratio lumeplot/plotly: {_verdict(ours[0] / peer[0])}")
    report("scatter page render time / plotly.io.to_html", ours[0] / peer[0], 1.0)
    print(f"size ratio lumeplot/plotly: {_verdict(len(ours[2].encode()) / len(peer[2].encode()))}")
    report("scatter page size / plotly page", len(ours[2].encode()) / len(peer[2].encode()), 1.0)

    folder = tempfile.mkdtemp(prefix="bench-pages-")
    try:
        plotly_file = os.path.join(folder, "plotly.html")
        pio.write_html(figure, plotly_file, include_plotlyjs=True, full_html=True)
        plotly_mb = os.path.getsize(plotly_file) / 1e6
        chart_tree = lumeplot.scatterplot(x, y).render()
        for name, saved_tree in (("ready tree", tree), ("scatterplot", chart_tree)):
            saved = os.path.join(folder, "saved")
            lumeplot_save(saved_tree, file_name=saved, format="html")
            saved_mb = os.path.getsize(saved + ".html") / 1e6
            print(f"saved page ({name}), libraries inline: lumeplot {saved_mb:.2f} MB, plotly {plotly_mb:.2f} MB "
                  f"(ratio {saved_mb / plotly_mb:.2f})")
        live = os.path.join(folder, "live.html")
        pathlib.Path(live).write_text(ours[2], encoding="utf-8")
        chart = os.path.join(folder, "chart.html")
        chart_page = lumeplot_plot(chart_tree, return_html=True, silent=True)
        pathlib.Path(chart).write_text(chart_page, encoding="utf-8")
        canvas = _first_canvas({"lumeplot": live, "lumeplot scatterplot": chart, "plotly": plotly_file})
        if canvas is None:
            print("first canvas: skipped (no headless Chromium)")
        else:
            for name in ("lumeplot", "lumeplot scatterplot"):
                print(f"first canvas in Chromium: {name} {canvas[name]:.2f} s, plotly {canvas['plotly']:.2f} s; "
                      f"ratio {_verdict(canvas[name] / canvas['plotly'])}")
                report(f"first canvas in Chromium, {name} / plotly", canvas[name] / canvas["plotly"], 1.0)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
