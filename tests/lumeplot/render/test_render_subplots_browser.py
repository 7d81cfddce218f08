"""A multi-panel chart drawn in headless Chromium: every grid gets its own drawing."""

from selenium.webdriver.support.ui import WebDriverWait

from lumeplot.plot.container import Figure, SubPlots
from lumeplot.plot.src.series import LineSeries

# non-transparent pixels inside each grid's rectangle, in grid order
PIXELS_PER_GRID = """
var model = myChart.getModel();
var canvas = document.querySelector('canvas');
var ratio = canvas.width / canvas.clientWidth;
var context = canvas.getContext('2d');
var counts = [];
for (var i = 0; model.getComponent('grid', i); i++) {
  var rect = model.getComponent('grid', i).coordinateSystem.getRect();
  var data = context.getImageData(rect.x * ratio, rect.y * ratio,
                                  Math.max(1, rect.width * ratio), Math.max(1, rect.height * ratio)).data;
  var count = 0;
  for (var k = 3; k < data.length; k += 4) { if (data[k] > 0) { count++; } }
  counts.push(count);
}
return counts;
"""


def test_every_grid_of_a_subplots_page_is_drawn(server, open_page, console_errors):
    plots = []
    for k in range(3):
        fig = Figure(series=[LineSeries(data=[[0, k], [1, k + 2], [2, k + 1]])])
        fig.set_title(f"plot {k}")
        plots.append(fig)
    sub = SubPlots(plots, chart_id="subplots-page")
    sub.set_animation(False)
    driver = open_page(sub.show(return_html=True, silent=True))
    counts = WebDriverWait(driver, 60).until(
        lambda d: (lambda c: c if len(c) == 3 and min(c) > 500 else False)(d.execute_script(PIXELS_PER_GRID))
    )
    assert len(counts) == 3
    tops = driver.execute_script(
        "return [0, 1, 2].map(function (i) {"
        " return myChart.getModel().getComponent('grid', i).coordinateSystem.getRect().y; });"
    )
    assert tops == sorted(tops) and len(set(tops)) == 3
    assert console_errors(driver) == []
