"""The slice-wise comparisons on real data with real fitted models and the single-model slicing tests running."""

import copy

import numpy as np
import pytest
from sklearn import metrics

from vantor.exceptions import InvalidArgument
from vantor.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from vantor.testsuite.compare.slicing_fairness import CompareSlicingFairness
from vantor.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from vantor.testsuite.compare.slicing_reliability import CompareSlicingReliability
from vantor.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.testsuite.diagnose.slicing_reliability import SlicingReliability
from vantor.testsuite.diagnose.slicing_robustness import SlicingRobustness
from vantor.utils.helper import hash_list_dict

# Small settings for the costly single-model tests.
RELIABILITY = dict(bins=4, max_depth=2)
ROBUSTNESS = dict(bins=4, n_repeats=2)


def _series(chart, kind):
    return [s for s in chart["series"] if s["type"] == kind]


def _score_lines(chart):
    """{series name: its score per segment}, read back from the step lines of the upper panel."""
    return {s["name"]: [point[1] for point in s["data"]] for s in _series(chart, "line")}


def _axis_names(chart, key):
    return [axis.get("name") for axis in chart[key]]


def _lower_bound(segment):
    return float(segment[1:].split(",")[0])


def _block_sorted_worst_first(table, name, column, sign):
    present = table[name][column].dropna().to_numpy(dtype=float)
    assert (np.diff(present) * sign >= 0).all()
    assert table[name][column].iloc[len(present):].isna().all()


def test_accuracy_two_models_on_shared_segments(reg, comparer):
    ds, models = reg
    res = comparer.compare_slicing_accuracy("x1")
    assert (res.key, res.data, res.model) == ("compare_slicing_accuracy", ds.name, ["linear", "tree"])
    assert res.inputs == dict(features="x1", dataset="test", method="uniform", bins=10, metric=None,
                              n_estimators=1000, threshold=None)
    assert list(res.value) == ["linear", "tree"]
    assert res.table.shape == (10, 8) and list(res.table.index) == list(range(10))
    assert list(res.table.columns) == [(m, k) for m in ("linear", "tree") for k in ("Feature", "Segment", "Size", "MSE")]
    X, y, _ = ds.get_X_y_data("test")
    y = y.ravel()
    segments = [r["Segment"] for r in res.value["linear"]]
    for model in models:
        records = res.value[model.name]
        assert len(records) == 10 and [r["Segment"] for r in records] == segments
        prediction = model.predict(X)
        whole = metrics.mean_squared_error(y, prediction)
        for record in records:
            idx = record["Sample_ID"]
            assert record["MSE"] == pytest.approx(metrics.mean_squared_error(y[idx], prediction[idx]))
            assert record["Threshold"] == pytest.approx(whole)
            assert record["Weak"] == bool(record["MSE"] >= whole)
        # Row 0 holds the model's own weakest segment: the highest error.
        _block_sorted_worst_first(res.table, model.name, "MSE", -1)
    assert sorted(_lower_bound(s) for s in segments) == [_lower_bound(s) for s in segments]

    chart = res.options
    assert chart["title"]["text"] == "Slicing Accuracy Comparison" and chart["legend"]["show"]
    lines = _score_lines(chart)
    assert list(lines) == ["linear", "tree"] and all(len(points) == 1000 for points in lines.values())
    # The k-th of n segments holds the k-th of n equal widths of the step line.
    assert [lines["tree"][k * 100 + 50] for k in range(10)] == pytest.approx([r["MSE"] for r in res.value["tree"]])
    bars = _series(chart, "bar")
    assert len(bars) == 1 and [p["value"] for p in bars[0]["data"]] == [[s, r["Size"]] for s, r in
                                                                         zip(segments, res.value["tree"])]
    assert _axis_names(chart, "yAxis") == ["MSE", "Counts"] and _axis_names(chart, "xAxis")[1] == "x1"
    assert not any("markLine" in s for s in chart["series"])


def test_accuracy_precomputed_edges_and_a_given_threshold(reg):
    ds, models = reg
    res = CompareSlicingAccuracy(ds, models).run("x1", method="precompute", bins={"x1": [0.1, 0.5, 0.9]},
                                                 metric="MAE", threshold=0.5)
    n = ds.get_X_y_data("test")[0].shape[0]
    column = ds.get_data(dataset="test", active_sample=True, active_feature=False)[:, 0]
    for name in ("linear", "tree"):
        records = res.value[name]
        assert [r["Segment"] for r in records] == ["(-inf, 0.10)", "[0.10, 0.50)", "[0.50, 0.90]", "(0.90, inf)"]
        # Each segment holds the rows its label names: those outside the edges have their own.
        assert [r["Size"] for r in records] == [(column < 0.1).sum(), ((column >= 0.1) & (column < 0.5)).sum(),
                                                ((column >= 0.5) & (column <= 0.9)).sum(), (column > 0.9).sum()]
        assert sum(r["Size"] for r in records) == n
        assert all(r["Threshold"] == 0.5 and r["Weak"] == bool(r["MAE"] >= 0.5) for r in records)
    assert res.table.shape == (4, 8) and res.inputs["bins"] == {"x1": [0.1, 0.5, 0.9]}
    marked = [s for s in res.options["series"] if "markLine" in s]
    assert len(marked) == 1 and "0.5" in str(marked[0]["markLine"])


def test_accuracy_categorical_feature_on_classification(clf):
    ds, models = clf
    res = CompareSlicingAccuracy(ds, models).run("c")
    assert res.inputs["metric"] is None and list(res.table.columns.get_level_values(1)[:4]) == [
        "Feature", "Segment", "Size", "AUC"]
    X, y, _ = ds.get_X_y_data("test")
    for model in models:
        records = res.value[model.name]
        assert [r["Segment"] for r in records] == [0, 1, 3]
        proba = model.predict_proba(X)[:, 1]
        for record in records:
            idx = record["Sample_ID"]
            assert record["AUC"] == pytest.approx(metrics.roc_auc_score(y.ravel()[idx], proba[idx]))
        _block_sorted_worst_first(res.table, model.name, "AUC", 1)
    bars = _series(res.options, "bar")
    # One bar series per model, then the sizes; the categories reach the chart as text.
    assert [b.get("name") for b in bars[:2]] == ["xgb", "logit"]
    assert [p["value"][0] for p in bars[2]["data"]] == [str(r["Segment"]) for r in res.value["logit"]]


def test_overfit_gaps_in_edge_order(reg, comparer):
    ds, models = reg
    # x2 has negative edges and labels of several widths, whose text order is not the edges' order.
    res = comparer.compare_slicing_overfit("x2")
    assert res.key == "compare_slicing_overfit" and res.inputs["metric"] is None
    block = ["Feature", "Segment", "train-Size", "train-MSE", "test-Size", "test-MSE", "GAP"]
    assert res.table.shape == (10, 14) and list(res.table.columns) == [(m, k) for m in ("linear", "tree") for k in block]
    X, _, _ = ds.get_X_y_data("train")
    edges = np.linspace(X[:, 1].min(), X[:, 1].max(), 11)
    for model in models:
        records = res.value[model.name]
        assert list(records[0])[:6] == block[:6]
        assert [_lower_bound(r["Segment"]) for r in records] == pytest.approx(edges[:-1], abs=0.005)
        for record in records:
            assert record["GAP"] == pytest.approx(record["test-MSE"] - record["train-MSE"], nan_ok=True)
        _block_sorted_worst_first(res.table, model.name, "GAP", -1)
    lines = _score_lines(res.options)
    gaps = [r["GAP"] for r in res.value["linear"]]
    assert [lines["linear"][k * 100 + 50] for k in range(10)] == pytest.approx(gaps, nan_ok=True)
    assert _axis_names(res.options, "yAxis") == ["MSE GAP", "Counts"]
    assert res.options["title"]["text"] == "Slicing Overfit Comparison"
    sizes = [p["value"][1] for p in _series(res.options, "bar")[0]["data"]]
    assert sizes == [r["train-Size"] for r in res.value["tree"]]


def test_fairness_per_group_and_config_unchanged(reg, groups):
    ds, models = reg
    before = copy.deepcopy(groups)
    res = CompareSlicingFairness(ds, models).run(group_config=groups, features="x1", bins=4)
    assert groups == before and res.inputs["group_config"] is groups and res.inputs["metric"] is None
    assert list(res.value) == ["linear", "tree"] and list(res.value["tree"]) == ["Sex", "Old"]
    assert list(res.table) == list(res.options) == ["Sex", "Old"]
    for group in ("Sex", "Old"):
        table = res.table[group]
        assert table.shape == (4, 8)
        assert list(table.columns) == [(m, k) for m in ("linear", "tree") for k in ("Feature", "Segment", "Size", "SMD")]
        chart = res.options[group]
        assert chart["title"]["text"] == "Slicing Fairness Comparison (%s)" % group
        assert list(_score_lines(chart)) == ["linear", "tree"] and _axis_names(chart, "yAxis")[0] == "SMD"
    for model in models:
        whole = FairnessTest(ds, model).run(group_config=groups)
        for group in ("Sex", "Old"):
            expected = whole.value[group]["fairness_metric"]
            assert all(r["Threshold"] == pytest.approx(expected) for r in res.value[model.name][group])
    lined = CompareSlicingFairness(ds, models).run(group_config=groups, features="c", metric="AIR",
                                                   favorable_label=0, threshold=0.9)
    assert [r["Segment"] for r in lined.value["tree"]["Sex"]] == [0, 1, 3]
    assert all(r["Threshold"] == 0.9 for r in lined.value["linear"]["Old"])
    assert all(any("markLine" in s for s in chart["series"]) for chart in lined.options.values())


def test_reliability_each_model_as_its_own_test(reg, comparer):
    ds, models = reg
    res = comparer.compare_slicing_reliability("x1", **RELIABILITY)
    assert res.key == "compare_slicing_reliability" and len(res.inputs) == 12
    assert list(res.table.columns) == [(m, k) for m in ("linear", "tree") for k in ("Feature", "Segment", "Size", "Width")]
    for model in models:
        single = SlicingReliability(ds, model).run(features="x1", **RELIABILITY)
        assert [r["Width"] for r in res.value[model.name]] == pytest.approx([r["Width"] for r in single.value])
        # Without a threshold the single-model test's own mean width is every record's threshold.
        assert {r["Threshold"] for r in res.value[model.name]} == {single.value[0]["Threshold"]}
        _block_sorted_worst_first(res.table, model.name, "Width", -1)
    assert _axis_names(res.options, "yAxis")[0] == "Width"
    assert res.options["title"]["text"] == "Slicing Reliability Comparison"
    # test_size and alpha reach every model's test.
    kwargs = dict(RELIABILITY, test_size=0.3, alpha=0.3, metric="coverage")
    other = CompareSlicingReliability(ds, models).run("x1", **kwargs)
    single = SlicingReliability(ds, models[1]).run(features="x1", **kwargs)
    assert [r["Coverage"] for r in other.value["tree"]] == pytest.approx([r["Coverage"] for r in single.value],
                                                                         nan_ok=True)
    assert sum(r["Size"] for r in other.value["tree"]) != sum(r["Size"] for r in res.value["tree"])


def test_robustness_each_model_on_the_same_perturbations(clf):
    ds, models = clf
    res = CompareSlicingRobustness(ds, models).run("x1", **ROBUSTNESS)
    assert res.key == "compare_slicing_robustness" and res.inputs["metric"] is None
    assert res.table.shape == (4, 8) and res.options["title"]["text"] == "Slicing Robustness Comparison"
    seeded = dict(ROBUSTNESS, random_state=3, n_repeats=3)
    other = CompareSlicingRobustness(ds, models).run("x1", **seeded)
    for model in models:
        single = SlicingRobustness(ds, model).run(features="x1", **ROBUSTNESS)
        assert [r["AUC"] for r in res.value[model.name]] == pytest.approx([r["AUC"] for r in single.value], nan_ok=True)
        # n_repeats and random_state reach every model's test.
        reseeded = SlicingRobustness(ds, model).run(features="x1", **seeded)
        assert [r["AUC"] for r in other.value[model.name]] == pytest.approx([r["AUC"] for r in reseeded.value],
                                                                            nan_ok=True)
        assert [r["AUC"] for r in other.value[model.name]] != [r["AUC"] for r in single.value]


SLICE_WISE = [
    (CompareSlicingAccuracy, {}),
    (CompareSlicingOverfit, {}),
    (CompareSlicingFairness, {"group_config": {"Sex": {"feature": "sex", "protected": "F", "reference": "M"}}}),
    (CompareSlicingReliability, RELIABILITY),
    (CompareSlicingRobustness, ROBUSTNESS),
]


@pytest.mark.parametrize("cls, kwargs", SLICE_WISE)
def test_bad_calls_fail_before_any_model_is_tested(reg, monkeypatch, cls, kwargs):
    ds, models = reg
    with pytest.raises(ValueError, match="At least one model is needed."):
        cls(ds, []).run(features="x1", **kwargs)

    def never(*args, **kwargs):
        raise AssertionError("a model's test ran")

    monkeypatch.setattr(cls.single_test, "run", never)
    with pytest.raises(ValueError, match="'method' should be one of"):
        cls(ds, models).run(features="x1", method="median", **kwargs)
    # One feature is compared: a list or tuple of one name is taken, two names are refused.
    with pytest.raises(InvalidArgument, match=r"features must name one column of the data set \('x1', .*got \['x1', 'x2'\]"):
        cls(ds, models).run(features=["x1", "x2"], **kwargs)


@pytest.mark.parametrize("cls", [CompareSlicingAccuracy, CompareSlicingOverfit])
def test_bad_metric_fails_before_data_is_read(reg, cls, monkeypatch):
    ds, models = reg
    monkeypatch.setattr(type(ds), "get_data", lambda *a, **k: pytest.fail("data read"))
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        cls(ds, models).run("x1", metric="MSLE")


@pytest.mark.parametrize("cls, opening", [
    (CompareSlicingAccuracy, "Compares model performance across different data slices based on a specified feature."),
    (CompareSlicingOverfit, "Compares model performance across different data slices to identify potential overfit "
                            "regions."),
    (CompareSlicingReliability, "Compares reliability metrics across different slices of data for multiple models."),
    (CompareSlicingRobustness, "Compares model robustness across different data slices by analyzing performance "
                               "stability under perturbations."),
])
def test_help_text_opens_with_its_summary(cls, opening):
    assert cls.run.__doc__.startswith(opening)


@pytest.mark.parametrize("cls, kwargs", SLICE_WISE)
def test_models_of_one_name_are_refused_before_any_work(twins, cls, kwargs):
    ds, models = twins
    with pytest.raises(ValueError, match=r"distinct names: 'twin' is the name of the models at positions 0, 1\."):
        cls(ds, models).run(features="x1", **kwargs)


def test_one_chart_of_every_slice_wise_comparison_draws_in_the_browser(reg, comparer, groups, open_result):
    results = [comparer.compare_slicing_accuracy("x1"), comparer.compare_slicing_overfit("c"),
               comparer.compare_slicing_fairness(hash_list_dict(groups), "x1", bins=4),
               comparer.compare_slicing_reliability("x1", **RELIABILITY),
               comparer.compare_slicing_robustness("x2", **ROBUSTNESS)]
    for i, result in enumerate(results):
        name = result.get_figure_names()[0]
        drawn, errors = open_result(result.plot(name=name).data, name=f"cmp-slice-{i}.html")
        assert len(drawn) == 1 and errors == [], result.key
        assert drawn[0]["title"][0]["text"].startswith(result.options["title"]["text"] if name is None
                                                        else result.options[name]["title"]["text"])
