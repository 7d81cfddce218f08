"""One chart of every chart function, drawn in headless Chromium without a script error."""

import networkx as nx
import numpy as np
import pytest
from selenium.webdriver.support.ui import WebDriverWait

import lumeplot

RNG = np.random.default_rng(0)
X, Y, Z = RNG.normal(size=(3, 60))
GROUPS = np.repeat(["a", "b", "c"], 20)
TREE = {"name": "root", "children": [{"name": "left"}, {"name": "right", "children": [{"name": "leaf"}]}]}
AXES = [{"dim": 0, "name": "p"}, {"dim": 1, "name": "kind", "type": "category", "data": ["x", "y"]}]

GALLERY = {
    "scatterplot": lambda: lumeplot.scatterplot(X, Y, label=GROUPS, show_label="serie", smoother_order=1),
    "lineplot": lambda: lumeplot.lineplot([1, 2, 3, 1, 2, 3], [3, 1, 2, 2, 2, 1], label=list("pppqqq")),
    "barplot": lambda: lumeplot.barplot(["a", "b", "a"], [1, 2, 3], label=["p", "p", "q"], show_label="top"),
    "boxplot": lambda: lumeplot.boxplot([1, 2, 3, 4, 100], orient="vertical"),
    "heatmap": lambda: lumeplot.heatmap([[1, 2, 3], [4, 5, 6]], show_label=True, row_names=["r0", "r1"]),
    "histplot": lambda: lumeplot.histplot(X, label=GROUPS),
    "kdeplot": lambda: lumeplot.kdeplot(X, label=GROUPS, mean=True, scatter=True),
    "graphplot": lambda: lumeplot.graphplot(nx.path_graph(4)),
    "treeplot": lambda: lumeplot.treeplot([TREE, TREE]),
    "barstemplot": lambda: lumeplot.barstemplot(["f1", "f2"], [0.5, -0.2], stem_value=[0.3, -0.4], value=[1.5, 2.0]),
    "parallel": lambda: lumeplot.parallel(np.array([[1.0, "x"], [2.0, "y"]], dtype=object), AXES, labels=["r1", "r2"]),
    "scatter3Dplot": lambda: lumeplot.scatter3Dplot(X, Y, Z, label=GROUPS, show_label=True),
    "radarplot": lambda: lumeplot.radarplot(["s", "p", "s", "p"], [1, 2, 2, 1], ["a", "a", "b", "b"]),
    "wordcloud": lambda: lumeplot.wordcloud([{"name": "alpha", "value": 10}, {"name": "beta", "value": 5}]),
    "text": lambda: lumeplot.text([1, 2], [3, 4], ["one", "two"]),
    "surface3Dplot": lambda: lumeplot.surface3Dplot(
        [[x, y, x * y] for x in np.linspace(-1, 1, 5).tolist() for y in np.linspace(-1, 1, 5).tolist()]
    ),
    "ridgeplot": lambda: lumeplot.ridgeplot(X, GROUPS),
    "kde2Dplot": lambda: lumeplot.kde2Dplot(X, Y, label=GROUPS[:60], show_scatter=True),
}


@pytest.fixture(scope="module")
def browser(launch_chrome):
    driver, stop = launch_chrome()
    yield driver
    stop()


def _open(browser, path, page):
    path.write_text(page, encoding="utf-8")
    browser.get(path.as_uri())


@pytest.mark.parametrize("name", sorted(GALLERY))
def test_every_chart_draws(browser, console_errors, tmp_path, name):
    tree = GALLERY[name]().render()
    _open(browser, tmp_path / f"{name}.html", lumeplot.lumeplot_plot(tree, return_html=True, silent=True))
    WebDriverWait(browser, 60).until(lambda d: d.execute_script("return typeof myChart !== 'undefined'"))
    types = browser.execute_script("return myChart.getOption().series.map(function (s) { return s.type; })")
    assert types == [serie["type"] for serie in tree["series"]]
    assert browser.execute_script("return document.querySelector('canvas').width") > 0
    assert console_errors(browser) == []


def test_coloured_text_fragment_shows(browser, console_errors, tmp_path):
    fragment = lumeplot.colored_text("<i>train</i> test", ["train", "test"], np.array([0.5, 0.9]), silent=True)
    _open(browser, tmp_path / "text.html", "<html><body>" + fragment + "</body></html>")
    spans = browser.execute_script(
        "return Array.from(document.querySelectorAll('span')).map(function (s) {"
        " return [s.textContent, getComputedStyle(s).backgroundColor]; })"
    )
    assert [text for text, _ in spans] == ["train", "test"]
    assert all(colour.startswith("rgb") and colour != "rgba(0, 0, 0, 0)" for _, colour in spans)
    assert not browser.execute_script("return document.querySelector('i')")
    assert console_errors(browser) == []
