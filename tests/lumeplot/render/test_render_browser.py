"""Rendered pages in a real headless Chromium, talking to the real local server."""

import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from lumeplot.render.local_server.local_storage import LocalStorage
from lumeplot.render.local_server.utils import add_share_data, get_resource
from lumeplot.render.utils import lumeplot_plot

DRAWN_PIXELS = """
var canvas = document.querySelector('canvas');
var data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
var count = 0;
for (var i = 3; i < data.length; i += 4) { if (data[i] > 0) { count++; } }
return count;
"""


def _wait_for(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def _screen_size():
    try:
        return get_resource("screen_size")
    except KeyError:
        return None


def test_page_draws_without_errors_and_reports_screen_size(server, open_page, console_errors, make_tree):
    LocalStorage.resources.pop("screen_size", None)
    tree = make_tree(auto_size=True, yAxis=[{"type": "value", "name": "y", "nameGap": "auto", "nameLocation": "center"}])
    driver = open_page(lumeplot_plot(tree, return_html=True, silent=True))
    assert driver.execute_script(DRAWN_PIXELS) > 1000
    size = _wait_for(_screen_size)
    assert set(size) == {"height", "width"} and size["width"] > 0
    gap = _wait_for(lambda: driver.execute_script("return myChart.getOption().yAxis[0].nameGap"))
    assert isinstance(gap, (int, float)) and gap > 16
    assert console_errors(driver) == []


def test_console_errors_are_seen(server, open_page, console_errors, make_tree):
    page = lumeplot_plot(make_tree(), return_html=True, silent=True).replace(
        "</script>\n</body>", "undefined_function();\n</script>\n</body>"
    )
    driver = open_page(page)
    assert any("undefined_function" in entry["message"] for entry in console_errors(driver))


def _bar_centre(driver, category, value):
    x, y = driver.execute_script(f"return myChart.convertToPixel({{seriesIndex: 0}}, ['{category}', {value} / 2]);")
    canvas = driver.find_element(By.CSS_SELECTOR, "canvas")
    size = canvas.size
    return x - size["width"] / 2, y - size["height"] / 2, canvas


def test_click_runs_the_python_function_and_fills_link_element(server, open_page, console_errors, make_tree):
    calls = []

    def drill_down(payload, record):
        calls.append((dict(payload), record["owner"]))
        child = make_tree(chart_id="drill", series=[{"type": "bar", "data": [5, 6, 7]}])
        return lumeplot_plot(child, return_html=True, silent=True)

    add_share_data("browser-click", {"func": drill_down, "link_id": "answer", "owner": "test"})
    event = {"type_": "click", "task": "singleselect", "event_id": "browser-click"}
    # Without animation the bar stands at its full height when it is clicked.
    page = lumeplot_plot(make_tree(event=event, animation=False), return_html=True, silent=True) + '\n<div id="answer"></div>'
    driver = open_page(page)
    x, y, canvas = _bar_centre(driver, "b", 2)
    ActionChains(driver).move_to_element_with_offset(canvas, int(x), int(y)).click().perform()
    WebDriverWait(driver, 60).until(
        lambda d: d.execute_script("var e = document.getElementById('drill'); return !!(e && e.querySelector('canvas'));")
    )
    assert calls == [({"selected": "b"}, "test")]
    assert get_resource("browser-click")["selected"] == "b"
    assert console_errors(driver) == []


def test_popup_shows_the_inner_page_with_the_same_option(server, open_page, console_errors, make_tree):
    name = 'quote " backtick ` dollar ${x} close </script> line\nbreak backslash \\ é'
    tree = make_tree(
        toolbox={"show": True, "popup": True, "feature": {}},
        series=[{"type": "bar", "name": name, "data": [1, 2, 3]}],
    )
    driver = open_page(lumeplot_plot(tree, return_html=True, silent=True))
    assert driver.execute_script("return option.series[0].name") == name
    driver.execute_script("myChart.getOption().toolbox[0].feature.myPopup.onclick()")
    inner_name = WebDriverWait(driver, 60).until(
        lambda d: d.execute_script(
            "var f = document.querySelector('iframe'); var w = f && f.contentWindow;"
            "return w && w.myChart && w.document.querySelector('canvas') ? w.option.series[0].name : null;"
        )
    )
    assert inner_name == name
    assert console_errors(driver) == []


def test_scatter_plugins_sizes_labels_tooltip_and_label_function(server, open_page, console_errors, make_tree):
    tree = make_tree(
        tooltip={"show": True, "custom_tooltip": True, "precision": 2},
        xAxis=[{"type": "value"}],
        yAxis=[
            {
                "type": "value",
                "nameGap": 30,
                "nameLocation": "center",
                "axisLabel": {"formatter_func": {"arguments": "value, index", "body": "return 'v=' + value;"}},
            }
        ],
        series=[
            {
                "type": "scatter",
                "symbolSize": "array_size",
                "label": "show_label",
                "data_dict": {"size": 3, "label": 4},
                "data": [{"value": [1, 2, "<b>tip</b>", 7, "first"]}, {"value": [2, 3000000, "t2", 12, "second"]}],
            }
        ],
    )
    driver = open_page(lumeplot_plot(tree, return_html=True, silent=True))
    sizes = driver.execute_script(
        "var d = myChart.getModel().getSeriesByIndex(0).getData();"
        "return [d.getItemVisual(0, 'symbolSize'), d.getItemVisual(1, 'symbolSize')];"
    )
    assert sizes == [7, 12]
    label = driver.execute_script("return option.series[0].label.formatter({value: [1, 2, 't', 7, 'first']})")
    assert label == "first"
    tip = driver.execute_script("return option.tooltip.formatter({value: [1, 2, '<b>tip</b>'], marker: ''})")
    assert tip == "&lt;b&gt;tip&lt;/b&gt;"
    assert driver.execute_script("return option.yAxis[0].axisLabel.formatter(5, 0)") == "v=5"
    assert driver.execute_script("return option.xAxis[0].axisLabel.formatter(3000000)") == "3.00e+6"
    assert console_errors(driver) == []


def test_tooltip_leaves_out_the_name_echarts_gives_an_unnamed_series(server, open_page, console_errors):
    from lumeplot import lineplot

    named = lineplot(x=[0.1, 0.2], y=[1.0, 2.0], label=["AUC", "AUC"])
    unnamed = lineplot(x=[0.1, 0.2], y=[1.0, 2.0])
    tips = []
    for fig in (named, unnamed):
        fig.set_tooltip(precision=2)
        driver = open_page(lumeplot_plot(fig.render(), return_html=True, silent=True))
        tips.append(driver.execute_script(
            "var name = myChart.getModel().getSeriesByIndex(0).name;"
            "return [name, option.tooltip.formatter({seriesName: name, value: [0.1, 1.2345], marker: ''})];"))
    assert tips[0][0] == "AUC" and tips[0][1].startswith("AUC: ")
    assert tips[1][0] == "series\u00000" and "series" not in tips[1][1]
    assert tips[1][1] == tips[0][1][len("AUC: "):]
    assert console_errors(driver) == []


SCATTER_3D = {
    "xAxis": None,
    "yAxis": None,
    "xAxis3D": {"type": "value", "min": 0, "max": 4},
    "yAxis3D": {"type": "value", "min": 0, "max": 4, "nameGap": "auto", "nameLocation": "center"},
    "zAxis3D": {"type": "value"},
    "grid3D": {},
    "series": [{"type": "scatter3D", "data": [[1, 2, 3, "a"], [2, 3, 1, "b"]]}],
}
WORD_CLOUD = {
    "xAxis": None,
    "yAxis": None,
    "series": [{"type": "wordCloud", "data": [{"name": "alpha", "value": 10}, {"name": "beta", "value": 5}]}],
}


@pytest.mark.parametrize("overrides", [SCATTER_3D, WORD_CLOUD], ids=["scatter3D", "wordCloud"])
def test_extension_libraries_draw_from_the_inlined_files(server, open_page, console_errors, make_tree, overrides):
    tree = make_tree(**overrides)
    driver = open_page(lumeplot_plot(tree, return_html=True, silent=True))
    assert driver.execute_script("return myChart.getOption().series[0].type") == overrides["series"][0]["type"]
    assert console_errors(driver) == []


def test_brush_selection_reaches_the_python_function(server, open_page, console_errors, make_tree):
    calls = []
    add_share_data("browser-brush", {"func": lambda payload, record: calls.append(payload) or "<i>done</i>", "link_id": "answer"})
    tree = make_tree(
        animation=False,
        xAxis=[{"type": "value"}],
        brush={"toolbox": ["rect"], "xAxisIndex": 0},
        event={"type_": "brushselected", "event_id": "browser-brush"},
        series=[{"type": "scatter", "name": "pts", "data": [[1, 1], [2, 2], [3, 3]]}],
    )
    driver = open_page(lumeplot_plot(tree, return_html=True, silent=True) + '\n<div id="answer"></div>')
    driver.execute_script(
        "myChart.dispatchAction({type: 'brush', areas: [{brushType: 'lineX', coordRange: [1.5, 3.5], xAxisIndex: 0}]});"
    )
    WebDriverWait(driver, 60).until(lambda d: d.execute_script("return document.getElementById('answer').innerHTML") == "<i>done</i>")
    assert calls == [{"selected": [{"series_index": 0, "series_name": "pts", "data_index": [1, 2]}]}]
    assert console_errors(driver) == []


HOSTILE = '</script><script>window.pwned = 1;</script><img src=x onerror="window.pwned = 2">`${window.pwned = 3}`\\'


def test_texts_from_data_run_no_script_in_either_page(server, open_page, console_errors, make_tree):
    tree = make_tree(
        chart_id='c"><img src=x onerror="window.pwned = 4">',
        title={"text": HOSTILE},
        toolbox={"show": True, "popup": True, "feature": {}},
        tooltip={"show": True, "custom_tooltip": True, "trigger": "item"},
        xAxis=[{"type": "category", "data": [HOSTILE, "b", "c"]}],
        yAxis=[{"type": "value", "name": HOSTILE, "nameGap": 30, "nameLocation": "center"}],
        series=[{"type": "bar", "name": HOSTILE, "data": [1, 2, 3]}],
    )
    driver = open_page(lumeplot_plot(tree, return_html=True, silent=True))
    driver.execute_script("myChart.dispatchAction({type: 'showTip', seriesIndex: 0, dataIndex: 0});")
    driver.execute_script("myChart.getOption().toolbox[0].feature.myPopup.onclick()")
    WebDriverWait(driver, 60).until(
        lambda d: d.execute_script(
            "var f = document.querySelector('iframe'); var w = f && f.contentWindow;"
            "return !!(w && w.myChart && w.document.querySelector('canvas'));"
        )
    )
    driver.execute_script(
        "document.querySelector('iframe').contentWindow.myChart.dispatchAction({type: 'showTip', seriesIndex: 0, dataIndex: 0});"
    )
    time.sleep(0.5)
    assert driver.execute_script("return option.title.text") == HOSTILE
    assert driver.execute_script("return document.querySelector('iframe').contentWindow.option.title.text") == HOSTILE
    pwned = driver.execute_script("return [window.pwned, document.querySelector('iframe').contentWindow.pwned]")
    assert pwned == [None, None]
    assert driver.find_elements(By.CSS_SELECTOR, "img") == []
    assert console_errors(driver) == []


# The bottom of the x-axis name's text, in chart pixels, and the chart's height.
_X_NAME_BOTTOM = """
var name = option.xAxis[0].name;
var texts = myChart.getZr().storage.getDisplayList(true).filter(function (el) {
    return el.style && el.style.text === name;
});
var rect = texts[0].getBoundingRect().clone();
rect.applyTransform(texts[0].getComputedTransform());
return [rect.y + rect.height, myChart.getHeight(), myChart.getOption().grid[0].bottom];
"""


@pytest.mark.parametrize("height, bottom", [(250, 26), (700, "5%")])
def test_the_x_axis_name_stays_inside_a_low_chart(server, open_page, console_errors, height, bottom):
    from lumeplot import scatterplot

    fig = scatterplot(x=[0.0, 0.5, 1.0], y=[1.0, 0.0, 2.0])
    fig.set_xaxis(axis_name="Status")
    tree = fig.render()
    tree["figsize"] = {"height": height, "width": 500}
    driver = open_page(lumeplot_plot(tree, return_html=True, silent=True))
    name_bottom, chart_height, grid_bottom = driver.execute_script(_X_NAME_BOTTOM)
    assert chart_height == height and name_bottom <= chart_height - 2
    assert grid_bottom == bottom  # a margin that holds the name already stays as it was
    assert console_errors(driver) == []
