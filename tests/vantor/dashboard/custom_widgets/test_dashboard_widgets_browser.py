"""Every widget drawn by Voila in headless Chromium, inside a panel container."""

import pytest
from selenium.webdriver.common.by import By

from voila_pages import wait_script, wait_until

PAGE = r'''
import time
import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import display
from vantor.dashboard.custom_widgets import *
from vantor.dashboard.custom_widgets.container import PanelContainerWidget
from vantor.dashboard.custom_widgets.process import (
    BinningWidget, EncodingWidget, ImputationWidget, ScalingWidget, SplitAndSampleWidget)

status = widgets.Label("idle")
dialogs = dict(impute_widget=ImputationWidget(features=[]), binning_widget=BinningWidget(features=[]),
               encoding_widget=EncodingWidget(features=[]), scaling_widget=ScalingWidget(features=[]))
headers = [{"text": t, "value": v} for t, v in [("Feature", "name"), ("Type", "type"),
           ("Imputation", "imputation"), ("Binning", "binning"), ("Encoding", "encoding"),
           ("Scaling", "scaling")]]
# Nine features: two pages of the feature table.
rows = [{"name": name, "type": "numerical", "imputation": "-", "binning": "-", "encoding": "-", "scaling": "-"}
        for name in "abcdefghi"]
process = DataProcessWidget(headers=headers, rows=rows, used_rows=rows, target_features=["a"],
                            other_setting_widget=SplitAndSampleWidget(), **dialogs)
process.handle_select_feature_func = lambda features: setattr(
    status, "value", "ticked " + "".join(row["name"] for row in features))
chips = VantorChipSelect(items=["x", "y"], v_model=["x", "y"], class_="chips")
chips.on_event("change", lambda widget, event, data: setattr(status, "value", "chips " + ",".join(data)))
multi = VantorMultiSelect(items=["abcdefghijklmnopq", "second", "third"], v_models=["abcdefghijklmnopq", "second"],
                          max_display=1, max_text_length=8, class_="multi", versions={"second": 2, "third": 1})
multi.on_event("change", lambda widget, event, data: setattr(status, "value", "multi " + ",".join(data)))
registered = VantorRegisteredTable(
    headers=["Model", "Score"], desserts=[["<b>B</b>", 0.7], ["A", 0.5]],
    item_to_edit={"<b>B</b>": {"headers": ["Parameter", "Value"], "desserts": [["depth", "2"]]},
                  "A": {"headers": ["Parameter", "Value"], "desserts": []}})

def remove(row):
    registered.desserts = [r for r in registered.desserts if r != row]
    status.value = "removed " + row[0]

registered.on_click(remove)
# A binning dialog with a feature, beside a button that keeps the kernel busy for a while.
binning = BinningWidget(features=[{"name": "a", "type": "numerical", "unique": 3}])
binning.parent_set_func = lambda key, record: setattr(status, "value", "set " + record["a"])
busy = v.Btn(children=["Busy"])
busy.on_event("click", lambda *_: time.sleep(1.5))
records = [{"name": "credit", "Model": "GLM", "MSE": 0.5, "view_detail": "", "delete": ""}]
record_headers = [{"text": "Name", "value": "name"}, {"text": "MSE", "value": "MSE"},
                  {"text": "Delete", "value": "delete"}]
children = [
    VantorNumberField(v_model="5", label="n_grid", step=1),
    VantorRangeSlider(v_model=[0.2, 0.8]),
    chips,
    multi,
    VantorSimpleTable(headers=["Attribute", "Count"], desserts=[["rows", 3]]),
    VantorRowSelectableTable(headers=["Feature"], desserts=[["a"], ["b"]]),
    VantorRegisterTable(headers=["Model"], desserts=[["A"]], item_to_edit={"A": {"headers": [], "desserts": []}}),
    registered,
    VantorDatasetTable(headers=record_headers, items=records),
    VantorSelectDatasetTable(headers=record_headers, items=records),
    VantorRegisterDataTable(headers=record_headers, items=records, sort_metric="MSE"),
    VantorRegisteredDataTable(headers=record_headers + [{"text": "Parameter", "value": "param"}], items=records,
                              item_to_edit={"GLM": {"headers": ["Parameter", "Value"], "desserts": [["l1", "0"]]}}),
    RegistryWidget(headers=[{"text": "Name", "value": "name"}, {"text": "View", "value": "view_detail"}],
                   items=records),
    process,
    binning,
    busy,
    status,
]
container = PanelContainerWidget(
    menus=[{"icon": "mdi-check", "text": "First"}, {"icon": "mdi-database", "text": "Second"}],
    datasets=["credit", "bike"], right_widget=widgets.VBox(children), navigator_height="3000px")
container.handle_switch_tab = lambda index: setattr(status, "value", f"tab {index}")
display(container)
'''

BROKEN = r'''
import ipyvuetify as v
import traitlets
from IPython.display import display

class Broken(v.VuetifyTemplate):
    @traitlets.default("template")
    def _template(self):
        return '<template><v-btn class="broken">{{ undeclared_value }}</v-btn></template>'

display(Broken())
'''


@pytest.fixture(scope="module")
def page(voila, notebook, chromium):
    folder, base_url = voila
    notebook(folder, "widgets.ipynb", PAGE)
    notebook(folder, "broken.ipynb", BROKEN)
    chromium.get(base_url + "/voila/render/widgets.ipynb")
    wait_script(chromium, "return document.querySelectorAll('.v-data-table').length >= 6"
                    " && document.querySelector('.v-navigation-drawer')", timeout=120)
    return chromium


def _text(driver, selector):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent)", selector)


def test_every_widget_draws_without_console_errors(page, console_errors):
    assert console_errors(page) == []
    counts = page.execute_script("""
        const n = s => document.querySelectorAll(s).length;
        return {drawer: n('.v-navigation-drawer'), tables: n('.v-data-table'), simple: n('.v-simple-table'),
                selects: n('.v-select'), slider: n('.v-slider'), text: n('.v-text-field'),
                menus: n('.v-list-item')};
    """)
    assert counts["drawer"] == 1 and counts["slider"] == 1
    assert counts["tables"] >= 9  # 4 simple, 4 data tables, the registry and the feature table
    assert counts["selects"] >= 5
    body = page.execute_script("return document.body.innerText").lower()  # buttons show capitals
    for text in ("Task Setting", "Process and register", "Imputation", "Binning", "Encoding", "Scaling",
                 "Select Dataset", "First", "Second", "Attribute", "Parameters", "Delete"):
        assert text.lower() in body, text
    assert "selected" in page.execute_script(
        "return Array.from(document.querySelectorAll('tr.selected')).map(r => r.className).join(' ')")


def test_menu_entry_calls_the_tab_handler(page, console_errors):
    body = "return document.body.innerText"
    assert "tab 1" not in page.execute_script(body)
    page.execute_script("""
        Array.from(document.querySelectorAll('.v-list-item'))
            .find(e => e.textContent.trim() === 'Second').click();
    """)
    # The handler gets the index of the entry clicked, the second.
    wait_script(page, "return document.body.innerText.includes('tab ')")
    assert "tab 1" in page.execute_script(body) and "tab 0" not in page.execute_script(body)
    assert console_errors(page) == []


def test_delete_of_a_row_shown_as_text_runs_the_callback(page, console_errors):
    cells = _text(page, "td")
    assert "<b>B</b>" in cells
    page.execute_script("""
        const cell = Array.from(document.querySelectorAll('td')).find(td => td.textContent === '<b>B</b>');
        const buttons = cell.parentElement.querySelectorAll('button');
        buttons[buttons.length - 1].click();
    """)
    wait_script(page, "return document.body.innerText.includes('removed <b>B</b>')")
    assert "<b>B</b>" not in _text(page, "td")
    assert page.execute_script("return document.querySelectorAll('td b').length") == 0
    assert console_errors(page) == []


def test_select_all_ticks_every_feature_of_every_page(page, console_errors):
    box = "Array.from(document.querySelectorAll('.v-data-table')).find(t => t.innerText.includes('Imputation'))" \
          ".querySelector('thead .v-simple-checkbox')"
    page.execute_script(f"{box}.click()")
    wait_script(page, "return document.body.innerText.includes('ticked abcdefghi')")
    assert "9 of 9 features selected" in page.execute_script("return document.body.innerText")
    page.execute_script(f"{box}.click()")
    wait_script(page, "return document.body.innerText.includes('0 of 9 features selected')"
                      " && !document.body.innerText.includes('ticked a')")
    assert console_errors(page) == []


def test_a_chip_closes_and_the_kernel_hears_of_it(page):
    assert _text(page, ".chips .v-chip") == ["x\u00a0", "y\u00a0"]
    page.execute_script("document.querySelector('.chips .v-chip .v-chip__close').click()")
    wait_script(page, "return document.body.innerText.includes('chips y')")
    assert _text(page, ".chips .v-chip") == ["y\u00a0"]


_MULTI_LIST = """return Array.from(document.querySelectorAll('.menuable__content__active .v-list-item'))
    .map(e => [e.innerText.trim(), !!e.querySelector('.v-simple-checkbox .mdi-checkbox-marked')])"""


def test_multi_select_cuts_entries_counts_the_rest_and_lists_versions(page, console_errors):
    shown = page.execute_script(
        "return document.querySelector('.multi .v-select__selections').innerText")
    assert "abcdefgh..." in shown and "(+1)" in shown and "second" not in shown
    # The drop-down list: every name whole with its version, the chosen ones ticked.
    # A real click: the list opens only for a focused combobox.
    page.find_element(By.CSS_SELECTOR, ".multi input[type=text]").click()
    listed = wait_script(page, _MULTI_LIST.replace("return ", "const l = ") + "; return l.length === 3 ? l : null")
    assert listed == [["abcdefghijklmnopq", True], ["second (version 2)", True], ["third (version 1)", False]]
    # Choosing from the list hands on the names, without the version text.
    page.execute_script("document.querySelectorAll('.menuable__content__active .v-list-item')[2].click()")
    wait_script(page, "return document.body.innerText.includes('multi abcdefghijklmnopq,second,third')")
    page.execute_script("document.querySelector('.menuable__content__active .v-list-item .v-simple-checkbox').click()")
    wait_script(page, "return document.body.innerText.includes('multi second,third')")
    wait_script(page, "return document.querySelector('.multi .v-select__selections').innerText"
                      ".includes('second (version 2)')")
    page.execute_script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', keyCode: 27}))")
    assert console_errors(page) == []


_BINNING_CARD = """const card = Array.from(document.querySelectorAll('.menuable__content__active'))
    .find(m => m.innerText.includes('Binning Settings'));"""


def test_set_reads_the_bins_typed_right_before_it_on_a_busy_kernel(page):
    # While the kernel is busy the page holds back the typed state but sends the click at once.
    from selenium.webdriver.common.keys import Keys

    page.execute_script("""Array.from(document.querySelectorAll('.mdi-chart-histogram'))
        .find(i => !i.classList.contains('v-icon--disabled')).click();""")
    wait_script(page, _BINNING_CARD + "return card;")
    page.execute_script(_BINNING_CARD + """Array.from(card.querySelectorAll('.v-input--checkbox'))
        .find(c => c.innerText.includes('Apply to all numerical')).querySelector('input').click();""")
    bins = page.execute_script(_BINNING_CARD + """return Array.from(card.querySelectorAll('.v-text-field'))
        .find(f => f.innerText.includes('Bins')).querySelector('input');""")
    page.execute_script("Array.from(document.querySelectorAll('button'))"
                        ".find(b => b.textContent.trim() === 'Busy').click();")
    bins.send_keys(Keys.CONTROL, "a")
    bins.send_keys(Keys.BACK_SPACE)
    bins.send_keys("25")
    page.execute_script(_BINNING_CARD + """Array.from(card.querySelectorAll('button'))
        .find(b => b.textContent.trim() === 'Set').click();""")
    wait_script(page, "return document.body.innerText.includes('set Uniform')")
    assert "set Uniform: 25" in page.execute_script("return document.body.innerText")


def test_undeclared_template_name_is_reported(page, voila, console_errors):
    _, base_url = voila
    page.get(base_url + "/voila/render/broken.ipynb")
    wait_script(page, "return document.querySelector('.jp-OutputArea-output, .widget-output') !== null", timeout=120)
    errors = []  # each read of the console takes what it logged since the last

    def reference_error():
        errors.extend(console_errors(page))
        return any("ReferenceError" in entry for entry in errors)

    wait_until(reference_error, describe=lambda: f"no ReferenceError in the console: {errors}")
    assert page.execute_script("return document.querySelector('.broken')") is None
