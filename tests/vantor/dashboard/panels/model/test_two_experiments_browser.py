"""Two experiments on one store, each on its own served page and kernel, in headless Chromium:
page B runs the example notebook's first cell (its split copy of the demo credit set and a
decision tree "Tree" behind the guard `"Tree" not in zoo.list_registered_models()`); page C runs
the same cell on a copy of the demo set with two columns scaled, registered under a name of its
own for an experiment of its own. Each page's test panel finds and tests its own tree; each zoo
lists and loads only its own, C's split on the scaled values; C opened again registers nothing."""

import json
import pathlib

import numpy as np
import pytest

from panel_store import registered_store
from store_pages import OFFERED, SET_UP, accuracy_rows, text, wait

EXAMPLE = pathlib.Path(__file__).parents[5] / "examples" / "dashboard.ipynb"
SCALED = ("Mortgage", "Balance")


def _example_cell():
    """The example notebook's first code cell: the hub, its data set and its first model."""
    cells = json.loads(EXAMPLE.read_text(encoding="utf-8"))["cells"]
    return "".join(next(cell for cell in cells if cell["cell_type"] == "code")["source"])


def _edited(source, *edits):
    for before, after in edits:
        assert source.count(before) == 1, before  # the example's steps as this test knows them
        source = source.replace(before, after)
    return source


def _page(experiment, cell):
    return SET_UP.replace("{experiment!r}", repr(experiment)) + "\n" + cell.replace("{", "{{").replace("}", "}}") + r'''
from vantor.dashboard.panels.test_panel import ModelTestPanel

show("test", ModelTestPanel)
'''


PAGE_B = _page("Credit-Dashboard", _example_cell())
PAGE_C = _page("Prep-Dash", _edited(
    _example_cell(),
    ('DATA = "Demo-SimuCredit-Split"', 'DATA = "PrepCredit"'),
    ('Experiment("Credit-Dashboard")', 'Experiment("Prep-Dash")'),
    ('ds.set_protected_data(ds.raw_data[["Gender", "Race"]])',
     'ds.scale_numerical(features=%r, method="minmax")\n    ds.preprocess()' % list(SCALED)),
))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with registered_store(tmp_path_factory.mktemp("two-experiments")) as home:
        yield home


def _shown(driver, base_url, name, data):
    """Open the page `name` and wait for its test panel's accuracy table; its rows."""
    driver.get(base_url + f"/voila/render/{name}")
    rows = wait(driver, lambda: accuracy_rows(driver), timeout=300)
    shown = text(driver, "test")
    assert f"DataSet: {data}" in shown and "No related model is registered" not in shown
    assert driver.execute_script(OFFERED, "test") == ["Tree"]
    return rows


def _own_tree(data, experiment):
    """The data set `data` as registered, the names its zoo of `experiment` lists, and the tree it loads."""
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = LocalDataSet()
    ds.load_registered_data(data)
    zoo = LocalModelZoo(ds, experiment_name=f"{data}:{experiment}")
    listed = zoo.list_registered_models()
    return ds, listed["Name"].tolist(), listed["Latest Version"].tolist(), zoo.load_registered_model("Tree")


def _thresholds(ds, tree, feature):
    """The split thresholds of `tree` on `feature`."""
    tree = tree.estimator.tree_
    return tree.threshold[tree.feature == ds.feature_names.index(feature)]


def test_each_experiment_finds_and_tests_its_own_tree(store, voila, notebook, chromium, console_errors):
    from sklearn.metrics import roc_auc_score

    folder, base_url = voila
    notebook(folder, "page_b.ipynb", PAGE_B.format(home=store))
    notebook(folder, "page_c.ipynb", PAGE_C.format(home=store))
    _shown(chromium, base_url, "page_b.ipynb", "Demo-SimuCredit-Split")
    rows = _shown(chromium, base_url, "page_c.ipynb", "PrepCredit")

    split, split_names, split_versions, split_tree = _own_tree("Demo-SimuCredit-Split", "Credit-Dashboard")
    prep, prep_names, prep_versions, prep_tree = _own_tree("PrepCredit", "Prep-Dash")
    assert split_names == prep_names == ["Tree"] and split_versions != prep_versions
    # C's tree splits on the scaled values, B's on the raw ones.
    scaled = np.concatenate([_thresholds(prep, prep_tree, feature) for feature in SCALED])
    raw = np.concatenate([_thresholds(split, split_tree, feature) for feature in SCALED])
    assert len(scaled) and ((scaled >= 0) & (scaled <= 1)).all() and (raw > 1).any()
    # The test panel of page C shows C's tree's test AUC.
    X, y, _ = prep.get_X_y_data("test")
    header, test = rows[0], next(row for row in rows if row and row[0] == "test")
    auc = roc_auc_score(np.ravel(y), prep_tree.predict_proba(X)[:, 1])
    assert float(test[header.index("AUC")]) == pytest.approx(auc, abs=5e-7)

    # Page C opened again: its guard finds its own tree and registers no other version.
    assert _shown(chromium, base_url, "page_c.ipynb", "PrepCredit") == rows
    assert _own_tree("PrepCredit", "Prep-Dash")[2] == prep_versions
    assert console_errors(chromium) == []

