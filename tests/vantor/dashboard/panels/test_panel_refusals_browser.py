"""Number settings the panels cannot take, typed in headless Chromium: each is refused with an
alert naming the field and its range, before the tab runs. One page holds the data summary,
multivariate exploration, model test, fairness, weakness, explainability and tuning panels."""

import pytest
from selenium.webdriver.common.keys import Keys

from panel_store import class_frame, registered_store
from voila_pages import wait_script, wait_until

ROWS = 300

PAGE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
import ipyvuetify as v
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.data_summary_panel import DataSummaryPanel
from vantor.dashboard.panels.eda_multivariate_panel import EDAMultivariatePanel
from vantor.dashboard.panels.explainability_panel import ExplainabilityPanel
from vantor.dashboard.panels.fairness_panel import FairnessPanel
from vantor.dashboard.panels.model_tune_panel import ModelTunePanel
from vantor.dashboard.panels.test_panel import ModelTestPanel
from vantor.dashboard.panels.weakness_slicing_panel import WeaknessSlicingPanel

add_share_data("screen_size", {{"height": 800, "width": 1000}})
exp = Experiment("refusals")
fairness = FairnessPanel(experiment=exp)
shown = {{"summary": DataSummaryPanel(experiment=exp).show_panel(),
          "multivariate": EDAMultivariatePanel(experiment=exp).show_panel(),
          "test": ModelTestPanel(experiment=exp).show_panel(),
          "fairness": fairness.show_panel(),
          "weakness": WeaknessSlicingPanel(experiment=exp).show_panel(),
          "explain": ExplainabilityPanel(experiment=exp).show_panel(),
          "tune": ModelTunePanel(experiment=exp).show_panel()}}
fairness.model_select.v_models = ["tree"]
fairness.model_select.vue_change_func(["tree"])
editor = fairness.switch_dict["settings"]["output_area"][0].children[0].children[0]
editor.children[3].fire_event("click", None)  # one group row, so that Diagnose has a group
for name, widget in shown.items():
    display(v.Html(tag="div", class_="panel-" + name, children=[widget]))
'''


@pytest.fixture(scope="module")
def store(tree_experiment, tmp_path_factory):
    """The module's own store: experiment "refusals" on a split set with protected data and a
    registered decision tree."""
    with registered_store(tmp_path_factory.mktemp("refusals-page")) as home:
        _, ds = tree_experiment(class_frame(ROWS), "ref", "refusals")
        yield home, len(ds.get_X_y_data("test")[0])


@pytest.fixture(scope="module")
def page(store, voila, notebook, chromium, served_libraries):
    folder, base_url = voila
    notebook(folder, "refusals.ipynb", served_libraries + PAGE.format(home=store[0]))
    chromium.get(base_url + "/voila/render/refusals.ipynb")
    wait_script(chromium, """return ['summary', 'multivariate', 'test', 'fairness', 'weakness', 'explain', 'tune']
        .every(n => document.querySelector('.panel-' + n + ' .v-navigation-drawer'))""", timeout=300)
    return chromium


def _refused(label, low, high, value):
    return label, value, f'{label} must be from {low} to {high}; got "{value}"'


# (panel, tab (None: the panel's only one), field, value typed, the alert). The training
# panel's own form and names are refused in its page test.
REFUSALS = [
    ("summary", "Numeric", *_refused("n_bins", 1, 100, "0")),
    ("summary", "Numeric", *_refused("n_bins", 1, 100, "-3")),
    ("summary", "Numeric", *_refused("n_bins", 1, 100, "99999999")),
    ("multivariate", "PCA", *_refused("Num of Components", 1, 20, "0")),
    ("multivariate", "PCA", *_refused("Num of Components", 1, 20, "21")),
    ("multivariate", "PCA", *_refused("Sampling Proportion", 0, 1, "1.5")),
    ("multivariate", "PCA", "Sampling Proportion", "0",
     f"Sampling Proportion 0 takes none of the {ROWS} rows: choose a larger share (up to 1)"),
    ("test", "Robustness", *_refused("Noise Level", 0, 10, "-1")),
    ("test", "Robustness", *_refused("Noise Level", 0, 10, "11")),
    ("test", "Robustness", *_refused("Worst Ratio", 0, 1, "2")),
    ("test", "Robustness", *_refused("Random State", 0, 10000, "-3")),
    ("fairness", "Diagnose", *_refused("Num of Bins", 1, 30, "0")),
    ("fairness", "Diagnose", *_refused("Num of Bins", 1, 30, "31")),
    ("weakness", None, *_refused("Max Num of Bins", 1, 100, "0")),
    ("weakness", None, *_refused("Max Num of Bins", 1, 100, "-2")),
    ("weakness", None, *_refused("Max Num of Bins", 1, 100, "100000")),
    ("weakness", None, *_refused("Random State", 0, 10000, "-1")),
    ("explain", "Local", *_refused("Sample Index", 0, 10000, "-1")),
    ("explain", "Local", *_refused("Sample Index", 0, 10000, "99999")),
]

_IN_PANEL = "const panel = document.querySelector('.panel-' + arguments[0]);"


def _open_tab(driver, panel, tab):
    driver.execute_script(_IN_PANEL + """
        Array.from(panel.querySelectorAll('.v-list-item')).find(e => e.textContent.trim() === arguments[1]).click();""",
                          panel, tab)


def _field(driver, panel, label):
    return driver.execute_script(_IN_PANEL + """
        const fields = Array.from(panel.querySelectorAll('.v-navigation-drawer .v-text-field'))
            .filter(f => (f.querySelector('label') || {}).textContent === arguments[1] && f.offsetParent !== null);
        return fields.length === 1 && !fields[0].querySelector('input').disabled ? fields[0].querySelector('input') : null;""",
                                 panel, label)


def _type(driver, field, text):
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text, Keys.TAB)


_ALERT = _IN_PANEL + """
    return Array.from(panel.querySelectorAll('.v-alert')).filter(a => a.offsetParent !== null)
        .map(a => a.innerText.trim()).find(t => t === arguments[1]);"""


def _check(driver, panel, tab, label, value, message, opened):
    if tab is not None and (panel, tab) not in opened:
        _open_tab(driver, panel, tab)
        opened.add((panel, tab))
    # The tab's settings stand in the drawer once the tab has run.
    field = _wait_field(driver, panel, label)
    _type(driver, field, value)
    wait_until(lambda: driver.execute_script(_ALERT, panel, message), 60, lambda: "%s %s=%r: alerts %r" % (
        panel, label, value, driver.execute_script(_IN_PANEL + """return Array.from(panel.querySelectorAll('.v-alert'))
            .map(a => a.innerText.trim()).concat([panel.innerText.slice(-1500)]);""", panel)))


def _wait_field(driver, panel, label):
    return wait_until(lambda: _field(driver, panel, label), 180, lambda: f"the field {label} of {panel}")


def test_every_number_setting_refuses_what_its_run_cannot_take(page, store, console_errors):
    rows = store[1]
    opened = set()
    for panel, tab, label, value, message in REFUSALS + [
        ("explain", "Local", "Sample Index", str(rows),
         f'Sample Index must be from 0 to {rows - 1} (the rows of "test"); got {rows}'),
    ]:
        _check(page, panel, tab, label, value, message, opened)
    assert console_errors(page) == []


# A search row's fields the tuning panel reads when Tune is clicked: (field, value typed, the
# alert, a value it takes). Its first row tunes the XGBoost family's first setting, max_depth.
TUNE_REFUSALS = [
    ("n_grid", "0", 'max_depth: n_grid must be a whole number from 1 up; got "0"', "5"),
    ("Max", "", 'max_depth: Max needs a number; got ""', "10"),
    ("Min", "", 'max_depth: Min needs a number; got ""', "1"),
]


def _tune_field(driver, label):
    return driver.execute_script(_IN_PANEL + """
        const field = Array.from(panel.querySelectorAll('.v-text-field'))
            .find(f => (f.querySelector('label') || {}).textContent === arguments[1]);
        return field ? field.querySelector('input') : null;""", "tune", label)


def _click_in_tune(driver, text):
    driver.execute_script(_IN_PANEL + """
        Array.from(panel.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[1]).click();""",
                          "tune", text)


def test_the_tuning_rows_refuse_what_the_search_cannot_take(page, console_errors):
    from selenium.webdriver.common.keys import Keys

    _click_in_tune(page, "ADD")  # the first: a row of the tuned settings
    wait_until(lambda: _tune_field(page, "n_grid"), 60, lambda: "no search row")
    for label, value, message, good in TUNE_REFUSALS:
        field = _tune_field(page, label)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACK_SPACE)
        field.send_keys(value, Keys.TAB)
        _click_in_tune(page, "Tune")
        wait_script(page, _ALERT, "tune", message, timeout=60)
        _type(page, field, good)
    assert "Tuning Leaderboard" not in page.execute_script(_IN_PANEL + "return panel.innerText;", "tune")
    assert console_errors(page) == []


def test_the_first_umap_fit_says_why_it_is_long(page, console_errors):
    # The page's kernel has fitted no UMAP before: while it compiles, the panel says so.
    _open_tab(page, "multivariate", "UMAP")
    wait_script(page, _IN_PANEL + "return panel.innerText.includes(arguments[1]);", "multivariate",
                "UMAP compiles its code on first use in this kernel, then fits", timeout=120)
    wait_script(page, _IN_PANEL + "return !panel.innerText.includes('Running:');", "multivariate", timeout=300)
    assert console_errors(page) == []
