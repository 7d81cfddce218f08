"""The data summary panel served by Voila to headless Chromium: choosing "Numeric" and then a
feature row draws that feature's histogram in the page, with no script error."""

import pytest

from voila_pages import wait_script

PAGE = r'''
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.data_summary_panel import DataSummaryPanel

add_share_data("screen_size", {"height": 800, "width": 1000})
exp = Experiment("browser")
exp.data_load("A")
display(DataSummaryPanel(experiment=exp).show_panel())
'''


@pytest.fixture(scope="module")
def page(store, voila, notebook, chromium):
    folder, base_url = voila
    notebook(folder, "summary.ipynb", PAGE)
    chromium.get(base_url + "/voila/render/summary.ipynb")
    wait_script(chromium, "return document.body.innerText.includes('infinite cells (%)')", timeout=180)
    return chromium


# The titles of the charts the page has drawn (echarts instances on their elements).
_TITLES = """
    if (typeof echarts === 'undefined') return null;
    const titles = Array.from(document.querySelectorAll('[_echarts_instance_]'))
        .map(e => echarts.getInstanceByDom(e)).filter(c => c && !c.isDisposed() && c.getOption())
        .map(c => ((c.getOption().title || [])[0] || {}).text);
    return titles.includes(arguments[0]) ? titles : null;"""


def test_numeric_row_click_draws_its_histogram(page, console_errors):
    page.execute_script("""Array.from(document.querySelectorAll('.v-list-item'))
        .find(e => e.textContent.trim() === 'Numeric').click();""")
    wait_script(page, "return document.body.innerText.includes('Q2')")
    wait_script(page, _TITLES, "Histogram of x1")  # the tab draws its selected (first) row
    page.execute_script("""
        const rows = Array.from(document.querySelectorAll('tr'))
            .filter(r => r.querySelector('td.simple-row'));
        rows[2].click();""")
    wait_script(page, _TITLES, "Histogram of x3")
    assert page.execute_script(
        "return Array.from(document.querySelectorAll('tr.selected')).map(r => r.innerText.split('\\t')[0].trim())"
    ) == ["x3"]
    assert console_errors(page) == []
