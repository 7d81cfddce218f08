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


def _zoo(ds, model=None):
    zoo = LocalModelZoo(ds, experiment_name=EXPERIMENT)
    zoo.add_model(_model() if model is None else model)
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
                             r"\"test\" split holds \d+ of the \d+ rows|\d+ of the \d+ rows of the data set's \"test\" "
                             r"split hold the values of rows the model 'm' was trained on"),
    "settings changed": (lambda ds, m: (m.set_params(C=0.01), ds)[1], r"settings 'C' .* changed since its fit"),
    "calibrated": (lambda ds, m: (m.calibrate_proba(*ds.get_X_y_data("test")[:2], method="isotonic"), ds)[1], None),
    "weights set": (lambda ds, m: (ds.set_sample_weight("w"), ds)[1], None),
}
NAMES_ONLY = {"columns made anew"}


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
        pytest.skip("a frame's names tell not which data set's values it holds")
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
    # A pickled model grows by its record: the training rows' bitmap (a bit per row of the data
    # set), their content (14 bits a training row) and a few texts.
    bare = copy.deepcopy(model)
    del bare.__dict__["fitted_on_"]
    assert len(pickle.dumps(model)) - len(pickle.dumps(bare)) < 2 * len(ds.train_idx) + 2_000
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
    model = _by_hand(ds)
    # a record as a fit wrote it before records had a version
    model.fitted_on_ = model.fitted_on_.replaced(keys=None, target=None, version=None)
    data = pickle.dumps(model, protocol=2)  # names classes as text
    for module in (b"vantor.utils.fit_record", b"vantor.utils.training_rows"):
        assert module in data
        data = data.replace(module, b"vantor.utils.fitted_on")  # as a file pickled before the move
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    code = (f"import pickle\nm = pickle.loads(open({str(path)!r}, 'rb').read())\n"
            "print(type(m.fitted_on_).__module__, m.fitted_on_.rows.count)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["vantor.utils.fit_record", str(len(ds.train_idx))]


def _with_ints():
    frame = _frame()
    frame["k"] = np.random.default_rng(3).integers(0, 9, size=len(frame))
    ds = LocalDataSet(name="with ints")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_inactive_features(["x4", "w"])
    ds.set_random_split(random_state=0)
    return ds


def _without_setting(model, name):
    """The record as a release that had no setting `name` wrote it."""
    record = model.fitted_on_
    model.fitted_on_ = record.replaced(settings={key: value for key, value in record.settings.items() if key != name})


# More changes that leave the model's inputs, rows and settings as they were.
HARMLESS_TOO = {
    "a gap-free int column imputed (int to equal floats)":
        lambda ds, m: (ds.impute_missing(features=("k",)), ds.preprocess()),
    "a refit of a seeded model on the same rows": lambda ds, m: m.fit(*ds.get_X_y_data("train")[:2]),
    "a record from a release without a newer setting": lambda ds, m: _without_setting(m, "max_iter"),
}


@pytest.mark.parametrize("step", list(HARMLESS_TOO))
def test_more_harmless_changes_refuse_nothing_and_drop_no_score(step):
    ds = _with_ints()
    zoo = _zoo(ds, _model().set_params(random_state=0))
    model = zoo.get_model("m")
    HARMLESS_TOO[step](ds, model)
    rows = ds.data.iloc[ds.test_idx]
    own = roc_auc_score(rows["y"], model.predict_proba(rows[["x1", "x2", "x3", "k"]].to_numpy())[:, 1])
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        assert _suite_auc(ds, model) == pytest.approx(own)
        assert list(zoo.leaderboard().index) == ["m"]
    zoo.register("m", register_name=f"harmless-too-{next(_cells)}")


class _WithObjects:
    """An estimator whose settings hold a function and an object that has no value to compare."""

    def __init__(self, scale=None, thing=None, sizes=None):
        self.scale, self.thing, self.sizes = scale, thing, sizes

    def get_params(self, deep=True):
        return {"scale": self.scale, "thing": self.thing, "sizes": self.sizes}

    def set_params(self, **params):
        self.__dict__.update(params)
        return self


def _user_function(line):
    """`scale` of a user's script, defined at line `line` of it (as after an edit above it)."""
    code = compile("\n" * line + "def scale(x):\n    return 2 * x\n", "script.py", "exec")
    found = {"__name__": "script"}
    exec(code, found)  # noqa: S102 - the test's own text
    return found["scale"]


def test_settings_are_compared_by_what_they_are():
    from vantor.utils.fit_record import check_settings_unchanged, note_fit

    model = _WithObjects(scale=_user_function(1), thing=object(), sizes=list(range(100)))
    note_fit(model, (np.zeros((3, 2)),), {})
    # the function moved in its file, another object of no comparable value: nothing refused,
    # the object said once to be not checked
    model.set_params(scale=_user_function(7), thing=object())
    with pytest.warns(UserWarning, match="'thing' of the model '_WithObjects' .* not checked") as told:
        check_settings_unchanged(model)
        check_settings_unchanged(model)
    assert len([w for w in told if "not checked" in str(w.message)]) == 1
    # a long list changed in place is a changed setting, read before or not
    model.sizes.append(100)
    with pytest.raises(ValueError, match="settings 'sizes'"):
        check_settings_unchanged(model)
    model.sizes.pop()
    check_settings_unchanged(model)
    model.set_params(scale=len)
    with pytest.raises(ValueError, match="settings 'scale'"):
        check_settings_unchanged(model)
    # the row bitmap of a record cannot be written to
    rows = _by_hand(_dataset()).fitted_on_.rows
    with pytest.raises((TypeError, ValueError)):
        np.frombuffer(rows.bits, dtype=np.uint8)[0] = 1


def _tampered(model, how):
    record = model.fitted_on_
    if how == "features as a list":
        record.features = list(record.features)
    elif how == "bitmap cut to 2 bytes":
        record.rows.__setstate__(dict(record.rows.__getstate__(), bits=record.rows.bits[:2]))
    elif how == "features reordered":
        record.features = record.features[::-1]
    return record


# Each way a record in a model file is not what a fit wrote: (edit the model's state, what it says).
TAMPERED = {
    "features as a list": ("features are a list, not a tuple of names"),
    "bitmap cut to 2 bytes": ("training rows are not a bitmap"),
    "features reordered": ("fields are not those its fit wrote"),
    "replaced by a dict": ("it is a dict, not a record"),
    "replaced by a text": ("it is a str, not a record"),
}


@pytest.mark.parametrize("how", list(TAMPERED))
def test_a_tampered_record_in_a_model_file_is_refused_naming_the_file(how):
    ds = _dataset()
    zoo = _zoo(ds)
    name = f"tampered-{next(_registered)}"
    zoo.register("m", register_name=name)
    import glob
    import os

    import dill

    from vantor.utils.mlflow import get_mlflow_config

    run = zoo.mlflow_client.get_model_version(name, "1").run_id
    file, = glob.glob(os.path.join(get_mlflow_config()[2], str(zoo.experiment_id), run, "artifacts", "*.pkl"))
    with open(file, "rb") as stream:
        model = dill.load(stream)
    if how.startswith("replaced"):
        model.__dict__["fitted_on_"] = {"features": INPUTS} if how.endswith("dict") else "x1,x2,x3"
    else:
        # a record edited in place, written back as it would be read: through a pickle
        model.__dict__["fitted_on_"] = pickle.loads(pickle.dumps(model.fitted_on_))
        _tampered(model, how)
    with open(file, "wb") as stream:
        dill.dump(model, stream)
    with pytest.raises(ValueError, match=re.escape(TAMPERED[how])) as refused:
        zoo.load_registered_model(name)
    assert file in str(refused.value) and "Fit the model again" in str(refused.value)
    # read back through a plain pickle, every use of the model refuses it alike
    with open(file, "rb") as stream:
        loaded = dill.load(stream)
    with pytest.raises(ValueError, match=re.escape(TAMPERED[how])):
        TestSuite(ds, loaded).diagnose_accuracy_table()
    with pytest.raises(ValueError, match="it is read in no part"):
        loaded.predict(ds.get_X_y_data("test")[0])


def _scaled(frame, name):
    ds = _dataset(frame, name=name)
    ds.scale_numerical(features=("x1",))
    ds.preprocess()
    return ds


def test_another_data_set_is_prepared_alike_only_where_its_steps_learnt_the_same():
    model = _by_hand(_scaled(_frame(), "fitted"))
    # the same rows prepared by the same steps: they learnt the same, the inputs are alike
    same = _scaled(_frame(), "the same rows again")
    assert _suite_auc(same, model) == pytest.approx(_own_auc(same, model))
    # a hold-out whose scaling was fitted on its own rows holds other inputs than the model read
    other = _frame()
    other[["x1", "x2", "x3", "x4"]] = np.random.default_rng(9).normal(2.0, 3.0, size=(len(other), 4))
    with pytest.raises(ValueError, match="columns 'x1' were prepared otherwise than those the model 'm'"):
        _suite_auc(_scaled(other, "a hold-out"), model)


@pytest.mark.parametrize("changed", ["target", "weights"])
def test_a_read_only_array_made_writeable_and_changed_is_read_anew(changed):
    # A read-only array that owns its memory can be made writeable again and changed: a refit on
    # it must not take what an earlier fit read of it.
    from vantor.utils.fit_record import record_of

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = (X[:, 0] > 0).astype(float)
    w = np.ones(60)
    for array in (y, w):
        array.flags.writeable = False
    model = VtLogisticRegression(random_state=0).fit(X, y, sample_weight=w)
    before = record_of(model).fit
    held = y if changed == "target" else w
    held.flags.writeable = True
    held[:5] = 1.0 - held[:5] if changed == "target" else 2.0
    held.flags.writeable = False
    model.fit(X, y, sample_weight=w)
    assert record_of(model).fit != before
