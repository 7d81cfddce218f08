"""Two pages on one store, in headless Chromium. On page A a model trained and registered in the
training panel is offered at once by the test, explainability, fairness and comparison panels,
and a model registered again under a taken name is the version the open test panel then tests.
Page B (another kernel) shown again lists what page A left in the store, and refuses, with a note,
a model that another kernel deleted meanwhile, filing no result for it. A second click on a
panel's open tab, and the page shown again, bring every panel up to date with the store. A copy of the whole store serves the same page."""

import os
import shutil
import tempfile

import numpy as np
import pandas as pd
import pytest

from voila_pages import wait_script, wait_until

_SET_UP = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
import ipyvuetify as v
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment

add_share_data("screen_size", {{"height": 800, "width": 1000}})
exp = Experiment("live")
panels = {{}}


def show(name, panel_class):
    panels[name] = panel_class(experiment=exp)
    display(v.Html(tag="div", class_="panel-" + name, children=[panels[name].show_panel()]))
'''

PAGE_A = _SET_UP + r'''
from vantor.dashboard.panels.compare_panel import ModelComparePanel
from vantor.dashboard.panels.explainability_panel import ExplainabilityPanel
from vantor.dashboard.panels.fairness_panel import FairnessPanel
from vantor.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel
from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel
from vantor.dashboard.panels.test_panel import ModelTestPanel

for name, panel_class in (("training", ModelZooPanel), ("test", ModelTestPanel), ("explain", ExplainabilityPanel),
                          ("fairness", FairnessPanel), ("compare", ModelComparePanel),
                          ("leaderboard", ModelLeaderboardPanel)):
    show(name, panel_class)
panels["training"].change_model_type(None, "change", "DecisionTree")
panels["training"].name_wid.v_model = "dt"
'''

PAGE_B = _SET_UP + r'''
from vantor.dashboard.panels.test_panel import ModelTestPanel

show("test", ModelTestPanel)
'''


@pytest.fixture(scope="module")
def store(tree_experiment):
    """A store of the module's own: split set "L" with protected data and experiment "live" with
    the notebook's depth-3 tree "tree"."""
    home = tempfile.mkdtemp(prefix="vantor-live-pages-")
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(240, 3)), columns=["x1", "x2", "x3"])
    frame["y"] = (frame["x1"] + frame["x2"] * frame["x3"] + rng.normal(scale=0.5, size=240) > 0).astype(int)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", home)
        tree_experiment(frame, "L", "live")
        yield home


def _text(driver, panel):
    return driver.execute_script(
        "const p = document.querySelector('.panel-' + arguments[0]); return p ? p.innerText : '';", panel)


def _wait(driver, condition, timeout=120):
    return wait_until(condition, timeout, lambda: "log: %r" % [
        e["message"][:300] for e in driver.get_log("browser") if "Unsatisfied" not in e["message"]][-8:])


# The names a panel's "Select Model" offers, read from the select's own component (a closed menu
# renders no entries, and a solo select no label).
_OFFERED = """
    const panel = document.querySelector('.panel-' + arguments[0]);
    const select = Array.from(panel.querySelectorAll('.v-select'))
        .find(s => s.__vue__ && s.__vue__.label === 'Select Model');
    return select ? select.__vue__.items.map(String) : null;"""

_ROW_BUTTON = """
    const card = Array.from(document.querySelectorAll('.panel-training .v-card'))
        .find(c => c.innerText.trim().startsWith(arguments[0]));
    const row = card && Array.from(card.querySelectorAll('tr'))
        .find(tr => tr.querySelector('td') && tr.querySelector('td').textContent.trim() === arguments[1]);
    const button = row && Array.from(row.querySelectorAll('button')).find(b => b.innerHTML.includes(arguments[2]));
    if (button && !button.disabled) { button.click(); return true; }
    return false;"""

_DIALOG = """
    const d = Array.from(document.querySelectorAll('.v-dialog--active')).find(d => d.innerText.includes(arguments[0]));
    const b = d && Array.from(d.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[1]);
    if (b) { b.click(); return true; }
    return false;"""

_BUTTON = """
    const b = Array.from(document.querySelectorAll('.panel-training button')).find(b => b.textContent.trim() === 'Train');
    b.click(); return true;"""


def _type(driver, label, text):
    """Type `text` into the training panel's field `label` in place of its text, then leave it."""
    from selenium.webdriver.common.keys import Keys

    field = driver.execute_script("""return Array.from(document.querySelectorAll('.panel-training .v-text-field'))
        .find(f => (f.querySelector('label') || {}).textContent === arguments[0]).querySelector('input');""", label)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.BACK_SPACE)
    field.send_keys(text, Keys.TAB)


def _train_and_register(driver, name, replace=False):
    driver.execute_script(_BUTTON)
    wait_script(driver, _ROW_BUTTON.replace("button.click(); return true;", "return true;"),
                "Trained Model Leaderboard", name, "mdi-file-edit-outline", timeout=120)
    wait_script(driver, _ROW_BUTTON, "Trained Model Leaderboard", name, "mdi-file-edit-outline")
    if replace:
        wait_script(driver, _DIALOG, "Replace the registered model?", "Register")


def _test_rows(driver, panel="test"):
    """The model test panel's accuracy table: its rows as texts, once drawn."""
    return driver.execute_script("""
        const panel = document.querySelector('.panel-' + arguments[0]);
        if (!panel || !panel.innerText.includes('GAP')) return null;
        return Array.from(panel.querySelector('table').querySelectorAll('tr'))
            .map(r => Array.from(r.cells).map(c => c.innerText.trim()));""", panel)


def _register_elsewhere(name):
    """Register a stump as `name` in experiment "live", as another kernel would: from this process."""
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = LocalDataSet()
    ds.load_registered_data("L")
    zoo = LocalModelZoo(ds, experiment_name="L:live")
    X, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=1).fit(X, np.ravel(y)), name=name)
    experiment = Experiment("live")
    experiment.register_model(name, zoo)
    return experiment


@pytest.fixture(scope="module")
def pages(store, voila, notebook, chromium):
    folder, base_url = voila
    notebook(folder, "page_a.ipynb", PAGE_A.format(home=store))
    notebook(folder, "page_b.ipynb", PAGE_B.format(home=store))
    chromium.get(base_url + "/voila/render/page_a.ipynb")
    _wait(chromium, lambda: "Max Depth" in _text(chromium, "training")
          and all(_text(chromium, name) for name in ("test", "explain", "fairness", "compare", "leaderboard")),
          timeout=300)
    return chromium, base_url


def test_a_registration_and_a_replacement_reach_every_open_panel(pages, console_errors):
    driver, _ = pages
    page_a = driver.current_window_handle
    for panel in ("test", "explain", "fairness", "compare"):
        assert _wait(driver, lambda: driver.execute_script(_OFFERED, panel)) == ["tree"], panel
    before = _wait(driver, lambda: _test_rows(driver))

    _train_and_register(driver, "dt")
    for panel in ("test", "explain", "fairness", "compare"):
        _wait(driver, lambda: "dt" in (driver.execute_script(_OFFERED, panel) or []))
    assert "tree" in _text(driver, "test") and "dt" not in _text(driver, "test").split("Select Model")[0]

    # "tree" trained again as a stump and registered under its taken name: version 2 is the one
    # the open test panel shows and tests.
    _type(driver, "Model Name", "tree")
    _type(driver, "Max Depth", "1")
    _train_and_register(driver, "tree", replace=True)
    _wait(driver, lambda: "(version 2)" in _text(driver, "test"), timeout=180)
    after = _wait(driver, lambda: (lambda rows: rows if rows and rows != before else None)(_test_rows(driver)))
    assert after != before
    assert driver.current_window_handle == page_a and console_errors(driver) == []


def test_a_model_deleted_elsewhere_leaves_page_b_or_is_refused_there(pages, console_errors):
    from vantor.testsuite.local_testsuite import LocalTestSuite

    driver, base_url = pages
    page_a = driver.current_window_handle
    _wait(driver, lambda: "dt" in (driver.execute_script(_OFFERED, "test") or []))
    driver.switch_to.new_window("tab")
    page_b = driver.current_window_handle
    driver.get(base_url + "/voila/render/page_b.ipynb")
    _wait(driver, lambda: _test_rows(driver), timeout=300)
    assert "dt" in driver.execute_script(_OFFERED, "test")

    driver.switch_to.window(page_a)
    wait_script(driver, _ROW_BUTTON, "Registered Model Leaderboard", "dt", "mdi-delete")
    wait_script(driver, _DIALOG, "Delete the registered model?", "Delete")
    _wait(driver, lambda: "dt" not in driver.execute_script(_OFFERED, "test"))

    driver.switch_to.window(page_b)
    # Page B shown again lists what the store holds now.
    _wait(driver, lambda: "dt" not in driver.execute_script(_OFFERED, "test"))

    # A model page B offers, deleted by another kernel while page B is in front, is refused
    # when chosen there.
    experiment = _register_elsewhere("dt")
    driver.execute_script("document.querySelector('.panel-test .v-list-item--active').click();")
    _wait(driver, lambda: "dt" in driver.execute_script(_OFFERED, "test"))
    experiment.delete_model(name="dt", dataset="L")
    driver.execute_script("""
        const panel = document.querySelector('.panel-test');
        Array.from(panel.querySelectorAll('.v-select'))
            .find(s => (s.querySelector('label') || {}).textContent === 'Select Model')
            .querySelector('.v-select__slot').click();""")
    wait_script(driver, """const item = Array.from(document.querySelectorAll('.menuable__content__active .v-list-item'))
        .find(e => e.textContent.trim() === 'dt'); if (item) { item.click(); return true; } return false;""")
    _wait(driver, lambda: "no longer in the store" in _text(driver, "test"))
    assert "GAP" not in _text(driver, "test")  # no table of the model shown before
    # Register: nothing is chosen, so nothing is filed.
    driver.execute_script("""Array.from(document.querySelectorAll('.panel-test button'))
        .find(b => b.innerHTML.includes('mdi-file-edit-outline')).click();""")
    wait_script(driver, """const b = Array.from(document.querySelectorAll('.v-dialog--active button'))
        .find(b => b.textContent.trim() === 'Register'); if (b) { b.click(); return true; } return false;""")
    _wait(driver, lambda: "No model is selected" in _text(driver, "test"))
    assert len(LocalTestSuite(name="live").list_registered_tests()) == 0
    assert console_errors(driver) == []
    driver.close()
    driver.switch_to.window(page_a)


def _leaderboard_models(driver):
    return driver.execute_script("""return Array.from(document.querySelectorAll('.panel-leaderboard tbody tr'))
        .map(r => ((r.cells[0] || {}).textContent || '').trim());""")


def test_the_open_tab_and_the_page_shown_again_follow_the_store(pages, console_errors):
    driver, _ = pages
    assert "side" not in _leaderboard_models(driver)
    experiment = _register_elsewhere("side")
    try:
        # A second click on the open tab is the user's way to have it show the store anew.
        driver.execute_script("document.querySelector('.panel-test .v-list-item--active').click();")
        _wait(driver, lambda: "side" in (driver.execute_script(_OFFERED, "test") or []))
        # The page shown again: every panel, the leaderboards too, lists the store's models.
        for panel in ("explain", "fairness", "compare"):
            _wait(driver, lambda: _shown_again(driver) and "side" in (driver.execute_script(_OFFERED, panel) or []))
        _wait(driver, lambda: _shown_again(driver) and "side" in _leaderboard_models(driver))
        assert console_errors(driver) == []
    finally:
        experiment.delete_model(name="side", dataset="L")
    _wait(driver, lambda: _shown_again(driver) and "side" not in _leaderboard_models(driver))


def _shown_again(driver):
    """The page's window focused again, as when the user comes back to it (the page takes one
    such return a second)."""
    driver.execute_script("window.dispatchEvent(new Event('focus'));")
    return True


# The "Select Model" choices of a panel as the page draws them: the label shown, and the chosen
# entries in the colour of text one can change (not the grey of a disabled field).
_SELECT_LOOK = """
    const panel = document.querySelector('.panel-' + arguments[0]);
    const select = Array.from(panel.querySelectorAll('.v-select'))
        .find(s => s.__vue__ && s.__vue__.label === 'Select Model');
    const label = select.querySelector('label');
    const entry = select.querySelector('.v-select__selections span span');
    return [label && label.offsetParent !== null ? label.innerText.trim() : null,
            entry ? getComputedStyle(entry).color : null,
            getComputedStyle(panel.querySelector('.v-navigation-drawer .v-list-item__title')).color];"""


@pytest.mark.parametrize("panel", ["fairness", "compare"])
def test_the_model_selects_are_labelled_and_look_enabled(pages, panel):
    driver, _ = pages
    label, entry, title = driver.execute_script(_SELECT_LOOK, panel)
    assert label == "Select Model" and entry == title


def test_a_copied_store_serves_its_data_set_and_models(pages, store, notebook, voila, console_errors):
    driver, base_url = pages
    copy = os.path.join(tempfile.mkdtemp(prefix="vantor-live-copy-"), "store")
    shutil.copytree(store, copy, symlinks=True)
    notebook(voila[0], "page_c.ipynb", PAGE_B.format(home=copy))
    driver.get(base_url + "/voila/render/page_c.ipynb")
    rows = _wait(driver, lambda: _test_rows(driver), timeout=300)
    assert any(row and row[0] == "train" for row in rows)
    assert driver.execute_script(_OFFERED, "test") == ["tree"] and "DataSet: L" in _text(driver, "test")
    assert console_errors(driver) == []
