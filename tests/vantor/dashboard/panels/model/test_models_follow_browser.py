"""Two pages on one store, in headless Chromium. On page A a model trained and registered in the
training panel is offered at once by the test, explainability, fairness and comparison panels,
and a model registered again under a taken name is the version the open test panel then tests.
Page B (another kernel) shown again lists what page A left in the store, and refuses, with a note,
a model that another kernel deleted meanwhile, filing no result for it. A second click on a
panel's open tab, and the page shown again, bring every panel up to date with the store. A copy of the whole store serves the same page."""

import os
import shutil

import numpy as np
import pandas as pd
import pytest

from store_pages import DIALOG as _DIALOG
from store_pages import OFFERED as _OFFERED
from store_pages import ROW_BUTTON as _ROW_BUTTON
from store_pages import SET_UP, accuracy_rows as _test_rows, register_elsewhere, shown_again as _shown_again
from store_pages import text as _text, train_and_register as _train_and_register, type_in as _type, wait as _wait
from voila_pages import wait_script

_SET_UP = SET_UP.replace("{experiment!r}", '"live"')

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
def store(tree_experiment, tmp_path_factory):
    """A store of the module's own: split set "L" with protected data and experiment "live" with
    the notebook's depth-3 tree "tree"."""
    home = str(tmp_path_factory.mktemp("live-pages"))
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(240, 3)), columns=["x1", "x2", "x3"])
    frame["y"] = (frame["x1"] + frame["x2"] * frame["x3"] + rng.normal(scale=0.5, size=240) > 0).astype(int)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", home)
        tree_experiment(frame, "L", "live")
        yield home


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
    experiment = register_elsewhere("L", "live", "dt")
    driver.execute_script("document.querySelector('.panel-test .v-list-item--active').click();")
    _wait(driver, lambda: "dt" in driver.execute_script(_OFFERED, "test"))
    experiment.delete_model(name="dt", dataset="L")
    driver.execute_script("""
        const panel = document.querySelector('.panel-test');
        Array.from(panel.querySelectorAll('.v-select'))
            .find(s => (s.querySelector('label') || {}).textContent === 'Select Model')
            .querySelector('.v-select__slot').click();""")
    wait_script(driver, """const item = Array.from(document.querySelectorAll('.menuable__content__active .v-list-item'))
        .find(e => e.textContent.trim().startsWith('dt (version ')); if (item) { item.click(); return true; } return false;""")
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
    experiment = register_elsewhere("L", "live", "side")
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


def test_a_copied_store_serves_its_data_set_and_models(pages, store, notebook, voila, console_errors, tmp_path):
    driver, base_url = pages
    copy = str(tmp_path / "store")
    shutil.copytree(store, copy, symlinks=True)
    notebook(voila[0], "page_c.ipynb", PAGE_B.format(home=copy))
    driver.get(base_url + "/voila/render/page_c.ipynb")
    rows = _wait(driver, lambda: _test_rows(driver), timeout=300)
    assert any(row and row[0] == "train" for row in rows)
    assert driver.execute_script(_OFFERED, "test") == ["tree"] and "DataSet: L" in _text(driver, "test")
    assert console_errors(driver) == []
