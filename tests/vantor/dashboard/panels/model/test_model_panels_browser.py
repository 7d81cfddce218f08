"""The model test panel served by Voila to headless Chromium: a click on a bar of the
reliability distance chart draws that feature's density into the placeholder, with no script
error, and Register then records the clicked feature; a second Register with nothing new says so."""

import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from voila_pages import wait_until

PAGE = r'''
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.test_panel import ModelTestPanel

add_share_data("screen_size", {"height": 800, "width": 1000})
display(ModelTestPanel(experiment=Experiment("mt")).show_panel())
'''

_INSTANCE = """
    function instanceOf(element) {
        const chart = typeof echarts === 'undefined' ? null : echarts.getInstanceByDom(element);
        return chart && !chart.isDisposed() ? chart : null;
    }"""
# The page's charts: element id, title, x-axis name and the first series' categories.
_CHARTS = _INSTANCE + """
    return Array.from(document.querySelectorAll('[_echarts_instance_]'))
        .map(e => [e, instanceOf(e)]).filter(p => p[1] && p[1].getOption())
        .map(p => {
            const option = p[1].getOption();
            return {id: p[0].id, title: ((option.title || [])[0] || {}).text,
                    xname: ((option.xAxis || [])[0] || {}).name,
                    categories: (((option.series || [])[0] || {}).data || []).map(d => (d.value || [])[0])};
        });"""


def _wait(driver, condition, timeout=60):
    return wait_until(condition, timeout, lambda: "charts: %r; log: %r" % (
        _charts(driver), [e["message"][:600] for e in driver.get_log("browser")][-8:]))


def _charts(driver):
    return driver.execute_script(_CHARTS) or []


@pytest.fixture(scope="module")
def page(store, voila, notebook, chromium, served_libraries):
    folder, base_url = voila
    notebook(folder, "model_test.ipynb", served_libraries + PAGE)
    chromium.get(base_url + "/voila/render/model_test.ipynb")
    _wait(chromium, lambda: chromium.execute_script(
        "return !!document.body && document.body.innerText.includes('GAP')"), timeout=180)
    return chromium


_SHOWN = "return document.body.innerText.includes(arguments[0])"


def test_the_model_select_shows_the_version_beside_the_name(page):
    shown = page.execute_script("""return Array.from(document.querySelectorAll('.v-select'))
        .filter(s => s.innerText.includes('Select Model')).map(s => s.innerText.replace(/\\s+/g, ' '))""")
    assert len(shown) == 1 and "(version 1)" in shown[0], shown


def test_a_bar_click_draws_its_density_and_registers_it(page, console_errors):
    from vantor.dashboard.experiment import Experiment

    page.execute_script("""Array.from(document.querySelectorAll('.v-list-item'))
        .find(e => e.textContent.trim() === 'Reliability').click();""")
    bars = _wait(page, lambda: [c for c in _charts(page) if c["title"] == "PSI (Worst vs. Base)"])[0]
    feature = next(name for name in bars["categories"][1:] if name != "x2")
    # A real mouse click at the middle of the bar.
    x, y, width, height = page.execute_script(_INSTANCE + """
        const element = document.getElementById(arguments[0]);
        const chart = instanceOf(element);
        const item = chart.getOption().series[0].data.find(d => d.value[0] === arguments[1]);
        const [x, y] = chart.convertToPixel({seriesIndex: 0}, [arguments[1], item.value[1] / 2]);
        element.scrollIntoView({block: "center"});
        return [x, y, element.offsetWidth, element.offsetHeight];""", bars["id"], feature)
    element = page.find_element(By.ID, bars["id"])
    ActionChains(page).move_to_element_with_offset(element, int(x - width / 2), int(y - height / 2)).click().perform()
    _wait(page, lambda: [c for c in _charts(page) if c["xname"] == feature and "Density" in (c["title"] or "")])
    assert console_errors(page) == []

    page.execute_script("""Array.from(document.querySelectorAll('.v-btn'))
        .find(b => b.querySelector('.mdi-file-edit-outline') && !b.textContent.includes('Register')).click();""")
    _wait(page, lambda: page.execute_script("""return Array.from(document.querySelectorAll('.v-btn'))
        .some(b => b.textContent.includes('Register') && b.offsetParent !== null)"""))
    page.execute_script("""Array.from(document.querySelectorAll('.v-btn'))
        .find(b => b.textContent.includes('Register') && b.offsetParent !== null).click();""")
    _wait(page, lambda: page.execute_script(_SHOWN, "TestSuite Registered"))
    listing = Experiment("mt").fs.list_registered_tests()
    inputs = [tags.get("inputs", "") for name, tags in zip(listing["Name"], listing["Tags"])
              if name.startswith("Reliability-Result")]
    assert any("'feature': '%s'" % feature in text for text in inputs)
    time.sleep(7)  # longer than a snackbar's own timer would give it
    assert page.execute_script(_SHOWN, "TestSuite Registered")

    # The same results again: nothing is filed, and the note says so (and stays).
    page.execute_script("""Array.from(document.querySelectorAll('.v-btn'))
        .find(b => b.textContent.includes('Register') && b.offsetParent !== null).click();""")
    nothing = "Nothing new to register: these results are registered already."
    _wait(page, lambda: page.execute_script(_SHOWN, nothing))
    time.sleep(2)
    assert page.execute_script(_SHOWN, nothing) and not page.execute_script(_SHOWN, "TestSuite Registered")
    assert len(Experiment("mt").fs.list_registered_tests()) == len(listing)
