"""The panels' test stores: a fresh tracking store, data sets registered in it, and models
registered in a data set's zoo."""

from contextlib import contextmanager

import numpy as np
import pytest

SCREEN = {"height": 800, "width": 1000}


@contextmanager
def registered_store(folder, **environment):
    """A fresh tracking store in the empty `folder` for the block (`MLFLOW_HOME` names it, with the
    other variables of `environment` set too) and the screen size a chart page would have posted;
    yields the folder. Take the folder from `tmp_path_factory`, which the run removes."""
    from lumeplot.render.local_server.utils import add_share_data

    home = str(folder)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", home)
        for name, value in environment.items():
            mp.setenv(name, value)
        add_share_data("screen_size", dict(SCREEN))
        yield home


def class_frame(rows, seed=0):
    """`rows` rows of three normal features "x1", "x2", "x3" and a 0/1 target "y" that x1 - x2
    and some noise decide."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    frame = pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2]})
    frame["y"] = (x[:, 0] - x[:, 1] + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    return frame


def register_data(frame, name, target="y", categorical=(), task_type=None, split_seed=None, protected=None):
    """`frame` registered as `name`: its `categorical` columns so typed, `target` and the task
    type set, split at random with `split_seed` (unless None) and given protected data (a frame,
    or a function of the data set that makes one). The registered set loaded back, named as
    registered, so the models fitted on it are tagged with it."""
    from vantor.data.local_dataset import LocalDataSet

    ds = LocalDataSet()
    ds.load_dataframe(frame)
    for column in categorical:
        ds.set_feature_type(column, "categorical")
    ds.set_target(target)
    if task_type is not None:
        ds.set_task_type(task_type)
    if split_seed is not None:
        ds.set_random_split(random_state=split_seed)
    if protected is not None:
        ds.set_protected_data(protected(ds) if callable(protected) else protected)
    ds.register(name=name)
    registered = LocalDataSet()
    registered.load_registered_data(name)
    return registered


def register_models(ds, experiment, models):
    """The (name, model) pairs of `models` fitted on the training split of `ds` and registered
    in its zoo of `experiment` ("<data set>:<experiment>")."""
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(ds, experiment_name=ds.name + ":" + experiment)
    X, y, _ = ds.get_X_y_data("train")
    for name, model in models:
        zoo.add_model(model.fit(X, np.ravel(y)), name=name)
        zoo.register(name)
    return zoo


def offered_names(select):
    """The registered names a single model select offers (its entries name them with versions)."""
    return [item["value"] if isinstance(item, dict) else item for item in select.items]


def shown_choice(select):
    """What a single model select shows for its choice: "tree (version 2)"."""
    return next((item["text"] for item in select.items if isinstance(item, dict) and item["value"] == select.v_model),
                select.v_model)


def choose_feature_type(panel, feature, kind):
    """Choose `kind` for `feature` in the panel's variable-type dialog, as the page sends it."""
    dialog = panel.whole_panel.children[0].children[-1].children[0].children[1]
    choices = dialog.children[0].children[1]
    assert [feature, kind] not in choices.features  # a choice the page can still send
    choices._handle_msg({"content": {"data": {"method": "custom", "content": {
        "event": "choose", "data": {"name": feature, "value": kind}}}}, "buffers": []})
