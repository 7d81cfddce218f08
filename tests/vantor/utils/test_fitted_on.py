"""What a model was fitted on travels with it: every road that makes a new object (a copy, a
pickle, the store, a fit by hand, a refit) keeps every check, and steps that leave the model's
inputs equal refuse nothing."""

import copy
import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.metrics import roc_auc_score

from vantor import TestSuite
from vantor.data.local_dataset import LocalDataSet
from vantor.models import LocalModelZoo, VtLogisticRegression
from vantor.models.local_model_zoo import SCORES_TAG

INPUTS = ("x1", "x2", "x3")
EXPERIMENT = "fitted-on-table"


@pytest.fixture(scope="module", autouse=True)
def own_store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("fitted-on-store")))
        yield


def _frame():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(300, 4)), columns=["x1", "x2", "x3", "x4"])
    frame["w"] = rng.uniform(0.5, 2.0, size=300)
    frame["y"] = (frame.x1 - frame.x2 + rng.normal(0, 0.7, size=300) > 0).astype(int)
    return frame


def _dataset(frame=None, name="fitted-on"):
    ds = LocalDataSet(name=name)
    ds.load_dataframe(_frame() if frame is None else frame)
    ds.set_target("y")
    ds.set_inactive_features(["x4", "w"])
    ds.set_random_split(random_state=0)
    return ds


def _model():
    return VtLogisticRegression(name="m", C=1.0)


def _by_hand(ds):
    return _model().fit(*ds.get_X_y_data("train")[:2])


def _zoo(ds):
    zoo = LocalModelZoo(ds, experiment_name=EXPERIMENT)
    zoo.add_model(_model())
    zoo.train("m")
    return zoo


def _from_zoo(zoo):
    return zoo.dataset, zoo.get_model("m"), zoo


def _named_frame(ds):
    rows = ds.data.iloc[ds.train_idx]
    return ds, _model().fit(rows[list(INPUTS)], rows["y"]), None


def _deepcopied_suite(ds):
    suite = copy.deepcopy(TestSuite(ds, _by_hand(ds)))
    return suite.get_dataset(), suite.get_model(), None


def _pickled(ds):
    return ds, pickle.loads(pickle.dumps(_by_hand(ds))), None


_registered = iter(range(10_000))


def _registered_and_loaded(ds):
    zoo = _zoo(ds)
    name = f"fitted-on-{next(_registered)}"
    ds.register(name=name)
    zoo.register("m", register_name=name + "-m")
    loaded = LocalDataSet()
    loaded.load_registered_data(name)
    again = LocalModelZoo(loaded, experiment_name=EXPERIMENT + "-loaded")
    return loaded, again.load_registered_model(name + "-m"), None


def _refit_in_place(ds):
    zoo = _zoo(ds)
    model = zoo.get_model("m")
    model.set_params(C=0.5)
    model.fit(*ds.get_X_y_data("train")[:2])
    return ds, model, zoo


def _pipeline_step(ds):
    """A pipeline saves the data set, a later step splits it anew and fits: the model is filed
    with the state it was fitted on, and both are loaded back."""
    from vantor.automation.pipeline import Pipeline

    name = f"fitted-on-pipe-{next(_registered)}"
    pipe = Pipeline(name)
    pipe.add_step("prep", lambda: ds, save_data=True)
    pipe.add_step("fit", lambda data: (data.set_random_split(random_state=5), _by_hand(data))[1], parent="prep",
                  save_model=True)
    pipe.run()
    version = max(pipe.model_zoo.list_registered_models(name="m", format="list"), key=lambda v: int(v["version"]))
    back = LocalDataSet()
    back.load_registered_data(version["tags"]["dataset"])
    return back, LocalModelZoo(back, experiment_name=name + "-Models").load_registered_model("m"), None


# Each road to a fitted model: (the data set to change, the model, its zoo or None).
ROADS = {
    "zoo": lambda ds: _from_zoo(_zoo(ds)),
    "fit on handed-out arrays": lambda ds: (ds, _by_hand(ds), None),
    "fit on a named frame": _named_frame,
    "copy.copy of the model": lambda ds: (ds, copy.copy(_by_hand(ds)), None),
    "deepcopy of the model": lambda ds: (ds, copy.deepcopy(_by_hand(ds)), None),
    "deepcopy of the data set": lambda ds: (lambda model: (copy.deepcopy(ds), model, None))(_by_hand(ds)),
    "deepcopy of the suite": _deepcopied_suite,
    "deepcopy of the zoo": lambda ds: _from_zoo(copy.deepcopy(_zoo(ds))),
    "pickle round trip": _pickled,
    "register and load": _registered_and_loaded,
    "refit in place": _refit_in_place,
    "pipeline step": _pipeline_step,
}


def _reordered(ds, model):
    """The same rows, target, roles and split in a data set whose columns stand reversed."""
    other = LocalDataSet(name="reversed")
    other.load_dataframe(ds.data[list(ds.data.columns)[::-1]])
    other.set_target("y")
    other.set_inactive_features(["x4", "w"])
    other.set_train_idx(np.asarray(ds.train_idx))
    other.set_test_idx(np.asarray(ds.test_idx))
    return other


def _prepared(ds, model):
    ds.bin_numerical(features=("x1",), bins=4, method="quantile")
    ds.preprocess()
    return ds


# Each change after the fit: (make the data set to test, what a test then says: None where it reads
# the model's own scores, else the refusal). Named-frame fits know the names only.
FAULTS = {
    "columns reordered": (_reordered, None),
    "another inactive column": (lambda ds, m: (ds.set_active_features(["x2", "x3", "x4", "y"]), ds)[1],
                                "other features"),
    "columns made anew": (_prepared, "columns were made anew"),
    "test rows trained on": (lambda ds, m: (ds.set_random_split(random_state=7), ds)[1],
                             r"\"test\" split holds \d+ of the \d+ rows"),
    "settings changed": (lambda ds, m: (m.set_params(C=0.01), ds)[1], r"settings 'C' .* changed since its fit"),
    "calibrated": (lambda ds, m: (m.calibrate_proba(*ds.get_X_y_data("test")[:2], method="isotonic"), ds)[1], None),
    "weights set": (lambda ds, m: (ds.set_sample_weight("w"), ds)[1], None),
}
NAMES_ONLY = {"columns made anew", "test rows trained on"}


def _own_auc(ds, model):
    """The model's test AUC on `ds`, its inputs read by name."""
    rows = ds.data.iloc[ds.test_idx]
    weights = None if ds.sample_weight_name is None else rows[ds.sample_weight_name]
    return roc_auc_score(rows["y"], model.predict_proba(rows[list(INPUTS)].to_numpy())[:, 1], sample_weight=weights)


def _suite_auc(ds, model):
    return TestSuite(ds, model).diagnose_accuracy_table().table.loc["test", "AUC"]


def _registered_scores(zoo, name):
    try:
        zoo.register("m", register_name=name)
    except ValueError:  # refused, naming why: no scores filed
        return None
    version = zoo.mlflow_client.get_model_version(name, "1")
    text = version.tags.get(SCORES_TAG)
    return None if text is None else __import__("json").loads(text)["test AUC"]


_cells = iter(range(10_000))


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("road", list(ROADS))
def test_each_road_reads_right_or_is_refused_naming_the_cause(road, fault):
    if road == "fit on a named frame" and fault in NAMES_ONLY:
        pytest.skip("a frame's names tell neither the rows nor the values it came from")
    ds, model, zoo = ROADS[road](_dataset())
    make, refusal = FAULTS[fault]
    tested = make(ds, model)
    if refusal is None:
        own = _own_auc(tested, model)
        assert _suite_auc(tested, model) == pytest.approx(own)
    else:
        with pytest.raises(ValueError, match=refusal):
            _suite_auc(tested, model)
    if zoo is None:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        board = zoo.leaderboard()
    stale = road == "refit in place" or fault != "columns reordered"
    if stale:  # every fault here changes the model or the data it was scored on
        assert "m" not in board.index
    else:
        assert board.loc["m", "test AUC"] == pytest.approx(_own_auc(zoo.dataset, model))
    filed = _registered_scores(zoo, f"cell-{next(_cells)}")
    if filed is not None:  # scored anew on the zoo's data set as it is
        assert refusal is None or fault == "columns reordered"
        assert filed == pytest.approx(_own_auc(zoo.dataset, model))


# Steps that leave every input of the model equal: nothing is refused, nothing dropped.
HARMLESS = {
    "an inactive column binned": lambda ds, m: (ds.bin_numerical(features=("x4",), bins=4), ds.preprocess()),
    "a column without missing values imputed": lambda ds, m: (ds.impute_missing(features=("x1",)), ds.preprocess()),
    "a setting set to the same value as a NumPy scalar": lambda ds, m: m.set_params(max_iter=np.int64(m.max_iter)),
    "a setting that changes no prediction": lambda ds, m: m.set_params(verbose=1),
}


@pytest.mark.parametrize("step", list(HARMLESS))
@pytest.mark.parametrize("road", ["zoo", "fit on handed-out arrays", "deepcopy of the data set"])
def test_harmless_steps_refuse_nothing(road, step):
    ds, model, zoo = ROADS[road](_dataset())
    HARMLESS[step](ds, model)
    assert _suite_auc(ds, model) == pytest.approx(_own_auc(ds, model))
    if zoo is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            assert list(zoo.leaderboard().index) == ["m"]
        zoo.register("m", register_name=f"harmless-{next(_cells)}")


def test_the_record_is_part_of_the_fitted_model():
    ds = _dataset()
    model = _by_hand(ds)
    record = model.fitted_on_
    assert record.features == INPUTS and record.rows.count == len(ds.train_idx)
    # One bitmap per split, shared by the models fitted on it and by their copies.
    assert _by_hand(ds).fitted_on_.rows is record.rows
    assert copy.deepcopy(model).fitted_on_.rows is record.rows
    assert not hasattr(clone(model), "fitted_on_")
    # A pickled model grows by its record: the bitmap of the rows (a bit per row) and a few texts.
    bare = copy.deepcopy(model)
    del bare.__dict__["fitted_on_"]
    assert len(pickle.dumps(model)) - len(pickle.dumps(bare)) < len(ds.data) // 8 + 2_000
    # Bare arrays record no names; a named frame records its names in order.
    X, y, _ = ds.get_X_y_data("train")
    assert _model().fit(X.copy(), y).fitted_on_.features is None
    assert _model().fit(pd.DataFrame(X, columns=["b", "a", "c"]), y).fitted_on_.features == ("b", "a", "c")


def test_a_model_without_a_record_is_tested_as_before_and_told_once():
    ds = _dataset()
    model = _by_hand(ds)
    del model.__dict__["fitted_on_"]  # as a model file written before records were kept
    ds.set_random_split(random_state=7)
    with pytest.warns(UserWarning, match="'m' carries no record of what it was fitted on") as told:
        assert _suite_auc(ds, model) == pytest.approx(_own_auc(ds, model))
        _suite_auc(ds, model)
    assert len([w for w in told if "carries no record" in str(w.message)]) == 1


def test_a_setting_object_is_compared_by_value():
    ds = _dataset()
    model = _model().set_params(C=np.float64(1.0)).fit(*ds.get_X_y_data("train")[:2])
    model.set_params(C=1.0)  # the plain number it equals
    model.predict(ds.get_X_y_data("test")[0])
    model.set_params(C=np.array(2.0))
    with pytest.raises(ValueError, match=re.escape("settings 'C'")):
        model.predict(ds.get_X_y_data("test")[0])


def test_another_data_set_is_compared_by_the_preparation_of_the_inputs():
    model = _by_hand(_dataset())
    other = _dataset(name="another load")
    assert _suite_auc(other, model) == pytest.approx(_own_auc(other, model))
    other.bin_numerical(features=("x4",), bins=4)  # no input of the model
    other.preprocess()
    assert _suite_auc(other, model) == pytest.approx(_own_auc(other, model))
    other.reset_preprocess()
    other.bin_numerical(features=("x1",), bins=4)
    other.preprocess()
    with pytest.raises(ValueError, match="columns 'x1' were prepared otherwise than those the model 'm'"):
        _suite_auc(other, model)


def test_a_model_file_naming_the_former_home_of_the_record_loads_in_a_new_process(tmp_path):
    import subprocess
    import sys

    ds = _dataset()
    data = pickle.dumps(_by_hand(ds), protocol=2)  # names classes as text
    for module in (b"vantor.utils.fit_record", b"vantor.utils.training_rows"):
        assert module in data
        data = data.replace(module, b"vantor.utils.fitted_on")  # as a file pickled before the move
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    code = (f"import pickle\nm = pickle.loads(open({str(path)!r}, 'rb').read())\n"
            "print(type(m.fitted_on_).__module__, m.fitted_on_.rows.count)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["vantor.utils.fit_record", str(len(ds.train_idx))]
