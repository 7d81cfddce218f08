"""Accuracy table and residual analysis on real wrapped models and a real data set."""

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtSKLearnClassifier, VtSKLearnRegressor
from vantor.testsuite.diagnose.accuracy import AccuracyTable
from vantor.testsuite.diagnose.residual import ResidualAnalysis


def _data(task, n=300, seed=0, weighted=False):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x1", "x2", "x3"])
    signal = frame.x1 + 0.5 * frame.x2 ** 2
    frame["y"] = (signal + rng.normal(0, 0.5, n) > 0.3).astype(int) if task == "clf" else signal + rng.normal(0, 0.3, n)
    if weighted:
        frame["w"] = np.linspace(0.5, 2.0, n)
    ds = LocalDataSet(name=f"acc-{task}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    if task == "clf":
        ds.set_task_type("Classification")
    if weighted:
        ds.set_sample_weight("w")
    ds.set_random_split()
    return ds


@pytest.fixture(scope="module")
def clf():
    ds = _data("clf")
    model = VtSKLearnClassifier(LogisticRegression(), name="logit")
    X, y, _ = ds.get_X_y_data("train")
    return ds, model.fit(X, y.ravel())


@pytest.fixture(scope="module")
def reg():
    ds = _data("reg")
    model = VtSKLearnRegressor(LinearRegression(), name="ols")
    X, y, _ = ds.get_X_y_data("train")
    return ds, model.fit(X, y.ravel())


def test_classification_table_and_charts(clf):
    ds, model = clf
    res = AccuracyTable(ds, model).run()
    assert res.key == "diagnose_accuracy_table" and res.inputs == {"train_dataset": "train", "test_dataset": "test", "metric": None}
    assert list(res.table.columns) == ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert list(res.table.index) == ["train", "test", "GAP"]
    X, y, _ = ds.get_X_y_data("test")
    proba = model.predict_proba(X)[:, 1]
    assert res.value["AUC"]["test"] == pytest.approx(metrics.roc_auc_score(y.ravel(), proba))
    assert res.value["ACC"]["test"] == pytest.approx(metrics.accuracy_score(y.ravel(), model.predict(X)))
    assert res.value["ACC"]["GAP"] == pytest.approx(res.value["ACC"]["test"] - res.value["ACC"]["train"])
    assert list(res.options) == [(k, s) for s in ("train", "test") for k in ("roc_auc", "precision_recall", "confusion_matrix")]
    title = res.options[("roc_auc", "test")]["title"]["text"]
    assert title == "ROC Curve (test) AUC = " + format(metrics.roc_auc_score(y.ravel(), proba), ".4f")
    assert res.options[("confusion_matrix", "train")]["title"]["text"] == "Confusion Matrix (train)"
    single = AccuracyTable(ds, model).run(metric="AUC", train_dataset="main")
    assert list(single.value) == ["AUC"] and single.inputs["metric"] == "AUC"
    assert list(single.value["AUC"]) == ["main", "test", "GAP"] and ("roc_auc", "main") in single.options
    assert list(AccuracyTable(ds, model).run(metric=("ACC", "AUC")).table.columns) == ["ACC", "AUC"]
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        AccuracyTable(ds, model).run(metric="nope")


def test_regression_table(reg):
    ds, model = reg
    res = AccuracyTable(ds, model).run()
    assert list(res.table.columns) == ["MSE", "MAE", "R2"] and res.options == {}
    X, y, _ = ds.get_X_y_data("train")
    assert res.value["R2"]["train"] == pytest.approx(metrics.r2_score(y.ravel(), model.predict(X)))


def test_residual_analysis(reg, clf):
    ds, model = reg
    res = ResidualAnalysis(ds, model).run(use_prediction=True)
    assert list(res.value) == ["prediction", "Residual"] and res.key == "diagnose_residual"
    X, y, _ = ds.get_X_y_data("test")
    assert np.allclose(res.value["Residual"], y.ravel() - model.predict(X))
    by_feature = ResidualAnalysis(ds, model).run(features="x1", sample_size=10, random_state=3)
    assert len(by_feature.table) == 10 and list(by_feature.table.columns) == ["x1", "Residual"]
    state = np.random.get_state()[1].copy()
    again = ResidualAnalysis(ds, model).run(features="x1", sample_size=10, random_state=3)
    assert np.array_equal(again.value["x1"], by_feature.value["x1"])
    assert np.array_equal(np.random.get_state()[1], state)
    assert by_feature.options["title"]["text"] == "Residual Plot"
    for wrong in ("nope", ["x1", "x2"]):
        with pytest.raises(ValueError, match=r"features must name one column of the data set \('x1', .*got"):
            ResidualAnalysis(ds, model).run(features=wrong)
    listed = ResidualAnalysis(ds, model).run(features=["x1"], sample_size=10, random_state=3)
    assert np.array_equal(listed.value["x1"], by_feature.value["x1"])
    cds, cmodel = clf
    probs = ResidualAnalysis(cds, cmodel).run(use_prediction=True).value["Residual"]
    assert probs.min() >= -1 and probs.max() <= 1


def test_a_thinned_residual_chart_keeps_the_extremes_and_says_it_is_a_sample():
    ds = _data("reg", n=4000, seed=2)
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())
    result = ResidualAnalysis(ds, model).run(features="x1")
    table = result.table
    assert len(table) > 500  # the chart thins its points
    drawn = np.array([item["value"] for series in result.options["series"] for item in series["data"]], dtype=float)
    assert len(drawn) < len(table)
    for column, values in ((0, table["x1"]), (1, table["Residual"])):
        ends = np.sort(values.to_numpy())
        assert set(ends[:5]) | set(ends[-5:]) <= set(drawn[:, column])
    title = result.options["title"]
    assert title["text"] == "Residual Plot"
    assert title["subtext"] == f"A sample of {len(drawn)} of {len(table)} points, the extremes of each axis included"


def test_charts_draw_in_a_browser(clf, open_result):
    ds, model = clf
    res = AccuracyTable(ds, model).run()
    pages = "".join(res.plot(name=name, figsize=(4, 3)).data
                    for name in (("roc_auc", "test"), ("confusion_matrix", "test")))
    drawn, errors = open_result(pages)
    assert len(drawn) == 2 and errors == []


_SKLEARN = {"AUC": metrics.roc_auc_score, "ACC": metrics.accuracy_score, "F1": metrics.f1_score,
            "LogLoss": metrics.log_loss, "Precision": metrics.precision_score, "Recall": metrics.recall_score,
            "Brier": metrics.brier_score_loss, "MSE": metrics.mean_squared_error,
            "MAE": metrics.mean_absolute_error, "R2": metrics.r2_score}


@pytest.mark.parametrize("task, weighted", [("clf", False), ("clf", True), ("reg", True)])
def test_table_values_equal_scikit_learns_checked_metrics(clf, reg, task, weighted):
    import sklearn

    ds, model = clf if task == "clf" else reg
    if weighted:
        ds = _data(task, weighted=True)
        X, y, _ = ds.get_X_y_data("train")
        model = type(model)(sklearn.base.clone(model.estimator), name=model.name).fit(X, y.ravel())
    value = AccuracyTable(ds, model).run().value
    for split in ("train", "test"):
        X, y, w = ds.get_X_y_data(split)
        for name, row in value.items():
            needs_proba = name in ("AUC", "LogLoss", "Brier")
            prediction = model.predict_proba(X)[:, 1] if needs_proba else model.predict(X)
            assert row[split] == _SKLEARN[name](y.ravel(), prediction, sample_weight=w), (name, split)
    assert sklearn.get_config()["skip_parameter_validation"] is False  # the caller's checks as they were


def test_table_keeps_the_metrics_warnings(clf):
    from sklearn.dummy import DummyClassifier
    from sklearn.exceptions import UndefinedMetricWarning

    ds, _ = clf
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnClassifier(DummyClassifier(strategy="constant", constant=0), name="zeros").fit(X, y.ravel())
    with pytest.warns(UndefinedMetricWarning):
        res = AccuracyTable(ds, model).run(metric="Precision")
    assert res.value["Precision"]["test"] == 0.0
