"""The explainability panel served by Voila to headless Chromium: in the Global tab a click on
an importance bar other than the top one draws that feature's effect chart into the linked
card, with no script error."""

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from browser_charts import CHARTS, KEEP_LIBRARIES
from explain_panel_data import make_hub
from voila_pages import wait_until

PAGE = r'''
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.explainability_panel import ExplainabilityPanel

add_share_data("screen_size", {"height": 800, "width": 1000})
exp = Experiment("xp-browser")
display(ExplainabilityPanel(experiment=exp).show_panel())
'''

_TITLES = CHARTS + "return charts().map(p => titleOf(p[1]));"

# The importance chart: its element, the feature of the bar below the top one, the top
# feature, and the middle of that bar relative to the element's centre.
_SECOND_BAR = CHARTS + """
    const [element, chart] = charts().find(p => titleOf(p[1]) === 'Feature Importance');
    element.scrollIntoView({block: 'center'});
    const option = chart.getOption();
    const names = option.yAxis[0].data;
    const last = names.length - 1;
    const item = option.series[0].data[last - 1];
    const value = typeof item === 'object' ? (Array.isArray(item.value) ? item.value[0] : item.value) : item;
    const [x, y] = chart.convertToPixel({seriesIndex: 0}, [value / 2, names[last - 1]]);
    if (!element.id) element.id = 'importance-chart';
    return [element.id, names[last - 1], names[last], x - element.offsetWidth / 2, y - element.offsetHeight / 2];"""


def _wait(driver, condition, timeout=60):
    return wait_until(condition, timeout, lambda: "charts: %r; log: %r" % (
        driver.execute_script(_TITLES), [e["message"][:400] for e in driver.get_log("browser")
                                         if "Unsatisfied" not in e["message"]][-12:]))


@pytest.fixture(scope="module")
def page(ds, fitted, voila, notebook, chromium):
    make_hub("xp-browser", ds, {"xgb": fitted["xgb"]})
    folder, base_url = voila
    notebook(folder, "explain.ipynb", PAGE)
    chromium.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": KEEP_LIBRARIES})
    # Navigate from a script: the driver's own navigation would wait on the whole page load.
    chromium.execute_script("window.location.href = arguments[0];", base_url + "/voila/render/explain.ipynb")
    _wait(chromium, lambda: "Feature Importance" in chromium.execute_script(_TITLES), timeout=240)
    return chromium


def test_click_on_a_lower_bar_draws_its_effect(page, console_errors):
    chart_id, name, top, dx, dy = page.execute_script(_SECOND_BAR)
    assert name != top
    titles = _wait(page, lambda: [t for t in page.execute_script(_TITLES) if t.startswith(top + " (")])
    assert not any(title.startswith(name + " (") for title in page.execute_script(_TITLES))
    element = page.find_element(By.ID, chart_id)
    ActionChains(page).move_to_element_with_offset(element, int(dx), int(dy)).click().perform()
    _wait(page, lambda: any(title.startswith(name + " (") for title in page.execute_script(_TITLES)))
    assert titles and console_errors(page) == []
