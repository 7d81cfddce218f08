"""The suite's memoised results last exactly as long as the data set and the models they came from."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from vantor import TestSuite
from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtLogisticRegression, VtSKLearnClassifier


def _dataset():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(240, 3)), columns=["x1", "x2", "x3"])
    frame["y"] = (frame.x1 + 0.5 * frame.x2 + rng.normal(0, 0.5, 240) > 0).astype(int)
    ds = LocalDataSet(name="memo")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    return ds


def _fitted(ds, name, C=1.0):
    X, y, _ = ds.get_X_y_data("train")
    return VtLogisticRegression(name=name, C=C).fit(X, y.ravel())


def _refit_flipped(ds, model):
    X, y, _ = ds.get_X_y_data("train")
    model.fit(X, 1 - y.ravel())


# Each change a user makes between two equal calls; every one of them must give a new result.
CHANGES = {
    "refit in place": _refit_flipped,
    "resplit": lambda ds, m: ds.set_random_split(test_ratio=0.5, random_state=7),
    "inactive rows": lambda ds, m: ds.set_inactive_samples(sample_idx=np.arange(20)),
    "preparation": lambda ds, m: (ds.scale_numerical(features=("x1",), method="standardize"), ds.preprocess()),
    "calibration": lambda ds, m: m.calibrate_proba(*ds.get_X_y_data("test")[:2]),
    "renamed model": lambda ds, m: setattr(m, "name", "renamed"),
    "meta information": lambda ds, m: ds.meta_info.set_name("other"),
}
# The changes after which the model no longer reads what it was fitted on: the next call is
# refused, naming why, rather than served or made anew.
REFUSED = {"resplit": "\"test\" split holds", "preparation": "columns were made anew",
           "column set anew": "columns were made anew", "rows sorted in place": "columns were made anew"}


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_change_of_data_set_or_model_gives_a_new_result(change):
    ds = _dataset()
    model = _fitted(ds, "lr")
    ts = TestSuite(ds, model)
    first = ts.diagnose_accuracy_table()
    assert ts.diagnose_accuracy_table() is first
    CHANGES[change](ds, model)
    if change in REFUSED:
        with pytest.raises(ValueError, match=REFUSED[change]):
            ts.diagnose_accuracy_table()
        return
    second = ts.diagnose_accuracy_table()
    assert second is not first
    assert ts.diagnose_accuracy_table() is second
    if change == "refit in place":
        # the stale result would still show the model learnt on the true labels
        assert second.table.loc["test", "AUC"] == pytest.approx(1 - first.table.loc["test", "AUC"], abs=1e-9)
    if change == "renamed model":
        assert second.model == "renamed"


def _held_array_written(ds):
    held = ds.get_X_y_data("train")
    X = held[0]
    X.setflags(write=True)
    X[:, 0] = 0.0
    return held


def _through_the_base(ds):
    held = ds.get_X_y_data("train")
    held[0].base[0] = 9.0
    return held


# Writes a caller makes to what the data set handed out, none of which reaches the data set.
HANDED_OUT_WRITES = {
    "column set anew": lambda ds: ds.to_df().__setitem__("x1", 9.0),
    "column of the data set anew": lambda ds: ds.data.__setitem__("x1", -ds.data["x1"]),
    "raw column anew": lambda ds: ds.to_df(raw_data=True).__setitem__("x1", 9.0),
    "column set by loc": lambda ds: ds.data.loc.__setitem__((slice(None), "x1"), 9.0),
    "rows sorted in place": lambda ds: ds.data.sort_values("x1", inplace=True, ignore_index=True),
    "split array made writeable": _held_array_written,
    "through the split array's base": _through_the_base,
}


@pytest.mark.pandas3
@pytest.mark.parametrize("write", list(HANDED_OUT_WRITES))
def test_a_write_into_what_the_data_set_handed_out_leaves_it_and_the_result(write):
    ds = _dataset()
    ts = TestSuite(ds, _fitted(ds, "lr"))
    rows = ds.to_df().copy()
    X = np.array(ds.get_X_y_data("train")[0], copy=True)
    first = ts.diagnose_accuracy_table()
    held = None
    try:
        held = HANDED_OUT_WRITES[write](ds)  # kept, as a caller holding the split's arrays keeps them
    except (ValueError, TypeError) as error:
        assert "read-only" in str(error) or "WRITEABLE" in str(error)
    pd.testing.assert_frame_equal(ds.to_df(), rows)
    np.testing.assert_array_equal(ds.get_X_y_data("train")[0], X)
    del held
    assert ts.diagnose_accuracy_table() is first
    fresh = TestSuite(_fresh_like(ds), _fitted(ds, "lr")).diagnose_accuracy_table()
    pd.testing.assert_frame_equal(fresh.table, first.table)


def test_reads_of_the_data_set_and_model_keep_the_result():
    ds = _dataset()
    model = _fitted(ds, "lr")
    ts = TestSuite(ds, model)
    first = ts.diagnose_accuracy_table()
    pfi = ts.explain_pfi(n_repeats=2)
    coefficients = ts.interpret_coef()
    ds.get_X_y_data("test"), ds.get_data("train"), ds.to_df(), ds.summary(), ds.is_splitted()
    model.predict_proba(ds.get_X_y_data("test")[0]), model.get_params()
    assert ts.diagnose_accuracy_table() is first
    assert ts.explain_pfi(n_repeats=2) is pfi
    assert ts.interpret_coef() is coefficients


def test_the_interpretation_follows_a_refit():
    ds = _dataset()
    model = _fitted(ds, "lr")
    ts = TestSuite(ds, model)
    before = ts.interpret_coef()
    _refit_flipped(ds, model)
    after = ts.interpret_coef()
    assert after is not before
    np.testing.assert_allclose(np.asarray(after.value["Coefficients"]), -np.asarray(before.value["Coefficients"]), rtol=1e-4)


@pytest.mark.parametrize("refit_before_interpreting", [False, True])
def test_a_manual_interpretation_follows_a_refit_before_the_first_call(refit_before_interpreting):
    # The interpretation made by hand is the first thing the facade derives from the model: a
    # refit after it (and before any memoised call) must drop it, a refit before it must not.
    from vantor.testsuite.interpret.base import Interpreter

    ds = _dataset()
    model = _fitted(ds, "lr")
    reference = TestSuite(ds, _fitted(ds, "lr")).interpret_coef()
    interpreter = Interpreter(ds, model)
    if refit_before_interpreting:
        _refit_flipped(ds, model)
    interpreter.interpret()
    if not refit_before_interpreting:
        _refit_flipped(ds, model)
    coefficients = np.asarray(interpreter.interpret_coef().value["Coefficients"])
    np.testing.assert_allclose(coefficients, -np.asarray(reference.value["Coefficients"]), rtol=1e-4)


def test_a_wrapped_estimator_refitted_through_the_wrapper_gives_a_new_result():
    ds = _dataset()
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnClassifier(LogisticRegression(), name="wrapped").fit(X, y.ravel())
    ts = TestSuite(ds, model)
    first = ts.diagnose_accuracy_table()
    model.fit(X, 1 - y.ravel())
    assert ts.diagnose_accuracy_table() is not first


def test_a_comparison_follows_each_of_its_models_and_the_data_set():
    ds = _dataset()
    m1, m2 = _fitted(ds, "lr1"), _fitted(ds, "lr2", C=0.1)
    ts = TestSuite(ds, m1, models=[m1, m2])
    first = ts.compare_accuracy_table()
    assert ts.compare_accuracy_table() is first
    _refit_flipped(ds, m2)
    second = ts.compare_accuracy_table()
    assert second is not first and ts.compare_accuracy_table() is second
    ds.set_random_split(test_ratio=0.5, random_state=7)
    with pytest.raises(ValueError, match="\"test\" split holds"):
        ts.compare_accuracy_table()


def test_models_sharing_a_name_are_refused_before_any_work(monkeypatch):
    ds = _dataset()
    X, y, _ = ds.get_X_y_data("train")
    m1, m2, m3 = (VtLogisticRegression(C=C).fit(X, y.ravel()) for C in (1.0, 0.1, 0.01))
    ts = TestSuite(ds, m1, models=[m1, m2, m3])
    predicted = []
    monkeypatch.setattr(VtLogisticRegression, "predict_proba", lambda self, X, **kw: predicted.append(1))
    for compare in (ts.compare_accuracy_table, lambda: ts.compare_fairness(group_config={})):
        with pytest.raises(ValueError, match=r"distinct names: 'VtLogisticRegression' is the name of the models at "
                                             r"positions 0, 1, 2\. Name each model, e\.g\. VtLogisticRegression\(name="):
            compare()
    assert predicted == []
    monkeypatch.undo()
    m2.name, m3.name = "C=0.1", "C=0.01"
    table = ts.compare_accuracy_table().table
    assert {"VtLogisticRegression", "C=0.1", "C=0.01"} <= set(table.columns.get_level_values(0))


# Writes into the values the data set holds, each of which would leave memoised results stale:
# what is written into, as the data set hands it out, and the write.
WRITES = {
    "iloc": (lambda ds: ds.data, lambda frame: frame.iloc.__setitem__((0, 0), 5.0)),
    "loc": (lambda ds: ds.data, lambda frame: frame.loc.__setitem__((0, "x1"), 5.0)),
    "raw iat": (lambda ds: ds.raw_data, lambda frame: frame.iat.__setitem__((0, 0), 5.0)),
    "array of a column": (lambda ds: ds.data["x2"].to_numpy(), lambda array: array.__setitem__(0, 5.0)),
    "column as an array": (lambda ds: np.asarray(ds.to_df()["x3"]), lambda array: array.__setitem__(0, 5.0)),
    "extra split": (lambda ds: ds.extra_data["later"], lambda frame: frame.iloc.__setitem__((0, 0), 5.0)),
    "protected columns": (lambda ds: ds.protected_data, lambda frame: frame.iloc.__setitem__((0, 0), "b")),
}


@pytest.mark.pandas3
@pytest.mark.parametrize("write", list(WRITES))
def test_a_value_written_into_the_held_frames_never_reaches_them_and_the_result_stands(write):
    ds = _dataset()
    rows = ds.to_df().copy()
    ds.set_raw_extra_data("later", rows.iloc[:10])
    ds.set_protected_data(pd.DataFrame({"group": ["a"] * len(rows)}))
    ts = TestSuite(ds, _fitted(ds, "lr"))
    first = ts.diagnose_accuracy_table()
    handed, write_into = WRITES[write]
    target = handed(ds)
    if isinstance(target, pd.DataFrame):
        # A frame handed out is the caller's: the write lands on its own copy of the column.
        write_into(target)
        assert not target.equals(handed(ds))
    else:
        with pytest.raises(ValueError, match="read-only"):
            write_into(target)
    pd.testing.assert_frame_equal(ds.to_df(), rows)
    assert ts.diagnose_accuracy_table() is first


@pytest.mark.parametrize("given", ["frame", "array"])
def test_the_callers_rows_stay_theirs_and_writable(given):
    rng = np.random.default_rng(1)
    values = rng.normal(size=(30, 3))
    rows = pd.DataFrame(values, columns=["a", "b", "y"]) if given == "frame" else values
    ds = LocalDataSet()
    ds.load_dataframe(rows)
    held = ds.to_df().copy()
    if given == "frame":
        rows.iloc[0, 0] = 99.0
    else:
        rows[0, 0] = 99.0
    pd.testing.assert_frame_equal(ds.to_df(), held)


def _regression_dataset():
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.normal(size=(200, 2)), columns=["x1", "x2"])
    frame["y"] = frame.x1 + rng.normal(0, 0.3, 200)
    ds = LocalDataSet(name="memo-regression")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split()
    return ds


def _pipeline_model(ds):
    from sklearn.neighbors import KNeighborsRegressor
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    from vantor.models import VtSKLearnRegressor

    X, y, _ = ds.get_X_y_data("train")
    pipeline = Pipeline([("scale", StandardScaler()), ("knn", KNeighborsRegressor(n_neighbors=1))])
    return VtSKLearnRegressor(pipeline).fit(X, y.ravel())


@pytest.mark.parametrize("change", ["set anew", "written in place"])
def test_a_hyperparameter_read_at_each_call_gives_the_result_of_the_new_setting(change):
    from vantor.models import VtRegressor

    ds = _regression_dataset()
    scale = np.ones(1)
    model = VtRegressor(predict_function=lambda X, scale: scale[0] * X[:, 0], scale=scale)
    ts = TestSuite(ds, model)
    first = ts.diagnose_accuracy_table()
    if change == "set anew":
        model.set_params(scale=np.full(1, 2.0))
    else:
        scale[0] = 2.0
    second = ts.diagnose_accuracy_table()
    fresh = TestSuite(ds, model).diagnose_accuracy_table()
    assert second is not first
    pd.testing.assert_frame_equal(second.table, fresh.table)
    assert not second.table.equals(first.table)


def _fresh_like(ds):
    """A data set loaded anew from `ds`'s current rows, with its target and split."""
    fresh = LocalDataSet(name="memo")
    fresh.load_dataframe(ds.data.copy())
    fresh.set_target("y")
    fresh.set_train_idx(np.asarray(ds.train_idx))
    fresh.set_test_idx(np.asarray(ds.test_idx))
    return fresh


# Every way of writing into a column of a frame just loaded (its typing read every column): refused
# with the rows as they were, or seen by the memo.
IN_PLACE_WRITES = {
    "column array": lambda frame: frame["x1"].to_numpy().__setitem__(slice(None), 1e6),
    "column values": lambda frame: frame["x1"].values.__setitem__(slice(None), 1e6),
    "iloc column": lambda frame: frame.iloc.__setitem__((slice(None), 0), 1e6),
    "iloc cell": lambda frame: frame.iloc.__setitem__((0, 0), 1e6),
    "loc rows": lambda frame: frame.loc.__setitem__((slice(0, 50), "x1"), 1e6),
    "chained": lambda frame: frame["x1"].__setitem__(slice(None), 1e6),
    "at": lambda frame: frame.at.__setitem__((0, "x1"), 1e6),
}


@pytest.mark.parametrize("write", list(IN_PLACE_WRITES))
def test_a_write_into_the_held_rows_is_refused_or_seen(write):
    ds = _dataset()
    model = _fitted(ds, "lr")
    ts = TestSuite(ds, model)
    first = ts.diagnose_accuracy_table()
    kept = _dataset().data  # the same rows (a copy of the held frame would drop pandas' cached columns)
    try:
        IN_PLACE_WRITES[write](ds.data)
    except (ValueError, TypeError) as error:  # pandas 3 raises a whole column's refusal as a TypeError
        assert "read-only" in str(error) + str(error.__cause__)
        pd.testing.assert_frame_equal(ds.data, kept)
    if not ds.data.equals(kept):  # a column set anew is seen: the model's input is no longer its own
        with pytest.raises(ValueError, match="columns were made anew"):
            ts.diagnose_accuracy_table()
        return
    second = ts.diagnose_accuracy_table()
    expected = TestSuite(_fresh_like(ds), model).diagnose_accuracy_table()
    pd.testing.assert_frame_equal(second.table, expected.table)


@pytest.mark.parametrize("copier", ["deepcopy", "copy"])
def test_a_copied_suite_answers_from_its_own_memo(copier):
    import copy

    ds = _dataset()
    model = _fitted(ds, "lr")
    ts = TestSuite(ds, model)
    first = ts.diagnose_accuracy_table()
    twin = getattr(copy, copier)(ts)
    twin.get_dataset().set_inactive_samples("test", np.arange(20))
    expected = TestSuite(_fresh_like(twin.get_dataset()), model).diagnose_accuracy_table()
    pd.testing.assert_frame_equal(twin.diagnose_accuracy_table().table, expected.table)
    assert twin.get_dataset() is not ds and ts.diagnose_accuracy_table() is first


def test_a_result_handed_out_cannot_change_the_memo():
    ds = _dataset()
    ts = TestSuite(ds, _fitted(ds, "lr"))
    first = ts.diagnose_accuracy_table()
    kept = first.table.copy()
    with pytest.raises(ValueError, match="read-only"):
        first.table.iloc[0, 0] = 99.0
    first.value["AUC"]["test"] *= 100
    assert ts.diagnose_accuracy_table() is first
    assert first.value["AUC"]["test"] == kept.loc["test", "AUC"]
    first.table["AUC"] = 72.85
    again = ts.diagnose_accuracy_table()
    assert again is not first
    pd.testing.assert_frame_equal(again.table, kept)


def _logistic(ds):
    return _fitted(ds, "lr")


def _xgboost(ds):
    from vantor.models import VtXGBClassifier

    X, y, _ = ds.get_X_y_data("train")
    # `seed` is none of the estimator's own arguments: XGBoost keeps it among its extra ones.
    return VtXGBClassifier(n_estimators=5, max_depth=2, n_jobs=1, seed=1).fit(X, y.ravel())


# Settings changed after the fit, where only a deep look sees them: the model predicts with the
# former settings' fit (or half of it), so its tests are refused until it is fitted again.
CHANGED_SETTINGS = {
    "a setting of the model": (_logistic, {"C": 0.01}),
    "a step of a held pipeline": (_pipeline_model, {"knn__n_neighbors": 50}),
    "a setting of an XGBoost model": (_xgboost, {"max_depth": 1}),
    "an extra argument of XGBoost, in place": (_xgboost, lambda model: model.estimator.kwargs.update(seed=2)),
}


@pytest.mark.parametrize("case", list(CHANGED_SETTINGS))
def test_a_setting_changed_since_the_fit_is_refused_until_the_model_is_fitted_again(case):
    build, change = CHANGED_SETTINGS[case]
    ds = _regression_dataset() if case.endswith("pipeline") else _dataset()
    model = build(ds)
    ts = TestSuite(ds, model)
    first = ts.diagnose_accuracy_table()
    change(model) if callable(change) else model.set_params(**change)
    with pytest.raises(ValueError, match="of the model .* changed since its fit"):
        ts.diagnose_accuracy_table()
    X, y, _ = ds.get_X_y_data("train")
    model.fit(X, y.ravel())
    second = ts.diagnose_accuracy_table()
    assert second is not first
    pd.testing.assert_frame_equal(second.table, TestSuite(ds, model).diagnose_accuracy_table().table)


def test_lists_and_mappings_are_taken_where_tuples_are_and_keep_the_memo():
    ds = _dataset()
    ts = TestSuite(ds, _fitted(ds, "lr"))
    listed = ts.diagnose_accuracy_table(metric=["AUC", "ACC"])
    assert ts.diagnose_accuracy_table(metric=("AUC", "ACC")) is listed
    assert list(listed.table.columns) == ["AUC", "ACC"]
    pdp = ts.explain_pdp(features=["x1"])
    pd.testing.assert_frame_equal(pdp.table, ts.explain_pdp(features=("x1",)).table)
    ds.set_protected_data(pd.DataFrame({"sex": np.random.default_rng(2).choice(["F", "M"], size=len(ds.data))}))
    groups = {"Sex": {"feature": "sex", "protected": "F", "reference": "M"}}
    fairness = ts.diagnose_fairness(group_config=groups)
    assert ts.diagnose_fairness(group_config=dict(groups)) is fairness
    # An argument that no memo can key (an array) is refused in words, naming it.
    with pytest.raises(TypeError, match=r"^diagnose_resilience: the argument alphas is a ndarray, which cannot key "
                                        r"its result: pass a tuple \(or a list\) of its values instead\.$"):
        ts.diagnose_resilience(alphas=np.array([0.2, 0.5]))
