"""The example notebook served as a page, as `make dashboard` serves it, twice (two kernels) in
headless Chromium on a store of its own, with a user's data processing panel after its cells. Page
A trains and registers a new version of the example's tree; page B shown again marks its Test
panel's numbers "Out of date" before or as it recomputes them, never after the new numbers replaced
the old ones. The note that the experiment's data set is split shows in the data processing panel
alone, and only while the experiment's data is that split set."""

import pathlib
import time

import nbformat
import pytest

from panel_store import registered_store
from store_pages import accuracy_rows, shown_again, text, train_and_register, type_in, wait
from voila_pages import choose_setting, wait_script

EXAMPLE = pathlib.Path(__file__).parents[5] / "examples" / "dashboard.ipynb"
DATA, EXPERIMENT = "Demo-SimuCredit-Split", "Credit-Dashboard"

# The example's cells run as they are, after one that names the module's store.
PRELUDE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
from lumeplot.render.local_server.utils import add_share_data

add_share_data("screen_size", {{"height": 800, "width": 1000}})
'''

# Each panel's card as the example page draws it, the block around it marked `.panel-<name>` by
# its title, so that the page scripts of the other page tests find it.
_TAG_PANELS = """
    let found = 0;
    for (const card of document.querySelectorAll('.v-card')) {
        const title = card.querySelector('.v-navigation-drawer .v-list-item__title');
        const name = title && arguments[0][title.textContent.trim()];
        if (name) { card.parentElement.classList.add('panel-' + name); found += 1; }
    }
    return found === Object.keys(arguments[0]).length;"""
TITLES = {"Model Training": "training", "Model Test": "test", "Data Processing": "processing"}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with registered_store(tmp_path_factory.mktemp("example-page")) as home:
        yield home


def _open(driver, base_url):
    driver.get(base_url + "/voila/render/dashboard.ipynb")
    wait_script(driver, _TAG_PANELS, TITLES, timeout=600)
    wait(driver, lambda: accuracy_rows(driver) and "Running:" not in text(driver, "test")
         and "Max Depth" in text(driver, "training") or None, timeout=600)


@pytest.fixture(scope="module")
def pages(store, voila, chromium):
    """The example page B in the first browser tab, the same page A (a kernel of its own) in the
    second; page B in front."""
    folder, base_url = voila
    example = nbformat.read(str(EXAMPLE), as_version=4)
    example.cells.insert(0, nbformat.v4.new_code_cell(PRELUDE.format(home=store)))
    # A user's own cell after the example's: the data processing panel, on the example's split data.
    example.cells.append(nbformat.v4.new_code_cell("exp.data_process()"))
    example.metadata["kernelspec"] = {"name": "python3", "display_name": "test", "language": "python"}
    nbformat.write(example, str(pathlib.Path(folder) / "dashboard.ipynb"))
    _open(chromium, base_url)
    page_b = chromium.current_window_handle
    chromium.switch_to.new_window("tab")
    page_a = chromium.current_window_handle
    _open(chromium, base_url)
    chromium.switch_to.window(page_b)
    return chromium, page_a, page_b


def _tree_version():
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = LocalDataSet()
    ds.load_registered_data(DATA)
    listed = LocalModelZoo(ds, experiment_name=f"{DATA}:{EXPERIMENT}").list_registered_models()
    return int(listed.set_index("Name").loc["Tree", "Latest Version"])


def _shown(driver):
    """The Test panel's text and its accuracy table's rows (None while it draws none)."""
    return text(driver, "test"), accuracy_rows(driver)


def test_page_b_shown_again_marks_the_tree_page_a_replaced_before_it_recomputes_it(pages, console_errors):
    driver, page_a, page_b = pages
    shown, old = _shown(driver)
    assert "Out of date" not in shown and "Tree (version 1)" in shown
    before = _tree_version()
    # Page A trains a shallower tree in its training panel and registers it under the taken name.
    driver.switch_to.window(page_a)
    choose_setting(driver, "training", "Model Type", "DecisionTree")
    type_in(driver, "Model Name", "Tree")
    type_in(driver, "Max Depth", "2")
    train_and_register(driver, "Tree", replace=True)
    wait(driver, lambda: _tree_version() == before + 1)
    driver.switch_to.window(page_b)
    shown_again(driver)
    # What page B's Test panel shows from then on, until it says it recomputed.
    seen, done = [], f'Recomputed for "Tree" (version {before + 1})'
    deadline = time.monotonic() + 300
    while not seen or done not in seen[-1][0]:
        assert time.monotonic() < deadline, [shown[-300:] for shown, _ in seen[-3:]]
        seen.append(_shown(driver))
    marked = [i for i, (shown, _) in enumerate(seen) if "Out of date" in shown]
    running = [i for i, (shown, _) in enumerate(seen) if "Running:" in shown]
    new = [i for i, (_, rows) in enumerate(seen) if rows not in (None, old)]
    assert marked, [shown[-300:] for shown, _ in seen[:3]]
    # Marked before anything runs, or as it starts, and before the new numbers show.
    assert not running or marked[0] <= running[0], [shown[-300:] for shown, _ in seen[:marked[0] + 1]]
    assert new and marked[0] < new[0], [shown[-300:] for shown, _ in seen[:new[0] + 1]]
    assert all("Out of date" in seen[i][0] for i in running)
    assert console_errors(driver) == []


# The titles of the cards whose text says `arguments[0]`, and how often the page says it.
_SAYING = """
    const cards = Array.from(document.querySelectorAll('.v-card')).filter(c => c.querySelector('.v-navigation-drawer'));
    return [cards.filter(c => c.innerText.includes(arguments[0]))
                 .map(c => c.querySelector('.v-navigation-drawer .v-list-item__title').textContent.trim()),
            document.body.innerText.split(arguments[0]).length - 1];"""


def test_the_split_note_shows_in_the_processing_panel_only_and_while_the_data_is_split(pages, console_errors):
    from vantor.dashboard.experiment import Experiment

    driver, _, _ = pages
    note = "is split already"
    wait(driver, lambda: note in text(driver, "processing"))
    assert driver.execute_script(_SAYING, note) == [["Data Processing"], 1]
    # Another kernel binds the experiment to the data from before the split: the page shown again
    # offers it to process, and no panel says the note any more.
    Experiment(EXPERIMENT).data_load("Demo-SimuCredit", override=True)
    shown_again(driver)
    wait(driver, lambda: "DataSet: Demo-SimuCredit" in text(driver, "processing").splitlines()
         and note not in text(driver, "processing"))
    assert driver.execute_script(_SAYING, note) == [[], 0]
    assert console_errors(driver) == []
