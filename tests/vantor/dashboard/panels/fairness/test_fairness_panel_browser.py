"""The fairness panel served by Voila to headless Chromium: with one group row, the Diagnose
tab's table and chart; a click on the third row highlights it and draws that row's chart. A page
that opens with several models chosen greys the tabs that test one model, and opens them once
one is chosen, keeping the group rows added meanwhile."""

import json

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
        .map(e => echarts.getInstanceByDom(e)).filter(c => c && !c.isDisposed() && c.getOption())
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
    first = wait_script(page, "const rows = " + _ROWS + "; return rows.length ? rows[0].cells[1].innerText.trim() : null")
    # The group is in view at first sight, and the table's last column shows whole scrolled to it.
    assert page.execute_script("""
        const headers = Array.from(document.querySelectorAll('th'));
        const group = headers.find(th => th.textContent.trim() === 'Group');
        const box = group && group.closest('div[style*="overflow-x"]');
        if (!box || box.scrollLeft !== 0) return false;
        const seen = box.getBoundingClientRect(), cell = group.getBoundingClientRect();
        if (cell.left < seen.left - 1 || cell.right > seen.right + 1) return false;
        const last = headers.filter(th => box.contains(th)).pop();
        box.scrollLeft = box.scrollWidth;
        const shown = last.getBoundingClientRect().right <= box.getBoundingClientRect().right + 1;
        box.scrollLeft = 0;
        return shown;""")
    wait_script(page, _SEGMENT_AXES, first)
    third = page.execute_script("const rows = " + _ROWS + "; rows[2].click(); return rows[2].cells[1].innerText.trim()")
    wait_script(page, "const rows = " + _ROWS + "; return rows[2].classList.contains('selected')")
    wait_script(page, _SEGMENT_AXES, third)
    assert page.execute_script("return document.querySelectorAll('tr.selected').length") == 1
    assert page.execute_script(
        "const rows = " + _ROWS + "; return rows.map(r => r.cells[0].innerText.trim())")[:3] == ["sex"] * 3
    assert console_errors(page) == []


def _choose(page, label, position):
    """Open the select labelled `label` in the group editor and pick its item at `position`."""
    page.execute_script("""
        const field = Array.from(document.querySelectorAll('.v-select'))
            .find(s => (s.querySelector('label') || {}).textContent === arguments[0]);
        field.querySelector('.v-select__slot').click();""", label)
    wait_script(page, "return document.querySelector('.menuable__content__active .v-list-item')")
    page.execute_script("document.querySelectorAll('.menuable__content__active .v-list-item')[arguments[0]].click()",
                        position)


# The fairness bar chart's value axis and bar values, once it is drawn.
_FAIRNESS_BARS = """
    if (typeof echarts === 'undefined') return null;
    const options = Array.from(document.querySelectorAll('[_echarts_instance_]'))
        .map(e => echarts.getInstanceByDom(e)).filter(c => c && !c.isDisposed() && c.getOption()).map(c => c.getOption())
        .filter(o => ((o.title || [])[0] || {}).text === 'Group Fairness (AIR)');
    if (options.length !== 1) return null;
    const number = item => Array.isArray(item) ? item[item.length - 1]
        : (item !== null && typeof item === 'object') ? number(item.value) : item;
    const values = options[0].series.flatMap(s => s.data.map(number)).filter(v => typeof v === 'number');
    return values.length === arguments[0] ? {min: options[0].yAxis[0].min, max: options[0].yAxis[0].max, values}
        : null;"""


def test_disparity_chart_shows_a_ratio_above_one(page, console_errors):
    _click_tab = """Array.from(document.querySelectorAll('.v-list-item'))
        .find(e => e.textContent.trim() === arguments[0]).click();"""
    page.execute_script(_click_tab, "Settings")
    wait_script(page, "return document.body.innerText.includes('Protected Category')")
    # The same two groups the other way round: one of the two ratios is above 1.
    _choose(page, "Protected Category", 1)
    _choose(page, "Reference Category", 0)
    page.execute_script("Array.from(document.querySelectorAll('button'))"
                        ".find(b => b.textContent.trim() === 'ADD').click()")
    wait_script(page, "return document.body.innerText.split('Protected: ').length === 3")
    page.execute_script(_click_tab, "Disparity Metrics")
    chart = wait_script(page, _FAIRNESS_BARS, 2, timeout=120)
    assert max(chart["values"]) > 1
    assert chart["min"] <= min(0, *chart["values"]) and chart["max"] >= max(chart["values"])
    assert console_errors(page) == []


# The panel as it opens, with its own choice of models: the experiment's first three, here both.
PAGE_ALL = PAGE.replace('''panel.model_select.v_models = ["xgb"]
panel.model_select.vue_change_func(["xgb"])
''', "")
# The drawer's tabs: [name, greyed (disabled)] in order.
_TABS = """return Array.from(document.querySelectorAll('.v-navigation-drawer .v-list-item-group .v-list-item'))
    .map(e => [e.textContent.trim(), e.classList.contains('v-list-item--disabled')]);"""
_ONE_MODEL_TABS = ["Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding", "Bias Mitigation-Binning"]
_MODEL_SELECT = """Array.from(document.querySelectorAll('.v-navigation-drawer .v-select'))
    .find(s => s.__vue__ && s.__vue__.label === 'Select Model')"""
# The features of the Settings tab's group rows, in order.
_GROUP_ROWS = """return Array.from(document.querySelectorAll('.row'))
    .filter(r => r.children.length === 4 && r.children[1].innerText.startsWith('Protected: '))
    .map(r => r.children[0].innerText.trim());"""


def _toggle_model(page, name):
    """Tick or untick `name` in the model select's list, as a user does, and close the list."""
    from selenium.webdriver.common.keys import Keys

    field = page.execute_script("return " + _MODEL_SELECT + ".querySelector('input[type=text]');")
    field.click()  # the list opens only for a focused combobox
    wait_script(page, """const item = Array.from(document.querySelectorAll('.menuable__content__active .v-list-item'))
        .find(e => e.textContent.trim().startsWith(arguments[0] + ' (version '));
        if (item) { item.click(); return true; } return false;""", name)
    field.send_keys(Keys.ESCAPE)


def _greyed(page, greyed):
    """Wait until the one-model tabs are greyed (or not); the first two never are."""
    expected = [["Settings", False], ["Disparity Metrics", False]] + [[name, greyed] for name in _ONE_MODEL_TABS]
    wait_script(page, _TABS.replace("return ", "const tabs = ") + "return JSON.stringify(tabs) === arguments[0];",
                json.dumps(expected, separators=(",", ":")))


def test_the_one_model_tabs_open_with_one_model_chosen_and_the_groups_stay(page, voila, notebook, console_errors):
    from selenium.webdriver.common.action_chains import ActionChains

    folder, base_url = voila
    notebook(folder, "fairness_all.ipynb", PAGE_ALL)
    first = page.current_window_handle
    page.switch_to.new_window("tab")
    page.get(base_url + "/voila/render/fairness_all.ipynb")
    wait_script(page, "return document.body.innerText.includes('Protected Category')", timeout=180)
    assert page.execute_script(_GROUP_ROWS) == ["sex"]
    chosen = page.execute_script("return " + _MODEL_SELECT + ".querySelector('.v-select__selections').innerText")
    assert "(+1)" in chosen
    _greyed(page, True)
    # A user's click on the greyed Diagnose opens nothing: the group added after it shows in
    # the Settings tab, which stays.
    diagnose = page.execute_script("""return Array.from(document.querySelectorAll('.v-navigation-drawer .v-list-item'))
        .find(e => e.textContent.trim() === 'Diagnose');""")
    ActionChains(page).move_to_element(diagnose).click().perform()
    _choose(page, "Feature", 2)
    wait_script(page, """return Array.from(document.querySelectorAll('.v-select'))
        .find(s => (s.querySelector('label') || {}).textContent === 'Feature')
        .querySelector('.v-select__selections').innerText.trim() === 'grade';""")
    page.execute_script("Array.from(document.querySelectorAll('button'))"
                        ".find(b => b.textContent.trim() === 'ADD').click()")
    wait_script(page, _GROUP_ROWS.replace("return ", "const rows = ") + "return rows.length === 2;")
    assert page.execute_script(_GROUP_ROWS) == ["sex", "grade"]
    assert not page.execute_script("return document.querySelectorAll('.v-alert.error').length")
    # One model chosen: the tabs open, the groups are those of before.
    _toggle_model(page, "tree")
    _greyed(page, False)
    wait_script(page, "return document.body.innerText.includes('Protected Category')")
    assert page.execute_script(_GROUP_ROWS) == ["sex", "grade"]
    page.execute_script("""Array.from(document.querySelectorAll('.v-navigation-drawer .v-list-item'))
        .find(e => e.textContent.trim() === 'Diagnose').click();""")
    wait_script(page, "const rows = " + _ROWS + "; return rows.length > 0", timeout=120)
    assert page.execute_script("const rows = " + _ROWS + "; return rows.map(r => r.cells[0].innerText.trim())")[0] in (
        "sex", "grade")
    text = page.execute_script("return document.body.innerText")
    assert "Model cannot be empty" not in text and "Please set protected feature first" not in text
    # Both chosen again: greyed again, and the groups still there.
    _toggle_model(page, "tree")
    _greyed(page, True)
    page.execute_script("""Array.from(document.querySelectorAll('.v-navigation-drawer .v-list-item'))
        .find(e => e.textContent.trim() === 'Settings').click();""")
    wait_script(page, _GROUP_ROWS.replace("return ", "const rows = ") + "return rows.length === 2;")
    assert console_errors(page) == []
    page.close()
    page.switch_to.window(first)
