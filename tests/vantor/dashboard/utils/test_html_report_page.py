"""The standalone report page in headless Chromium, which reaches no other host."""

import json

import pytest

from browser_charts import drawn_report_charts
from lumeplot.render.frontend.html_template import library_script
from vantor.dashboard.utils import report

HOSTILE = "</script><img src=x onerror=\"window.pwned=1\">'\"\\ \u2028 \U0001F600 <!-- &amp;"


@pytest.fixture
def open_page(chromium, tmp_path):
    from selenium.webdriver.support.ui import WebDriverWait

    def load(page_or_builder, canvases=0):
        text = page_or_builder() if callable(page_or_builder) else page_or_builder
        page = tmp_path / "page.html"
        page.write_text(text, encoding="utf-8")
        chromium.get_log("browser")
        chromium.get(page.as_uri())
        WebDriverWait(chromium, 60).until(
            lambda d: d.execute_script("return document.readyState") == "complete"
            and len(d.find_elements("tag name", "canvas")) >= canvases)
        # Nothing but the page itself was asked for.
        assert chromium.execute_script("return performance.getEntriesByType('resource').length") == 0
        return chromium

    return load


def _texts(driver, selector):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent)", selector)


def _record(text, tables, plots):
    return {"name": text, "data": json.dumps(text), "model": text, "inputs": json.dumps({"k": text}),
            "tables": json.dumps(tables), "plots": json.dumps(plots)}


def _bar(title):
    return {"title": {"text": title}, "xAxis": {"type": "category", "data": ["a", "b"]}, "yAxis": {},
            "series": [{"type": "bar", "data": [1, 2]}]}


def test_empty_payload():
    page = report.create_html_reprt("suite", [])
    assert "var results = [];" in page and "<title>Vantor Report</title>" in page
    assert "<script src" not in page and "http" not in page.split("<style>")[1]


def test_hostile_texts_show_verbatim_and_run_nothing(open_page, console_errors):
    table = {"index": [0, HOSTILE], "columns": ["a", HOSTILE, ["lvl", "two"]],
             "data": [[1, HOSTILE, None], [2.5, "x", "y"]], "name": HOSTILE}
    records = [_record(HOSTILE, [table], [_bar(HOSTILE), _bar("b")]), _record("plain", [], [])]
    driver = open_page(lambda: report.create_html_reprt(HOSTILE, records), canvases=2)
    assert driver.title == "Vantor Report"
    assert _texts(driver, "h2") == ["Report: " + HOSTILE]
    assert _texts(driver, "h3") == [HOSTILE, "plain"]
    assert _texts(driver, ".item-right")[:3] == [json.dumps(HOSTILE), HOSTILE, json.dumps({"k": HOSTILE})]
    rows = driver.execute_script(
        "return Array.from(document.querySelectorAll('#tables-0 tr')).map(r => Array.from(r.children).map(c => c.textContent))")
    assert rows == [["", "a", HOSTILE, "lvl,two"], ["0", "1", HOSTILE, "null"], [HOSTILE, "2.5", "x", "y"]]
    assert _texts(driver, "#tables-0 h4") == [HOSTILE]  # a named table of several under its name
    charts = driver.execute_script(
        "return Array.from(document.querySelectorAll('#plots-0 > div')).map(d => [d.id, d.offsetWidth, d.offsetHeight, d.querySelectorAll('canvas').length])")
    assert charts == [["plot-0-0", 600, 500, 1], ["plot-0-1", 600, 500, 1]]
    assert driver.execute_script("return echarts.getInstanceByDom(document.getElementById('plot-0-0')).getOption().title[0].text") == HOSTILE
    assert driver.execute_script("return document.querySelectorAll('img').length + (window.pwned || 0)") == 0
    assert _texts(driver, "#plots-1") == [""] and console_errors(driver) == []


def test_a_chart_that_fails_leaves_the_tables_and_the_other_results(open_page):
    broken = {"series": [{"type": "bar", "data": [1]}]}  # a bar series without axes throws
    table = {"index": ["test"], "columns": ["AUC"], "data": [[0.5]]}
    records = [_record("first", [table], [broken, _bar("drawn")]), _record("second", [table], [_bar("also")])]
    driver = open_page(lambda: report.create_html_reprt("s", records), canvases=2)
    assert driver.execute_script("return echarts.version") == "5.5.0"
    assert _texts(driver, "#tables-0 td") == _texts(driver, "#tables-1 td") == ["test", "0.5"]
    assert _texts(driver, "#plot-0-0")[0].startswith("This chart could not be drawn: ")
    assert [driver.execute_script(
        f"return echarts.getInstanceByDom(document.getElementById('{id}')).getOption().title[0].text")
        for id in ("plot-0-1", "plot-1-0")] == ["drawn", "also"]


def test_exported_report_of_registered_results(open_page, console_errors, tmp_path):
    import pandas as pd

    from vantor.testsuite.local_testsuite import LocalTestSuite
    from vantor.utils.results import ValidationResult

    # Registry names refuse quotes and slashes; model, feature, title and cell take any text.
    named = "<img src=x onerror=window.pwned=1>"
    home = str(tmp_path / "store")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", home)
        ts = LocalTestSuite(name="suite " + named)
        # Words that read as JSON's missing numbers stay words; only the missing numbers are null.
        table = pd.DataFrame([[0.5, 0.25, HOSTILE], [0.75, 0.125, "x"], [float("nan"), float("-inf"), "nan"],
                              [float("inf"), 1.0, "Infinity Loop"]], columns=["AUC", "ACC", HOSTILE],
                             index=["train", "test", "NaN zone", "NaN"])
        ts.register(named, ValidationResult("accuracy", data="credit", model=HOSTILE, inputs={"k": HOSTILE},
                                            table=table, options={"chart_id": "x", **_bar(HOSTILE)}))
        path = tmp_path / "out" / "r.html"

        def export():
            ts.export_report(str(path))
            return path.read_text(encoding="utf-8")

        driver = open_page(export, canvases=1)
    assert driver.title == "Vantor Report" and _texts(driver, "h2") == ["Report: suite " + named]
    assert _texts(driver, "h3")[0].startswith(named)
    assert _texts(driver, ".item-right") == [json.dumps("credit"), json.dumps(HOSTILE), json.dumps({"k": HOSTILE})]
    rows = driver.execute_script(
        "return Array.from(document.querySelectorAll('#tables-0 tr')).map(r => Array.from(r.children).map(c => c.textContent))")
    assert rows == [["", "AUC", "ACC", HOSTILE], ["train", "0.5", "0.25", HOSTILE], ["test", "0.75", "0.125", "x"],
                    ["NaN zone", "null", "null", "nan"], ["NaN", "null", "1", "Infinity Loop"]]
    assert driver.execute_script(
        "var d = document.getElementById('plot-0-0'); return [d.offsetWidth, d.offsetHeight, d.querySelectorAll('canvas').length]") == [600, 500, 1]
    assert driver.execute_script("return echarts.getInstanceByDom(document.getElementById('plot-0-0')).getOption().title[0].text") == HOSTILE
    assert driver.execute_script("return document.querySelectorAll('img').length + (window.pwned || 0)") == 0
    assert console_errors(driver) == []


def _chart_of_every_kind():
    """One option tree of each chart function of the charting package, by its name."""
    import networkx as nx
    import numpy as np

    import lumeplot

    x, y, z = np.random.default_rng(0).normal(size=(3, 60))
    groups = np.repeat(["a", "b", "c"], 20)
    grid = np.linspace(-1, 1, 5).tolist()
    tree = {"name": "root", "children": [{"name": "left"}, {"name": "right"}]}
    axes = [{"dim": 0, "name": "p"}, {"dim": 1, "name": "kind", "type": "category", "data": ["x", "y"]}]
    charts = {
        "scatterplot": lumeplot.scatterplot(x, y, label=groups),
        "lineplot": lumeplot.lineplot([1, 2, 3], [3, 1, 2]),
        "barplot": lumeplot.barplot(["a", "b"], [1, 2]),
        "boxplot": lumeplot.boxplot([1, 2, 3, 4, 100]),
        "heatmap": lumeplot.heatmap([[1, 2, 3], [4, 5, 6]]),
        "histplot": lumeplot.histplot(x),
        "kdeplot": lumeplot.kdeplot(x),
        "graphplot": lumeplot.graphplot(nx.path_graph(4)),
        "treeplot": lumeplot.treeplot([tree]),
        "barstemplot": lumeplot.barstemplot(["f1", "f2"], [0.5, -0.2], stem_value=[0.3, -0.4], value=[1.5, 2.0]),
        "parallel": lumeplot.parallel(np.array([[1.0, "x"], [2.0, "y"]], dtype=object), axes, labels=["r1", "r2"]),
        "scatter3Dplot": lumeplot.scatter3Dplot(x, y, z, label=groups),
        "radarplot": lumeplot.radarplot(["s", "p", "s", "p"], [1, 2, 2, 1], ["a", "a", "b", "b"]),
        "wordcloud": lumeplot.wordcloud([{"name": "alpha", "value": 10}, {"name": "beta", "value": 5}]),
        "text": lumeplot.text([1, 2], [3, 4], ["one", "two"]),
        "surface3Dplot": lumeplot.surface3Dplot([[a, b, a * b] for a in grid for b in grid]),
        "ridgeplot": lumeplot.ridgeplot(x, groups),
        "kde2Dplot": lumeplot.kde2Dplot(x, y, label=groups, show_scatter=True),
    }
    return {name: chart.render() for name, chart in charts.items()}


def test_a_report_draws_a_chart_of_every_kind_offline(open_page, console_errors):
    from vantor.testsuite.local_testsuite import _page_json

    trees = _chart_of_every_kind()
    record = {"name": "every kind", "data": "null", "model": "null", "inputs": "{}", "tables": "[]",
              "plots": _page_json(list(trees.values()))}
    driver = open_page(lambda: report.create_html_reprt("gallery", [record]), canvases=len(trees))
    found = dict(zip(trees, drawn_report_charts(driver)))
    assert {name: series for name, (_, series, _) in found.items()} == {
        name: [serie["type"] for serie in tree["series"]] for name, tree in trees.items()}
    assert [name for name, (_, _, pixels) in found.items() if not pixels or min(pixels) == 0] == []
    assert console_errors(driver) == []


def test_a_report_carries_the_extensions_only_its_charts_need():
    def carried(option):
        page = report.create_html_reprt("s", [_record("r", [], [option])])
        return [name for name in ("echarts-gl", "echarts-wordcloud")
                if library_script(name + ".min.js") in page]

    assert carried(_bar("flat")) == []
    assert carried({"grid3D": {}, "series": [{"type": "scatter3D", "data": [[1, 2, 3]]}]}) == ["echarts-gl"]
    assert carried({"series": [{"type": "wordCloud", "data": []}]}) == ["echarts-wordcloud"]
