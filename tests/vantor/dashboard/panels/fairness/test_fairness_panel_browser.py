"""The fairness panel served by Voila to headless Chromium: with one group row, the Diagnose
tab's table and chart; a click on the third row highlights it and draws that row's chart."""

import pytest

from voila_pages import wait_script

PAGE = r'''
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.fairness_panel import FairnessPanel

add_share_data("screen_size", {"height": 800, "width": 1000})
panel = FairnessPanel(experiment=Experiment("fair-exp"))
widget = panel.show_panel()
panel.model_select.v_models = ["xgb"]
panel.model_select.vue_change_func(["xgb"])
editor = panel.switch_dict["settings"]["output_area"][0].children[0].children[0]
editor.children[3].fire_event("click", None)  # one row: "sex", its first against its second value
display(widget)
'''


@pytest.fixture(scope="module")
def page(store, voila, notebook, chromium):
    folder, base_url = voila
    notebook(folder, "fairness.ipynb", PAGE)
    chromium.get(base_url + "/voila/render/fairness.ipynb")
    wait_script(chromium, "return document.body.innerText.includes('Fairness Settings')", timeout=180)
    return chromium


# The segment axis names of the slicing charts on the page (titled for the group "sex"), once
# the only one shown is that of the feature asked for.
_SEGMENT_AXES = """
    if (typeof echarts === 'undefined') return null;
    const names = Array.from(document.querySelectorAll('[_echarts_instance_]'))
        .map(e => echarts.getInstanceByDom(e)).filter(c => c && !c.isDisposed())
        .map(c => c.getOption())
        .filter(o => ((o.title || [])[0] || {}).text === 'Slicing Fairness Test (sex)')
        .map(o => o.xAxis[1].name);
    return names.length === 1 && names[0] === arguments[0] ? names : null;"""

_ROWS = "Array.from(document.querySelectorAll('tr')).filter(r => r.querySelector('td.simple-row'))"


def test_diagnose_row_click_draws_that_rows_chart(page, console_errors):
    assert page.execute_script("return document.body.innerText.includes('Protected: ')")
    page.execute_script("""Array.from(document.querySelectorAll('.v-list-item'))
        .find(e => e.textContent.trim() === 'Diagnose').click();""")
    wait_script(page, "return document.body.innerText.includes('Threshold')", timeout=120)
    first = wait_script(page, "const rows = " + _ROWS + "; return rows.length ? rows[0].cells[0].innerText.trim() : null")
    wait_script(page, _SEGMENT_AXES, first)
    third = page.execute_script("const rows = " + _ROWS + "; rows[2].click(); return rows[2].cells[0].innerText.trim()")
    wait_script(page, "const rows = " + _ROWS + "; return rows[2].classList.contains('selected')")
    wait_script(page, _SEGMENT_AXES, third)
    assert page.execute_script("return document.querySelectorAll('tr.selected').length") == 1
    assert page.execute_script(
        "const rows = " + _ROWS + "; return rows.map(r => r.cells[6].innerText.trim())")[:3] == ["sex"] * 3
    assert console_errors(page) == []
