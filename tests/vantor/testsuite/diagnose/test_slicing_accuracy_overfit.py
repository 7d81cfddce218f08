"""The slicing tests (accuracy, overfit, reliability, robustness) on a real data set with real fitted models."""

import re
import numpy as np
import pandas as pd
import pytest
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import InvalidArgument
from vantor.models import VtSKLearnClassifier, VtSKLearnRegressor
from vantor.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.robustness import RobustnessTest
from vantor.testsuite.diagnose.slicing_overfit import SlicingOverfit
from vantor.testsuite.diagnose.slicing_reliability import SlicingReliability
from vantor.testsuite.diagnose.slicing_robustness import SlicingRobustness


def _data(task, n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x1", "x2", "x3"])
    frame["c"] = rng.choice([0, 1, 3], size=n)
    signal = frame.x1 + 0.5 * frame.x2 ** 2 + (frame.c == 0)
    frame["y"] = (signal + rng.normal(0, 0.5, n) > 0.3).astype(int) if task == "clf" else signal + rng.normal(0, 0.3, n)
    ds = LocalDataSet(name=f"slice-{task}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("c", "categorical")
    if task == "clf":
        ds.set_task_type("Classification")
    ds.set_random_split()
    return ds


def _fit(ds, model):
    X, y, _ = ds.get_X_y_data("train")
    return ds, model.fit(X, y.ravel())


@pytest.fixture(scope="module")
def reg():
    return _fit(_data("reg"), VtSKLearnRegressor(LinearRegression(), name="ols"))


@pytest.fixture(scope="module")
def clf():
    return _fit(_data("clf"), VtSKLearnClassifier(LogisticRegression(), name="logit"))


def _split_mse(ds, model, split="test"):
    X, y, _ = ds.get_X_y_data(split)
    return metrics.mean_squared_error(y.ravel(), model.predict(X))


def test_default_batch_over_model_inputs(reg):
    ds, model = reg
    res = SlicingAccuracy(ds, model).run()
    assert res.key == "diagnose_slicing_accuracy" and res.data == ds.name and res.model == "ols"
    assert res.inputs == dict(features=None, dataset="test", method="uniform", bins=10, metric=None,
                              n_estimators=1000, threshold=None)
    assert list(res.options) == list(ds.feature_names)
    assert list(res.table.columns) == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
    assert list(res.table.index) == list(range(len(res.table)))
    mse = res.table["MSE"]
    present = mse.dropna()
    assert (np.diff(present.to_numpy()) <= 0).all() and mse.isna().sum() == len(mse) - len(present)
    assert mse.isna().sum() == 0 or mse.iloc[-1:].isna().all()
    assert isinstance(res.value, list) and len(res.value) == len(res.table)
    threshold = _split_mse(ds, model)
    for record in res.value:
        assert record["Threshold"] == pytest.approx(threshold)
        assert record["Weak"] == bool(record["MSE"] >= threshold)
    # Categories form one segment each.
    assert {r["Segment"] for r in res.value if r["Feature"] == "c"} == {0, 1, 3}


def test_single_feature_records_and_scores(reg):
    ds, model = reg
    res = SlicingAccuracy(ds, model).run(features="x1")
    assert len(res.value) == 10 and "chart_id" in res.options
    X, y, _ = ds.get_X_y_data("test")
    pred = model.predict(X)
    for record in res.value:
        idx = record["Sample_ID"]
        if record["Size"]:
            assert record["MSE"] == pytest.approx(metrics.mean_squared_error(y.ravel()[idx], pred[idx]))
        else:
            assert np.isnan(record["MSE"]) and not record["Weak"]
        assert record["Threshold"] == pytest.approx(_split_mse(ds, model))
    assert sum(r["Size"] for r in res.value) == X.shape[0]
    # The single form keeps record positions as the table's labels.
    assert sorted(res.table.index) == list(range(10))
    same = [SlicingAccuracy(ds, model).run(features=f) for f in (("x1",), ("x1", "x1"))]
    for other in same:
        assert [r["MSE"] for r in other.value] == pytest.approx([r["MSE"] for r in res.value], nan_ok=True)
        assert "chart_id" in other.options
    pair = SlicingAccuracy(ds, model).run(features=("x1", "c"), bins=3)
    assert list(pair.table.columns) == ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "MSE",
                                        "Threshold", "Weak"]
    assert len(pair.value) == 9
    assert pair.options["title"]["text"] == "Slicing Accuracy Test with Metric MSE"


def test_missing_values_and_weights_score_the_rows_each_label_names():
    from sklearn.ensemble import HistGradientBoostingRegressor

    rng = np.random.default_rng(4)
    n = 600
    frame = pd.DataFrame({"x1": rng.normal(size=n), "c": rng.choice([0.0, 1.0, 2.0], size=n),
                          "w": rng.uniform(0.2, 3.0, size=n)})
    frame["y"] = frame.x1 + frame.c + rng.normal(0, 0.5, n)
    frame.loc[rng.random(n) < 0.25, "x1"] = np.nan
    frame.loc[rng.random(n) < 0.1, "c"] = np.nan
    ds = LocalDataSet(name="holes")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("c", "categorical")
    ds.set_sample_weight("w")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnRegressor(HistGradientBoostingRegressor(max_iter=20, random_state=0), name="hgb")
    model.fit(X, y.ravel())
    X, y, w = ds.get_X_y_data("test")
    y, w, pred = y.ravel(), np.ravel(w), model.predict(X)
    x1, c = X[:, 0].astype(float), X[:, 1].astype(float)
    edges = np.linspace(np.nanmin(x1), np.nanmax(x1), 5)
    expected = {
        "x1": [(x1 >= lo) & ((x1 < hi) if i < 3 else (x1 <= hi)) for i, (lo, hi) in enumerate(zip(edges, edges[1:]))]
        + [np.isnan(x1)],
        "c": [c == 0, c == 1, c == 2, np.isnan(c)],
    }
    for feature, masks in expected.items():
        res = SlicingAccuracy(ds, model).run(features=feature, bins=4, metric="MSE")
        assert res.value[-1]["Segment"] == "Missing" and len(res.value) == len(masks)
        for record, mask in zip(res.value, masks):
            assert list(record["Sample_ID"]) == list(np.flatnonzero(mask))
            assert record["MSE"] == pytest.approx(metrics.mean_squared_error(y[mask], pred[mask], sample_weight=w[mask]))


def test_threshold_zero_and_repeated_batch(reg):
    ds, model = reg
    res = SlicingAccuracy(ds, model).run(features=(("x2",), ("x2",), ("c",)), threshold=0, metric="MAE")
    assert list(res.options) == ["x2", "c"] and res.inputs["threshold"] == 0
    # Lower is better for MAE: a threshold of 0 is kept, so every scored segment is weak.
    assert all(r["Threshold"] == 0 and r["Weak"] == (r["Size"] > 0) for r in res.value)


def test_classification_default_auc(clf):
    ds, model = clf
    res = SlicingAccuracy(ds, model).run(features="x1", bins=4)
    X, y, _ = ds.get_X_y_data("test")
    proba = model.predict_proba(X)[:, 1]
    assert res.value[0]["Threshold"] == pytest.approx(metrics.roc_auc_score(y.ravel(), proba))
    for record in res.value:
        idx = record["Sample_ID"]
        if len(np.unique(y.ravel()[idx])) == 2:
            assert record["AUC"] == pytest.approx(metrics.roc_auc_score(y.ravel()[idx], proba[idx]))
            assert record["Weak"] == bool(record["AUC"] <= record["Threshold"])
    table = res.table["AUC"].dropna().to_numpy()
    assert (np.diff(table) >= 0).all()
    acc = SlicingAccuracy(ds, model).run(features="c", metric="ACC", method="quantile")
    assert acc.value[0]["Threshold"] == pytest.approx(metrics.accuracy_score(y.ravel(), model.predict(X)))


@pytest.mark.parametrize("features, message", [
    (("x1", "x2", "x3"), "features tuple must contain 1 or 2 elements."),
    ([["x1", "x2"]], "Invalid element ('x1', 'x2') in features tuple."),
    ("nope", "Feature 'nope' is not in the provided feature_names list: name one of"),
])
def test_bad_features(reg, features, message):
    ds, model = reg
    with pytest.raises(InvalidArgument, match=re.escape(message)):
        SlicingAccuracy(ds, model).run(features=features)


def test_neither_form_and_bad_method(reg):
    ds, model = reg
    with pytest.raises(ValueError, match="features must be"):
        SlicingAccuracy(ds, model).run(features=("x1", ("x2",)))
    with pytest.raises(ValueError, match="method must be one of"):
        SlicingAccuracy(ds, model).run(features="x1", method="median")
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        SlicingAccuracy(ds, model).run(features="x1", metric="AUCC")
    other = _data("reg")
    other.set_task_type("Ranking")
    with pytest.raises(ValueError, match="task_type must be 'Regression' or 'Classification'"):
        SlicingAccuracy(other, model).run(features="x1")


def test_overfit_single_feature(reg):
    ds, model = reg
    res = SlicingOverfit(ds, model).run(features="x1")
    assert res.key == "diagnose_slicing_overfit"
    assert list(res.value[0]) == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size", "test-MSE",
                                  "Sample_ID", "Sample_Dataset", "GAP", "Threshold", "Weak"]
    assert list(res.table.columns) == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size", "test-MSE",
                                       "GAP", "Threshold", "Weak"]
    gap = _split_mse(ds, model, "test") - _split_mse(ds, model, "train")
    X, y, _ = ds.get_X_y_data("train")
    edges = np.linspace(X[:, 0].min(), X[:, 0].max(), 11)
    train_sizes = [r["train-Size"] for r in res.value]
    assert train_sizes[:10] == list(np.bincount(np.digitize(X[:, 0], edges[1:-1]), minlength=10))
    # The test rows outside the training split's range have segments of their own, after its.
    X_test = ds.get_X_y_data("test")[0]
    outside = [(X_test[:, 0] < edges[0]).sum(), (X_test[:, 0] > edges[-1]).sum()]
    assert [r["Segment"] for r in res.value[10:]] == [label for label, rows in zip(
        ["(-inf, %0.2f)" % edges[0], "(%0.2f, inf)" % edges[-1]], outside) if rows]
    assert all(np.isnan(size) for size in train_sizes[10:])
    assert sum(r["test-Size"] for r in res.value) == X_test.shape[0]
    for record in res.value:
        assert record["Threshold"] == pytest.approx(gap)
        if np.isnan(record["GAP"]):
            assert not record["Weak"]
        else:
            assert record["GAP"] == pytest.approx(record["test-MSE"] - record["train-MSE"])
            assert record["Weak"] == bool(record["GAP"] >= gap)
    assert res.value[0]["Sample_Dataset"] == "test" and "chart_id" in res.options
    gaps = res.table["GAP"].dropna().to_numpy()
    assert (np.diff(gaps) <= 0).all()


def test_overfit_batch_pair_and_errors(clf):
    ds, model = clf
    batch = SlicingOverfit(ds, model).run(features=(("x1",), ("c",)), bins=3, threshold=0)
    assert list(batch.options) == ["x1", "c"] and len(batch.value) >= 6
    assert [r["Segment"] for r in batch.value if r["Feature"] == "c"] == [0, 1, 3]
    assert sum(r["Feature"] == "x1" and not np.isnan(r["train-Size"]) for r in batch.value) == 3
    assert all(r["Weak"] == bool(r["GAP"] <= 0) for r in batch.value if not np.isnan(r["GAP"]))
    pair = SlicingOverfit(ds, model).run(features=("x1", "x2"), bins=2)
    assert list(pair.table.columns)[:4] == ["Feature1", "Segment1", "Feature2", "Segment2"]
    assert pair.options["title"]["text"] == "Slicing Overfit Test with Metric AUC GAP"
    with pytest.raises(ValueError, match="two different splits"):
        SlicingOverfit(ds, model).run(features="x1", train_dataset="test")


def test_process_results_keeps_one_sided_segments(reg):
    ds, model = reg
    test = SlicingOverfit(ds, model)

    class _Res:
        def __init__(self, value):
            self.value = value

    train = _Res([{"Feature": "c", "Segment": "a", "Size": 5, "MSE": 1.0},
                  {"Feature": "c", "Segment": "b", "Size": 4, "MSE": 2.0}])
    other = _Res([{"Feature": "c", "Segment": "b", "Size": 3, "MSE": 2.5, "Sample_ID": np.array([1]),
                   "Sample_Dataset": "test"},
                  {"Feature": "c", "Segment": "z", "Size": 2, "MSE": 9.0, "Sample_ID": np.array([0]),
                   "Sample_Dataset": "test"}])
    value, table, _ = test._process_results(("c",), "train", "test", train, other, {}, "MSE", 0.5, -1)
    assert [r["Segment"] for r in value] == ["a", "b", "z"]
    assert np.isnan(value[0]["GAP"]) and not value[0]["Weak"] and np.isnan(value[2]["GAP"])
    assert value[1]["GAP"] == pytest.approx(0.5) and value[1]["Weak"]
    assert list(table.index)[0] == 1


def test_reliability_width_and_coverage(reg):
    ds, model = reg
    res = SlicingReliability(ds, model).run(features="x1", bins=4)
    assert res.key == "diagnose_slicing_reliability" and res.inputs["metric"] == "width"
    interval = ReliabilityTest(ds, model).run().value["interval"]
    widths = np.asarray(interval["Width"], dtype=float)
    mean = widths.mean()
    assert sum(r["Size"] for r in res.value) == len(widths)
    by_position = dict(zip(interval["sample_idx"], widths))
    for record in res.value:
        assert record["Threshold"] == pytest.approx(mean)
        if record["Size"]:
            # Sample_ID holds positions within the evaluation split.
            assert record["Width"] == pytest.approx(np.mean([by_position[i] for i in record["Sample_ID"]]))
            assert record["Weak"] == bool(record["Width"] >= mean)
    batch = SlicingReliability(ds, model).run(features=(("x1",), ("c",)), metric="coverage",
                                              train_dataset="train", threshold=0)
    assert list(batch.table.columns) == ["Feature", "Segment", "Size", "Coverage", "Threshold", "Weak"]
    assert all(r["Weak"] == (r["Size"] > 0) for r in batch.value)
    n_test = ds.get_X_y_data("test")[0].shape[0]
    assert sum(r["Size"] for r in batch.value if r["Feature"] == "x1") == n_test
    with pytest.raises(ValueError, match="metric must be 'width' or 'coverage'"):
        SlicingReliability(ds, model).run(features="x1", metric="Width")


def test_robustness_averages_perturbed_repeats(clf):
    ds, model = clf
    res = SlicingRobustness(ds, model).run(features="x1", bins=3, n_repeats=3)
    assert res.key == "diagnose_slicing_robustness" and res.inputs["noise_levels"] == 0.1
    perturbed = RobustnessTest(ds, model).run(metric="AUC", n_repeats=3).value[0.1]["score"]
    P = np.column_stack([perturbed["Pred %d" % i] for i in range(3)])
    _, y, _ = ds.get_X_y_data("test")
    y = y.ravel()
    whole = np.mean([metrics.roc_auc_score(y, P[:, i]) for i in range(3)])
    for record in res.value:
        assert record["Threshold"] == pytest.approx(whole)
        idx = record["Sample_ID"]
        if len(np.unique(y[idx])) == 2:
            expected = np.mean([metrics.roc_auc_score(y[idx], P[idx, i]) for i in range(3)])
            assert record["AUC"] == pytest.approx(expected)
    with pytest.raises(ValueError, match="noise_levels must be one number"):
        SlicingRobustness(ds, model).run(features="x1", noise_levels=(0.1, 0.2))
