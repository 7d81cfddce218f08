"""Two pages on one store, in headless Chromium: page A trains and registers models, page B (another
kernel) tests, explains, compares and ranks them. Page B files the results of a model page A
replaced, and a post-hoc explanation of a row explained by the model's own interpretation
before; a click on the leaderboard's title lists what the store holds; once one panel of page B
caught up with a version another kernel made, every model select of the page names it. A tab
clicked again after another kernel replaced its model marks its old numbers out of date before
it recomputes them, and a register click made meanwhile files the recomputed results it then
shows."""

import time

import numpy as np
import pandas as pd
import pytest

from store_pages import OFFERED, SET_UP, accuracy_rows, register_elsewhere, shown_again, text, train_and_register, type_in, wait
from voila_pages import choose_setting, close_dialog, wait_script

EXPERIMENT = "shared"

PAGE_A = SET_UP + r'''
from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel

show("training", ModelZooPanel)
panels["training"].change_model_type(None, "change", "DecisionTree")
panels["training"].name_wid.v_model = "tree"
'''

PAGE_B = SET_UP + r'''
from vantor.dashboard.panels.compare_panel import ModelComparePanel
from vantor.dashboard.panels.explainability_panel import ExplainabilityPanel
from vantor.dashboard.panels.fairness_panel import FairnessPanel
from vantor.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel
from vantor.dashboard.panels.test_panel import ModelTestPanel

for name, panel_class in (("test", ModelTestPanel), ("explain", ExplainabilityPanel), ("fairness", FairnessPanel),
                          ("compare", ModelComparePanel), ("leaderboard", ModelLeaderboardPanel)):
    show(name, panel_class)
'''

B_PANELS = ("test", "explain", "fairness", "compare", "leaderboard")


@pytest.fixture(scope="module")
def store(tree_experiment, tmp_path_factory):
    """Split set "S" with protected data; experiment "shared" with a registered depth-3 "tree"."""
    from panel_store import registered_store

    rng = np.random.default_rng(5)
    frame = pd.DataFrame(rng.normal(size=(200, 3)), columns=["x1", "x2", "x3"])
    frame["y"] = (frame["x1"] - frame["x2"] * frame["x3"] + rng.normal(scale=0.5, size=200) > 0).astype(int)
    with registered_store(tmp_path_factory.mktemp("shared-pages")) as home:
        tree_experiment(frame, "S", EXPERIMENT)
        yield home


@pytest.fixture(scope="module")
def pages(store, voila, notebook, chromium):
    """Page B in the first browser tab, page A in the second; page B in front."""
    folder, base_url = voila
    for name, source in (("shared_a.ipynb", PAGE_A), ("shared_b.ipynb", PAGE_B)):
        notebook(folder, name, source.format(home=store, experiment=EXPERIMENT))
    chromium.get(base_url + "/voila/render/shared_b.ipynb")
    page_b = chromium.current_window_handle
    chromium.switch_to.new_window("tab")
    page_a = chromium.current_window_handle
    chromium.get(base_url + "/voila/render/shared_a.ipynb")
    chromium.switch_to.window(page_b)
    wait(chromium, lambda: all("Select Model" in text(chromium, name) for name in B_PANELS[:4])
         and "Registered Model Leaderboard" in text(chromium, "leaderboard")
         and "Running:" not in "".join(text(chromium, name) for name in B_PANELS), timeout=300)
    chromium.switch_to.window(page_a)
    wait(chromium, lambda: "Max Depth" in text(chromium, "training"), timeout=300)
    chromium.switch_to.window(page_b)
    return chromium, page_a, page_b


def _registered():
    from vantor.testsuite.local_testsuite import LocalTestSuite

    return LocalTestSuite(name=EXPERIMENT).list_registered_tests()["Name"].tolist()


def _of(names, tab):
    return len([name for name in names if name.split("-Result")[0] == tab])


# The register dialog that a panel's icon opened, and its note: the note's text while it shows,
# '' while hidden, null with no dialog open.
_OPEN_REGISTER = """
    const icon = document.querySelector('.panel-' + arguments[0] + ' .v-navigation-drawer .mdi-file-edit-outline');
    icon.closest('button').click();"""
_NOTE = """
    const d = Array.from(document.querySelectorAll('.v-dialog--active'))
        .find(d => d.innerText.includes('Register Test Results'));
    if (!d) return null;
    const w = d.querySelector('.v-snack__wrapper');
    return w && getComputedStyle(w).display !== 'none' ? w.innerText.trim() : '';"""
_IN_NOTE = """
    const d = Array.from(document.querySelectorAll('.v-dialog--active'))
        .find(d => d.innerText.includes('Register Test Results'));
    const b = d && Array.from(d.querySelectorAll(arguments[0])).pop();
    if (b) { b.click(); return true; }
    return false;"""


def register(driver, panel):
    """Click Register in `panel`'s register dialog; the note the click ends with."""
    driver.execute_script(_OPEN_REGISTER, panel)
    wait_script(driver, "return (function () {" + _NOTE + "})() !== null;", timeout=120)
    if driver.execute_script(_NOTE):  # an earlier click's note: closed first
        driver.execute_script(_IN_NOTE, ".v-snack__wrapper button")
        wait_script(driver, "return (function () {" + _NOTE + "})() === '';")
    driver.execute_script(_IN_NOTE, "button.primary")
    note = wait(driver, lambda: driver.execute_script(_NOTE), timeout=120)
    close_dialog(driver)
    wait_script(driver, "return (function () {" + _NOTE + "})() === null;")
    return note.replace("\n", " ").strip()


def _open_tab_again(driver, panel):
    driver.execute_script("document.querySelector('.panel-' + arguments[0] + ' .v-list-item--active').click();", panel)


def _replace_tree(driver, page_a, page_b, depth):
    """On page A, train "tree" to `depth` and register it over the registered one."""
    driver.switch_to.window(page_a)
    type_in(driver, "Model Name", "tree")
    type_in(driver, "Max Depth", str(depth))
    trained = "tree" in driver.execute_script("""
        const card = Array.from(document.querySelectorAll('.panel-training .v-card'))
            .find(c => c.innerText.trim().startsWith('Trained Model Leaderboard'));
        return card ? Array.from(card.querySelectorAll('td')).map(td => td.textContent.trim()) : [];""")
    train_and_register(driver, "tree", replace=True, trained=trained)
    wait(driver, lambda: "Model Registered" in text(driver, "training"))
    driver.switch_to.window(page_b)


def _tree_version():
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = LocalDataSet()
    ds.load_registered_data("S")
    listed = LocalModelZoo(ds, experiment_name=f"S:{EXPERIMENT}").list_registered_models("tree")
    return max(int(number) for number in listed["Version"])


def test_the_results_of_a_model_replaced_on_another_page_are_filed(pages, console_errors):
    driver, page_a, page_b = pages
    assert register(driver, "test").startswith(("TestSuite Registered: ",
                                                "Nothing new to register: these results are registered already."))
    before = _registered()
    _replace_tree(driver, page_a, page_b, depth=1 + _tree_version())
    version = _tree_version()
    _open_tab_again(driver, "test")
    wait(driver, lambda: f"(version {version})" in text(driver, "test") and "Running:" not in text(driver, "test"))
    assert register(driver, "test").startswith("TestSuite Registered: Performance-Result")
    # Every tab's result of the new version is filed, each beside its results of the old one.
    filed = _registered()
    for tab in ("Performance", "Reliability", "Robustness", "Resilience"):
        assert _of(filed, tab) == _of(before, tab) + 1, tab
    # Nothing changed since: the click says so and files nothing.
    after = len(_registered())
    assert register(driver, "test") == "Nothing new to register: these results are registered already."
    assert len(_registered()) == after
    assert console_errors(driver) == []


def test_a_post_hoc_explanation_of_a_row_explained_before_is_filed(pages, console_errors):
    driver, _, _ = pages
    driver.execute_script("""Array.from(document.querySelectorAll('.panel-explain .v-list-item'))
        .find(e => e.textContent.trim() === 'Local').click();""")
    wait(driver, lambda: "Method" in text(driver, "explain") and "Running:" not in text(driver, "explain"))
    register(driver, "explain")  # the model's own interpretation, the method a panel opens on
    local = [name for name in _registered() if name.startswith("Local-Result")]
    assert local
    # The kernel takes the page's messages in order: the click registers what the change drew.
    choose_setting(driver, "explain", "Method", "Post-hoc Explainability")
    assert register(driver, "explain").startswith("TestSuite Registered: Local-Result")  # what it filed
    assert len([name for name in _registered() if name.startswith("Local-Result")]) == len(local) + 1
    assert console_errors(driver) == []


def _leaderboard_models(driver):
    return driver.execute_script("""return Array.from(document.querySelectorAll('.panel-leaderboard tbody tr'))
        .map(r => ((r.cells[0] || {}).textContent || '').trim());""")


def test_a_click_on_the_leaderboards_title_lists_the_store(pages, console_errors):
    driver, _, _ = pages
    wait(driver, lambda: "tree" in _leaderboard_models(driver))
    experiment = register_elsewhere("S", EXPERIMENT, "side")
    try:
        # The panel of one tab lists no tabs: its title stands for its tab.
        driver.execute_script("document.querySelector('.panel-leaderboard .v-navigation-drawer .v-list-item').click();")
        wait(driver, lambda: "side" in _leaderboard_models(driver), timeout=60)
    finally:
        experiment.delete_model(name="side", dataset="S")
    shown_again(driver)
    wait(driver, lambda: "side" not in _leaderboard_models(driver), timeout=60)
    assert console_errors(driver) == []


# The chosen entries a panel's "Select Model" shows, as the page draws them.
_CHOSEN = """
    const select = Array.from(document.querySelectorAll('.panel-' + arguments[0] + ' .v-select'))
        .find(s => s.__vue__ && s.__vue__.label === 'Select Model');
    return select.querySelector('.v-select__selections').innerText.replace(/\\s+/g, ' ').trim();"""


def test_every_select_names_the_version_another_kernel_made(pages, console_errors):
    driver, _, _ = pages
    assert "tree" in driver.execute_script(OFFERED, "compare")
    # Made from this process, so that page B is not left and shown again (which would bring every
    # panel up to date on its own).
    register_elsewhere("S", EXPERIMENT, "tree", depth=1 + _tree_version())
    version = _tree_version()
    # One panel catches up (its open tab clicked again): the selects of the others follow.
    _open_tab_again(driver, "test")
    wait(driver, lambda: f"(version {version})" in text(driver, "test"))
    for panel in ("fairness", "compare"):
        wait(driver, lambda: f"tree (version {version})" in driver.execute_script(_CHOSEN, panel), timeout=60)
    assert console_errors(driver) == []


def _numbers(rows):
    """The numbers of the accuracy table's rows as the page shows them."""
    return [float(cell) for row in rows[1:] for cell in row[1:]]


def _filed_performance():
    """The latest registered performance result: its numbers to the 6 places the page shows,
    and the tags it was filed with."""
    from vantor.testsuite.local_testsuite import LocalTestSuite

    suite = LocalTestSuite(name=EXPERIMENT)
    listing = suite.list_registered_tests()
    row = listing[listing["Name"].str.startswith("Performance-Result")].iloc[0]  # newest first
    table = suite.load_registered_test(name=row["Name"], run_id=row["Id"])["table"]
    numbers = [round(float(cell), 6) for cells in table.values.tolist() for cell in cells[1:]]
    return numbers, row["Tags"]


def test_a_tab_whose_model_changed_elsewhere_says_so_and_files_what_it_shows(pages, console_errors):
    driver, _, _ = pages
    old = wait(driver, lambda: "Running:" not in text(driver, "test") and accuracy_rows(driver))
    register_elsewhere("S", EXPERIMENT, "tree", depth=1 + _tree_version())
    version = _tree_version()
    _open_tab_again(driver, "test")
    # What the panel shows from the click on, until it says it recomputed: the old numbers are
    # marked out of date before any tab runs, and the mark stays while they run.
    seen, done = [], f'Recomputed for "tree" (version {version})'
    deadline = time.monotonic() + 120
    while not seen or done not in seen[-1][0]:
        assert time.monotonic() < deadline, [page[-300:] for page, _ in seen[-3:]]
        shown = driver.execute_script(
            "const p = document.querySelector('.panel-test'); return [p.innerText, "
            "p.innerText.includes('GAP') ? Array.from(p.querySelector('table').querySelectorAll('tr'))"
            ".map(r => Array.from(r.cells).map(c => c.innerText.trim())) : null];")
        seen.append(shown)
    marked = [i for i, (page, _) in enumerate(seen) if "Out of date" in page]
    running = [i for i, (page, _) in enumerate(seen) if "Running:" in page]
    assert marked and running and marked[0] <= running[0], [page[:200] for page, _ in seen[:5]]
    assert all("Out of date" in seen[i][0] for i in running)
    assert all(rows in (None, old) for _, rows in seen[:marked[0]])
    # A click while the old numbers show files the recomputed ones, the ones on screen, and says so.
    note = register(driver, "test")
    assert note.startswith("TestSuite Registered: ")
    wait(driver, lambda: f'Registered the results recomputed for "tree" (version {version})' in text(driver, "test"))
    numbers, tags = _filed_performance()
    assert numbers == _numbers(accuracy_rows(driver)) != _numbers(old)
    assert f"'tree': {version}" in tags["source"]
    assert console_errors(driver) == []
