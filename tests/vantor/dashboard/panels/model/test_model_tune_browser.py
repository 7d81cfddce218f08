"""The tuning panel served by Voila to headless Chromium: the same grid searched twice, and again
on the page reloaded (a new kernel), gives the same table, which says above it which fold it was
scored on; the tuner called with that fold gives the page's numbers."""

import pytest

from panel_store import class_frame, register_data, registered_store
from store_pages import SET_UP, text, wait
from voila_pages import wait_script

PAGE = SET_UP.replace("{experiment!r}", '"tune"') + r'''
from vantor.dashboard.panels.model_tune_panel import ModelTunePanel

show("tune", ModelTunePanel)
'''

# The button `arguments[0]` of the tuning panel, clicked once it is enabled: the first of its
# texts (the search space's ADD before the fixed parameters').
_CLICK = """const b = Array.from(document.querySelectorAll('.panel-tune button'))
    .find(b => b.textContent.trim() === arguments[0]);
    if (b && !b.disabled) { b.click(); return true; } return false;"""
# The note above the chart, and the leaderboard's rows as texts, of the run after the one whose
# note is marked: null until the run is done (its Tune button enabled again).
_RESULT = """
    const panel = document.querySelector('.panel-tune');
    const note = Array.from(panel.querySelectorAll('.text-caption')).find(e => e.innerText.startsWith('Scored on'));
    const tune = Array.from(panel.querySelectorAll('button')).find(b => b.textContent.trim() === 'Tune');
    if (!note || note.__vantorSeen || tune.disabled) return null;
    const card = Array.from(panel.querySelectorAll('.v-card'))
        .find(c => c.innerText.trim().startsWith('Tuning Leaderboard') && c.offsetParent !== null);
    const cells = r => Array.from(r.cells).map(c => c.innerText.trim());
    const rows = card ? Array.from(card.querySelectorAll('tbody tr')).map(cells) : [];
    if (!rows.length) return null;
    note.__vantorSeen = true;
    const headers = Array.from(card.querySelectorAll('thead th')).map(h => h.innerText.trim());
    return {note: note.innerText.trim(), headers, rows};"""


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A split classification set "T" of 300 rows in experiment "tune"."""
    from vantor.dashboard.experiment import Experiment

    with registered_store(tmp_path_factory.mktemp("tune-page")) as home:
        register_data(class_frame(300, seed=4), "T", task_type="Classification", split_seed=0)
        Experiment("tune").data_load("T")
        yield home


def _open(driver, base_url):
    driver.get(base_url + "/voila/render/tune.ipynb")
    wait(driver, lambda: "Tuning Parameters" in text(driver, "tune"), timeout=300)
    # One search row: the first parameter offered, over its default range.
    wait_script(driver, _CLICK, "ADD")
    wait(driver, lambda: "Parameter: Integer" in text(driver, "tune"))


def _tune(driver):
    wait_script(driver, _CLICK, "Tune")
    return wait_script(driver, _RESULT, timeout=240)


def test_the_same_search_gives_the_same_table_after_a_reload_too(store, voila, notebook, chromium, console_errors):
    import numpy as np
    from sklearn.model_selection import ShuffleSplit

    from vantor.dashboard.panels.config import build_model
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.tune import ModelTuneGridSearch

    folder, base_url = voila
    notebook(folder, "tune.ipynb", PAGE.format(home=store))
    _open(chromium, base_url)
    first = _tune(chromium)
    assert first["note"] == ("Scored on a fold of 20% of the 240 training rows drawn with seed 0: "
                             "cv=ShuffleSplit(n_splits=1, test_size=0.2, random_state=0), "
                             "the model seeded with random_state=0")
    assert first["headers"][:2] == ["index", "max_depth"] and len(first["rows"]) == 5
    assert _tune(chromium) == first
    _open(chromium, base_url)  # the page reloaded: a kernel of its own
    assert _tune(chromium) == first

    # The tuner called with the fold the note names scores the grid as the page does.
    ds = LocalDataSet()
    ds.load_registered_data("T")
    metric = first["headers"][2]
    depths = sorted(int(row[1]) for row in first["rows"])
    table = ModelTuneGridSearch(ds, build_model("VtXGBClassifier", random_state=0)).run(
        param_grid={"max_depth": depths}, metric=[metric],
        cv=ShuffleSplit(n_splits=1, test_size=0.2, random_state=0)).table
    by_call = {int(depth): score for depth, score in zip(table["max_depth"], np.round(table[metric], 4))}
    assert {int(row[1]): float(row[2]) for row in first["rows"]} == by_call
    assert console_errors(chromium) == []
