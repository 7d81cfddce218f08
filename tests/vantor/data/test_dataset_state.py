"""A data set's state never gives a silent wrong answer: new splits, resets, steps fitted on
split rows, derived columns of inactive columns and the row labels of the steps that read a
split, each compared with a fresh data set put in the state the user set."""

import numpy as np
import pandas as pd
import pytest

import vantor
from vantor.exceptions import DatasetNotSplitted


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
        yield


def _frame(n=200):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x1", "x2", "x3"])
    frame["SEX"] = rng.choice([1.0, 2.0], n)
    frame["MARRIAGE"] = rng.choice([1.0, 2.0, 3.0], n)
    frame["y"] = (frame.x1 + rng.normal(0, 0.5, n) > 0).astype(int)
    return frame


def _fresh(seed=None):
    ds = vantor.DataSet(name="state")
    ds.load_dataframe(_frame())
    if seed is not None:
        ds.set_random_split(random_state=seed)
    return ds


def _rows(ds):
    return ds.main_idx.tolist(), ds.train_idx.tolist(), ds.test_idx.tolist()


def test_a_new_split_starts_with_every_row_active():
    ds = _fresh(seed=0)
    ds.set_active_samples("train", np.arange(40))
    ds.set_inactive_samples("test", np.arange(10))
    ds.set_random_split(random_state=7)
    assert _rows(ds) == _rows(_fresh(seed=7))
    ds.set_inactive_samples("train", np.arange(5))
    ds.set_train_idx(np.arange(100))
    ds.set_test_idx(np.arange(100, 200))
    assert ds.train_idx.tolist() == list(range(100)) and ds.test_idx.tolist() == list(range(100, 200))


def _preprocessed(ds):
    ds.bin_numerical(features=("x2",), bins=4)
    ds.preprocess()


def _engineered(ds):
    ds.fe_shear(features=("x1", "x2"))
    ds.engineer_features()


RESETS = {
    "preprocessing": (_preprocessed, "reset_preprocess"),
    "feature engineering": (_engineered, "reset_feature_engineering"),
}


@pytest.mark.parametrize("step", list(RESETS))
def test_a_reset_keeps_the_split_and_rows_set_after_the_run(step):
    run, reset = RESETS[step]
    ds = _fresh(seed=0)
    run(ds)
    ds.set_random_split(random_state=7)
    ds.set_inactive_samples("train", np.arange(10))
    getattr(ds, reset)()
    expected = _fresh(seed=7)
    expected.set_inactive_samples("train", np.arange(10))
    assert _rows(ds) == _rows(expected) and ds.random_state == 7
    assert ds.feature_names == expected.feature_names and ds._data is ds._raw_data


@pytest.mark.parametrize("step", list(RESETS))
def test_a_reset_after_no_row_change_gives_back_the_rows_of_before_the_run(step):
    run, reset = RESETS[step]
    ds = _fresh(seed=0)
    ds.set_inactive_samples("train", np.arange(10))
    run(ds)
    ds.set_target("x3")
    getattr(ds, reset)()
    # the run's target stays undone, and the rows left out before it can be taken back
    assert ds.target_feature_name == "y" and ds.inactive_sample_idx_train == np.asarray(ds.raw_train_idx)[:10].tolist()
    ds.set_active_samples("train", None)
    assert _rows(ds) == _rows(_fresh(seed=0))


SPLIT_FITTED = {
    "target encoding on train": (lambda ds: (ds.encode_categorical(features=("MARRIAGE",), dataset="train",
                                                                   method="target"), ds.preprocess()),
                                 "reset_preprocess()"),
    "scaling on test": (lambda ds: (ds.scale_numerical(features=("x1",), dataset="test"), ds.preprocess()),
                        "reset_preprocess()"),
    "engineering on train": (lambda ds: (ds.fe_shear(features=("x1", "x2"), dataset="train"),
                                         ds.engineer_features()), "reset_feature_engineering()"),
}


@pytest.mark.parametrize("step", list(SPLIT_FITTED))
def test_a_new_split_is_refused_while_a_step_is_fitted_on_split_rows(step):
    run, way_on = SPLIT_FITTED[step]
    ds = _fresh(seed=0)
    run(ds)
    before = (list(ds.raw_train_idx), list(ds.raw_test_idx), ds.random_state)
    for split in (lambda: ds.set_random_split(random_state=7), lambda: ds.set_train_idx(np.arange(50)),
                  lambda: ds.set_test_idx(np.arange(50))):
        with pytest.raises(ValueError, match=r"fitted on the '(train|test)' rows.*" + way_on.replace("(", r"\(")
                           .replace(")", r"\)")):
            split()
        assert (ds.raw_train_idx, ds.raw_test_idx, ds.random_state) == before
    getattr(ds, way_on[:-2])()
    ds.set_random_split(random_state=7)
    assert _rows(ds) == _rows(_fresh(seed=7))


def test_columns_made_from_inactive_columns_are_inactive():
    ds = _fresh(seed=0)
    ds.set_inactive_features(["SEX", "MARRIAGE"])
    ds.encode_categorical(features=("SEX", "MARRIAGE"), method="onehot")
    ds.preprocess()
    made = [name for name in ds.all_feature_names if name.startswith(("SEX_", "MARRIAGE_"))]
    assert len(made) == 3 and not set(made) & set(ds.feature_names)
    assert ds.feature_names == ["x1", "x2", "x3"]
    ds.reset_preprocess()
    # engineering: inactive columns are no default input, and a column made from one is inactive
    ds.fe_shear()
    ds.fe_whitening(features=("x1", "SEX"))
    ds.engineer_features()
    sheared = [name for name in ds.all_feature_names if name.startswith("sh_")]
    whitened = [name for name in ds.all_feature_names if name.startswith("wh_")]
    assert sheared and not any("SEX" in name or "MARRIAGE" in name for name in sheared)
    assert set(sheared) <= set(ds.feature_names) and whitened and not set(whitened) & set(ds.feature_names)


@pytest.mark.parametrize("queue", ["fe_shear", "fe_phase_encoder", "fe_whitening"])
def test_engineering_on_a_split_of_an_unsplit_set_is_refused(queue):
    ds = _fresh()
    getattr(ds, queue)(features=("x1", "x2"), dataset="train")
    with pytest.raises(DatasetNotSplitted, match="set_random_split"):
        ds.engineer_features()
    assert ds.all_feature_names == list(_frame().columns)


def test_engineering_on_main_is_fitted_on_its_active_rows():
    ds = _fresh()
    ds.set_inactive_samples("main", np.arange(100))
    kept = vantor.DataSet(name="kept")
    kept.load_dataframe(_frame().iloc[100:])
    for one in (ds, kept):
        one.fe_whitening(features=("x1", "x2"))
        one.engineer_features()
    np.testing.assert_allclose(ds.data[["wh_x1", "wh_x2"]].to_numpy()[100:], kept.data[["wh_x1", "wh_x2"]].to_numpy(),
                               rtol=1e-5, atol=1e-6)


def test_subsampling_draws_active_rows_only():
    ds = _fresh(seed=0)
    ds.set_inactive_samples("train", np.arange(60))
    ds.set_inactive_samples("main", np.arange(50))
    for split in ("train", "main"):
        drawn = ds.subsample_random(split, 0.5).value["sample_idx"]
        ds.set_active_samples(split, drawn)
        active = ds.train_idx if split == "train" else ds.main_idx
        assert len(active) == len(drawn)
    assert not set(ds.train_idx) & set(np.asarray(ds.raw_train_idx)[:60])
    assert ds.main_idx.min() >= 50


DETECTORS = {
    "pca": lambda ds, split: ds.detect_outlier_pca(dataset=split, threshold=0.9),
    "isolation forest": lambda ds, split: ds.detect_outlier_isolation_forest(dataset=split, threshold=0.9,
                                                                            n_estimators=20),
    "cblof": lambda ds, split: ds.detect_outlier_cblof(dataset=split, threshold=0.9, n_clusters=3),
}


@pytest.mark.parametrize("split", ["main", "train"])
@pytest.mark.parametrize("detector", list(DETECTORS))
def test_outlier_labels_are_the_positions_that_make_rows_inactive(detector, split):
    ds = _fresh(seed=0)
    ds.set_inactive_samples(split, np.arange(30))
    result = DETECTORS[detector](ds, split)
    assert DETECTORS[detector](ds, split).table["outliers"].equals(result.table["outliers"])
    outliers = result.table["outliers"]
    active = ds.get_active_sample_idx(split)
    rows = outliers.index if split == "main" else np.asarray(ds.raw_train_idx)[outliers.index]
    np.testing.assert_array_equal(ds.data.iloc[rows][ds.feature_names].to_numpy(), outliers.to_numpy())
    ds.set_inactive_samples(split, np.concatenate([np.arange(30), outliers.index]))
    assert len(ds.get_active_sample_idx(split)) == len(active) - len(outliers)


def _pickled(ds):
    import pickle

    return pickle.loads(pickle.dumps(ds))


@pytest.mark.parametrize("copier", ["deepcopy", "copy", "pickle", "sharing rows"])
def test_a_copy_is_a_data_set_of_its_own(copier):
    import copy

    from vantor.data.stored_datasets import rows_identity

    ds = _fresh(seed=0)
    ds.bin_numerical(features=("x2",), bins=4)
    ds.preprocess()
    if copier == "pickle":
        twin = _pickled(ds)
    elif copier == "sharing rows":
        twin = ds._copy_sharing_rows()
        # The columns' arrays are this data set's own, under copy-on-write as well.
        assert np.shares_memory(twin._raw_data["x1"].to_numpy(), ds._raw_data["x1"].to_numpy())
        handed = twin.raw_data
        handed.loc[0, "x1"] = 99.0  # the caller's frame alone
        assert ds.raw_data.loc[0, "x1"] != 99.0 and twin.raw_data.loc[0, "x1"] != 99.0
    else:
        twin = getattr(copy, copier)(ds)
    assert rows_identity(twin) == rows_identity(ds) and _rows(twin) == _rows(ds)
    assert twin.data.equals(ds.data) and twin.raw_data.equals(ds.raw_data)
    with pytest.raises(ValueError, match="read-only"):
        twin.data["x1"].to_numpy()[:] = 1.0
    twin.set_random_split(random_state=7)
    twin.set_inactive_features(["SEX"])
    assert _rows(ds) == _rows(_fresh(seed=0)) and "SEX" in ds.feature_names
    twin.reset_preprocess()
    assert twin._data is twin._raw_data and ds._data is not ds._raw_data and _rows(twin) == _rows(_fresh(seed=7))
    before = ds.data.copy()
    twin.set_feature_type("x1", "categorical")
    twin.load_dataframe(_frame(50))
    assert ds.data.equals(before) and len(ds.raw_data) == 200 and ds.feature_types == _fresh(seed=0).feature_types


def _made(state):
    """A fresh data set put straight in `state`: rows out of "main", a split, train rows out
    (by row number), preparation steps run."""
    ds = vantor.DataSet(name="state")
    ds.load_dataframe(_frame())
    if state["main_out"]:
        ds.set_inactive_samples("main", np.array(sorted(state["main_out"])))
    ds.set_random_split(random_state=state["seed"])
    stored = np.asarray(ds.raw_train_idx)
    ds.set_inactive_samples("train", np.flatnonzero(np.isin(stored, sorted(state["train_out"]))))
    if state["binned"]:
        _preprocessed(ds)
    return ds


def _same(ds, state):
    fresh = _made(state)
    assert _rows(ds) == _rows(fresh) and ds.feature_names == fresh.feature_names
    for split in ("train", "test"):
        for got, expected in zip(ds.get_X_y_data(split)[:2], fresh.get_X_y_data(split)[:2]):
            np.testing.assert_array_equal(got, expected)


def _drop_outliers(ds, state):
    outliers = ds.detect_outlier_pca(dataset="train", threshold=0.9).table["outliers"].index
    stored = np.asarray(ds.raw_train_idx)
    ds.set_inactive_samples("train", np.flatnonzero(np.isin(stored, sorted(state["train_out"]))).tolist()
                            + list(outliers))
    state["train_out"] |= set(stored[outliers].tolist())


def _keep_train_rows(ds, state):
    ds.set_active_samples("train", np.arange(30, 120))
    stored = np.asarray(ds.raw_train_idx)
    state["train_out"].update(stored[np.r_[0:30, 120:len(stored)]].tolist())


def _keep_a_draw(ds, state):
    drawn = ds.subsample_random("train", 0.5, random_state=4).value["sample_idx"]
    kept = set(np.asarray(ds.raw_train_idx)[drawn].tolist())
    assert not kept & state["train_out"]
    ds.set_active_samples("train", drawn)
    state["train_out"] = set(ds.raw_train_idx) - kept


# A notebook's steps in order: each changes the data set and the state the user means, which a
# fresh data set made in that state must match.
WALK = [
    ("split", lambda ds, state: ds.set_random_split(random_state=0)),
    ("drop main rows and split again",
     lambda ds, state: (ds.set_inactive_samples("main", np.arange(20)), state["main_out"].update(range(20)),
                        ds.set_random_split(random_state=0))),
    ("drop train rows", _keep_train_rows),
    ("preprocess", lambda ds, state: (_preprocessed(ds), state.update(binned=True))),
    ("split anew", lambda ds, state: (ds.set_random_split(random_state=7), state.update(seed=7, train_out=set()))),
    ("drop outliers", _drop_outliers),
    ("reset", lambda ds, state: (ds.reset_preprocess(), state.update(binned=False))),
    ("keep a draw", _keep_a_draw),
    ("drop outliers again", _drop_outliers),
]


def test_a_notebooks_steps_match_a_fresh_data_set_at_every_step():
    import copy

    ds = vantor.DataSet(name="state")
    ds.load_dataframe(_frame())
    state = {"seed": 0, "main_out": set(), "train_out": set(), "binned": False}
    for step, act in WALK:
        act(ds, state)
        _same(ds, state)
    twin = copy.deepcopy(ds)
    _same(twin, state)
    twin.set_random_split(random_state=3)
    _same(ds, state)
    _same(twin, dict(state, seed=3, train_out=set()))


def test_ordinal_and_month_texts_travel_the_road_as_categories():
    frame = _frame()
    rng = np.random.default_rng(5)
    frame.insert(0, "rank", rng.choice(["1st", "2nd", "3rd", "10th"], len(frame)))
    frame.insert(1, "month", pd.Series(rng.choice(["May", "June", "July"], len(frame)), dtype="category"))
    ds = vantor.DataSet(name="texts")
    ds.load_dataframe(frame)
    assert ds.all_feature_types[:2] == ["categorical", "categorical"]
    ds.set_random_split()
    ds.encode_categorical(features=("rank", "month"), method="onehot")
    ds.preprocess()
    X, y, _ = ds.get_X_y_data("train")
    assert X.shape == (160, 3 + 2 + 5) and np.isin(X[:, :5], [0.0, 1.0]).all()


def _views(ds):
    meta = ds.meta_info
    return (ds.feature_names, ds.feature_indices, ds.feature_types, ds.feature_names_numerical,
            ds.feature_names_categorical, ds.feature_names_mixed, meta.has_features())


def _views_of_records(ds):
    """The same views read from the column records one by one, as nothing derived would."""
    inputs = [(key, record) for key, record in ds.meta_info.features.items() if record.is_feature()]
    return ([key for key, _ in inputs], [record.id for _, record in inputs], [record.type for _, record in inputs],
            [key for key, record in inputs if record.type == "numerical"],
            [key for key, record in inputs if record.type == "categorical"],
            [key for key, record in inputs if record.type == "mixed"], bool(inputs))


# Each road that changes which columns are model inputs, or their types.
_VIEW_ROADS = {
    "a type set": lambda ds: ds.set_feature_type("SEX", "categorical"),
    "inputs deactivated": lambda ds: ds.set_inactive_features(["x2"]),
    "inputs activated": lambda ds: ds.set_active_features(["x1", "x3", "y"]),
    "a new target": lambda ds: ds.set_target("x3"),
    "a weight column": lambda ds: ds.set_sample_weight("x1"),
    "a record's own call": lambda ds: ds.meta_info.get_feature("x1").deactivate(),
    "a record's own type": lambda ds: ds.meta_info.get_feature("MARRIAGE").set_type("mixed"),
    "new rows": lambda ds: ds.load_dataframe(_frame().drop(columns="x2")),
    "a preprocessing": _preprocessed,
    "its reset": lambda ds: (_preprocessed(ds), _views(ds), ds.reset_preprocess()),
}


@pytest.mark.parametrize("road", list(_VIEW_ROADS))
def test_the_input_views_follow_every_change_of_the_columns(road):
    ds = _fresh(seed=0)
    assert _views(ds) == _views_of_records(ds)
    _VIEW_ROADS[road](ds)
    assert _views(ds) == _views_of_records(ds)
    # The lists handed out are the caller's own.
    ds.feature_names.append("z")
    ds.feature_indices.clear()
    assert _views(ds) == _views_of_records(ds)


@pytest.mark.parametrize("copier", ["deepcopy", "copy", "pickle", "sharing rows"])
def test_a_copy_derives_its_input_views_of_its_own(copier):
    import copy

    ds = _fresh(seed=0)
    before = _views(ds)
    clone = {"deepcopy": copy.deepcopy, "copy": copy.copy, "pickle": _pickled,
             "sharing rows": lambda ds: ds._copy_sharing_rows()}[copier](ds)
    assert _views(clone) == before
    clone.set_inactive_features(["x1"])
    clone.set_feature_type("SEX", "categorical")
    assert _views(clone) == _views_of_records(clone) != before
    assert _views(ds) == before == _views_of_records(ds)
    ds.set_inactive_features(["x3"])
    assert _views(clone) == _views_of_records(clone) and _views(ds) == _views_of_records(ds)


def test_a_view_in_a_models_feature_order_derives_its_own_input_views():
    from vantor.data.fitted_checks import in_feature_order

    ds = _fresh(seed=0)
    order = ds.feature_names[::-1]
    view = in_feature_order(ds, order)
    assert (view.feature_names, ds.feature_names) == (order, order[::-1])
    # A change of the data set is the view's too, in the view's order.
    ds.set_inactive_features(["x2"])
    assert view.feature_names == [name for name in order if name != "x2"] == ds.feature_names[::-1]
    ds.meta_info.get_feature("x2").activate()
    assert view.feature_names == order and view.feature_indices == ds.feature_indices[::-1]
