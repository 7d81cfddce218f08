"""A panel drawn by Voila in headless Chromium: drawer, tabs, settings and both dialogs."""

import os

import pytest

from voila_pages import wait_script

PAGE = r'''
import os
import time
import types
import ipyvuetify as v
import ipywidgets as widgets
import pandas as pd
from IPython.display import display
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import (
    ConfirmDialog, custom_widgets_container, register_btn_popup, type_change_radio)
from vantor.data.local_dataset import LocalDataSet
from lumeplot.render.local_server.utils import add_share_data

add_share_data("screen_size", {"height": 800, "width": 1000})  # no waiting for the chart page

ds = LocalDataSet()
ds.load_dataframe(pd.DataFrame({"x1": [1.0, 2.0, 3.0], "c": ["a", "b", "a"]}))
status = widgets.Label("idle")

class Demo(BasePanel):
    def __init__(self, experiment):
        super().__init__(experiment=experiment, param_dict={
            "first": {"bins": {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 100},
                               "label": "n_bins"}},
            "second": {}})
        self.switch_dict = {key: {"panel_func": self._panel(key), "update_func": None, "icon": "mdi-grid",
                                  "display_name": name, "output_area": [], "latest_result": None}
                            for key, name in (("first", "First tab"), ("second", "Second tab"))}
        self.switch_dict["first"]["update_func"] = self._slow_update
        self.dataset_list = ["demo"]
        self.dataset_select = v.Select(items=["Raw"], v_model="Raw", label="DataSet: demo")

    def _panel(self, key):
        def panel():
            record = self.switch_dict[key]
            if not record["output_area"]:
                record["output_area"] = [v.Row(children=[self.display_card(widgets.Label("content of " + key))])]
        return panel

    def _slow_update(self):
        # Runs until the test has seen the page while it runs: the test then writes this file
        # (a few minutes are a guard only).
        deadline = time.monotonic() + 300
        while not os.path.exists("seen-running") and time.monotonic() < deadline:
            time.sleep(0.05)
        status.value = "updated " + str(self.param_dict["first"]["bins"]["output"])

    def show_panel(self):
        extra = custom_widgets_container([
            register_btn_popup(self.experiment.name, lambda: setattr(status, "value", "registered")),
            type_change_radio(self.ds, lambda group, event, value: setattr(status, "value", group.name + "=" + value)),
        ])
        self.panel_template(self.navigator(title="Demo Panel", tab_area=True, custom_widgets=[extra]))
        self.initialize_panel()
        self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
        return self.whole_panel

panel = Demo(types.SimpleNamespace(ds=ds, name="demo-exp"))
display(panel.show_panel())
display(status)
confirm = ConfirmDialog()
asker = v.Btn(children=["Delete it"])
asker.on_event("click", lambda *_: confirm.ask("Delete?", "The thing is deleted.",
                                               lambda: setattr(status, "value", "deleted"), confirm="Delete"))
display(v.Container(children=[asker, confirm.dialog]))
'''


def _click_text(driver, selector, text):
    driver.execute_script("""
        Array.from(document.querySelectorAll(arguments[0]))
            .find(e => e.textContent.trim() === arguments[1]).click();""", selector, text)


@pytest.fixture(scope="module")
def page(voila, notebook, chromium):
    folder, base_url = voila
    notebook(folder, "panel.ipynb", PAGE)
    chromium.get(base_url + "/voila/render/panel.ipynb")
    wait_script(chromium, "return document.body.innerText.includes('content of first')", timeout=150)
    return chromium


def test_panel_draws_and_switches_tabs(page, console_errors):
    body = page.execute_script("return document.body.innerText")
    for text in ("Demo Panel", "First tab", "Second tab", "Settings", "n_bins"):
        assert text in body, text
    assert page.execute_script("return document.querySelectorAll('.v-navigation-drawer img').length") == 1
    _click_text(page, ".v-list-item", "Second tab")
    wait_script(page, "return document.body.innerText.includes('content of second')")
    assert "n_bins" not in page.execute_script("return document.querySelector('.v-navigation-drawer').innerText")
    assert console_errors(page) == []


def test_dialogs_open_and_report_back(page, console_errors):
    page.execute_script("Array.from(document.querySelectorAll('.v-navigation-drawer button'))"
                        ".find(b => b.innerHTML.includes('mdi-cogs')).click()")
    wait_script(page, "return document.body.innerText.includes('Variable Type Settings')")
    page.execute_script("""
        const groups = document.querySelectorAll('.v-dialog--active .v-input--radio-group');
        Array.from(groups[1].querySelectorAll('.v-radio')).find(r => r.innerText.includes('Numeric'))
            .querySelector('input').click();""")  # the groups stand in name order: c, x1
    wait_script(page, "return document.body.innerText.includes('x1=numerical')")
    page.execute_script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', keyCode: 27}))")
    page.execute_script("Array.from(document.querySelectorAll('.v-navigation-drawer button'))"
                        ".find(b => b.innerHTML.includes('mdi-file-edit-outline')).click()")
    wait_script(page, "return document.body.innerText.includes('Register Test Results')")
    _click_text(page, ".v-dialog--active button", "Register")
    wait_script(page, "return document.body.innerText.includes('registered')")
    assert console_errors(page) == []


def _type_setting(driver, label, text):
    from selenium.webdriver.common.keys import Keys

    field = driver.execute_script("""
        return Array.from(document.querySelectorAll('.v-navigation-drawer .v-text-field'))
            .find(f => f.innerText.includes(arguments[0])).querySelector('input');""", label)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text, Keys.TAB)
    return field


def test_a_setting_out_of_range_is_refused_and_a_run_disables_the_controls(page, voila, console_errors):
    _click_text(page, ".v-list-item", "First tab")
    wait_script(page, "return document.body.innerText.includes('content of first')")
    field = _type_setting(page, "n_bins", "0")
    wait_script(page, """return Array.from(document.querySelectorAll('.v-alert'))
        .some(a => a.innerText.includes('n_bins must be from 1 to 100; got "0"'))""")
    assert "updated" not in page.execute_script("return document.body.innerText")
    _type_setting(page, "n_bins", "5")
    # While the update runs: the running text, and the setting cannot be changed.
    wait_script(page, "return document.body.innerText.includes('Running: first') && arguments[0].disabled", field)
    with open(os.path.join(voila[0], "seen-running"), "w", encoding="utf-8"):
        pass
    wait_script(page, "return document.body.innerText.includes('updated 5') && !arguments[0].disabled", field)
    assert console_errors(page) == []


_QUESTION = """return Array.from(document.querySelectorAll('.v-dialog--active'))
    .find(d => d.innerText.includes('The thing is deleted.'))"""


def test_a_confirmation_dialog_asks_before_acting(page, console_errors):
    def answer(button):
        page.execute_script(_QUESTION.replace("return ", "const d = ") + ";"
                            " Array.from(d.querySelectorAll('button'))"
                            ".find(b => b.textContent.trim() === arguments[0]).click();", button)

    _click_text(page, "button", "Delete it")
    wait_script(page, _QUESTION)
    answer("Cancel")
    wait_script(page, "return !(" + _QUESTION[len("return "):] + ")")
    assert "deleted" not in page.execute_script("return document.body.innerText.replace('The thing is deleted.', '')")
    _click_text(page, "button", "Delete it")
    wait_script(page, _QUESTION)
    answer("Delete")
    wait_script(page, "return Array.from(document.querySelectorAll('.widget-label'))"
                      ".some(l => l.innerText.trim() === 'deleted')")
    assert console_errors(page) == []
