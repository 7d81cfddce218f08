"""The README tour's experiment opened again on a served page, in headless Chromium: the data set
is named after the built-in it was loaded from and registered under a name of the tour's own,
its zoo trained before the registration; the page, a kernel of its own, shows the tour's XGB model
in the model test panel and tests it."""

import pytest

from panel_store import registered_store
from store_pages import OFFERED, SET_UP, text, wait

PAGE = SET_UP.replace("{experiment!r}", '"tour"') + r'''
from vantor.dashboard.panels.test_panel import ModelTestPanel

show("test", ModelTestPanel)
'''


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """The tour's blocks as the README gives them, up to the experiment (the XGB model smaller)."""
    import vantor
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtXGBClassifier

    with registered_store(tmp_path_factory.mktemp("tour-page")) as home:
        ds = vantor.DataSet(name="credit")
        ds.load("TaiwanCredit")
        ds.set_target("FlagDefault")
        ds.set_random_split(test_ratio=0.2, random_state=0)
        zoo = vantor.ModelZoo(ds)
        zoo.add_model(VtXGBClassifier(name="XGB", max_depth=2, n_estimators=10))
        zoo.train_all()
        ds.register(name="credit")
        zoo.register("XGB")
        exp = Experiment("tour")
        exp.data_load("credit")
        exp.register_model("XGB", modelzoo=zoo)
        yield home


def test_the_tour_experiment_opened_again_shows_its_model_in_the_test_panel(store, voila, notebook, chromium,
                                                                             console_errors):
    folder, base_url = voila
    notebook(folder, "tour.ipynb", PAGE.format(home=store))
    chromium.get(base_url + "/voila/render/tour.ipynb")
    wait(chromium, lambda: "GAP" in text(chromium, "test"), timeout=300)
    assert chromium.execute_script(OFFERED, "test") == ["XGB"]
    assert "No related model is registered" not in text(chromium, "test")
    assert console_errors(chromium) == []
