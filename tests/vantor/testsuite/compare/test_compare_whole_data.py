"""The whole-data comparisons on real data with real fitted models and the single-model tests running."""

import pickle

import numpy as np
import pytest
from sklearn import metrics

from vantor.testsuite.compare.accuracy import CompareAccuracyTable
from vantor.testsuite.compare.fairness import CompareFairness
from vantor.testsuite.compare.reliability import CompareReliability
from vantor.testsuite.compare.residual_cluster import CompareResidualCluster
from vantor.testsuite.compare.resilience import CompareResilience
from vantor.testsuite.compare.robustness import CompareRobustness
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.resilience import ResilienceTest
from vantor.testsuite.diagnose.robustness import RobustnessTest


def _bars(series):
    return [point["value"][1] for point in series["data"]]


def _axis_name(axis):
    return (axis[0] if isinstance(axis, list) else axis).get("name") or None


def test_accuracy_table_scores_each_model_like_sklearn(reg, comparer):
    ds, models = reg
    res = comparer.compare_accuracy_table()
    assert (res.key, res.data, res.model) == ("compare_accuracy_table", ds.name, ["linear", "tree"])
    assert res.inputs == {"train_dataset": "train", "test_dataset": "test", "metric": None}
    assert list(res.options) == ["MSE", "MAE", "R2"]
    assert list(res.table.index) == ["train", "test", "GAP"]
    assert list(res.table.columns) == [(m, k) for m in ("linear", "tree") for k in ("MSE", "MAE", "R2")]
    scorers = {"MSE": metrics.mean_squared_error, "MAE": metrics.mean_absolute_error, "R2": metrics.r2_score}
    for model in models:
        for split in ("train", "test"):
            X, y, _ = ds.get_X_y_data(split)
            for name, scorer in scorers.items():
                expected = scorer(y.ravel(), model.predict(X))
                assert res.value[model.name][name][split] == pytest.approx(expected)
                assert res.table.loc[split, (model.name, name)] == pytest.approx(expected)
    chart = res.options["R2"]
    assert [s["name"] for s in chart["series"]] == ["train", "test"]
    assert _bars(chart["series"][1]) == pytest.approx([res.value[m.name]["R2"]["test"] for m in models])
    assert _axis_name(chart["yAxis"]) == "R2" and chart["title"]["text"] == "Accuracy Comparison"


def test_accuracy_table_on_one_split_and_bad_metric(clf):
    ds, models = clf
    res = CompareAccuracyTable(ds, models).run(train_dataset="test", test_dataset="test", metric="AUC")
    assert list(res.options) == ["AUC"] and list(res.table.index) == ["test", "GAP"]
    assert [s["name"] for s in res.options["AUC"]["series"]] == ["test"]
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        CompareAccuracyTable(ds, models).run(metric="MSLE")


RUNS = [
    (CompareAccuracyTable, {}), (CompareFairness, {"group_config": {}}), (CompareReliability, {}),
    (CompareResilience, {}), (CompareRobustness, {}), (CompareResidualCluster, {}),
]


@pytest.mark.parametrize("cls, kwargs", RUNS)
def test_an_empty_model_list_is_refused(reg, cls, kwargs):
    ds, _ = reg
    with pytest.raises(ValueError, match="At least one model is needed."):
        cls(ds, []).run(**kwargs)


@pytest.mark.parametrize("cls", [CompareAccuracyTable, CompareResilience, CompareRobustness, CompareReliability,
                                 CompareFairness])
def test_models_of_one_name_are_refused_before_any_work(twins, cls):
    # Their results would share one column group: the earlier model would be in no table.
    ds, models = twins
    with pytest.raises(ValueError, match=r"distinct names: 'twin' is the name of the models at positions 0, 1\. "
                                         r"Name each model"):
        cls(ds, models)


def test_fairness_compares_groups_and_distances(reg, clf, groups):
    ds, models = reg
    res = CompareFairness(ds, models).run(group_config=groups)
    assert res.inputs["group_config"] is groups and res.inputs["metric"] is None
    assert list(res.table.index) == ["SMD"] and list(res.options) == ["fairness", "distance"]
    assert list(res.table.columns) == [(m, g) for m in ("linear", "tree") for g in ("Sex", "Old")]
    for model in models:
        single = FairnessTest(ds, model).run(group_config=groups)
        assert res.table[model.name].equals(single.table)
        assert res.value[model.name]["Old"]["data_info"] == single.value["Old"]["data_info"]
    fairness, distance = res.options["fairness"], res.options["distance"]
    assert [s["name"] for s in fairness["series"]] == ["linear", "tree"]
    assert _bars(fairness["series"][1]) == pytest.approx(list(res.table["tree"].iloc[0]))
    assert _bars(distance["series"][0]) == pytest.approx([res.value["linear"][g]["distance"] for g in ("Sex", "Old")])
    assert _axis_name(fairness["yAxis"]) is None and _axis_name(distance["yAxis"]) == "KS"
    assert "markLine" not in fairness["series"][0]

    ds, models = clf
    lined = CompareFairness(ds, models).run(group_config=groups, metric="PR", threshold=0.5)
    assert list(lined.table.index) == ["PR"] and _axis_name(lined.options["fairness"]["yAxis"]) == "PR"
    assert "markLine" in lined.options["fairness"]["series"][0]
    assert "markLine" not in lined.options["distance"]["series"][0]


def test_reliability_bars_equal_the_table(reg, comparer):
    ds, models = reg
    res = comparer.compare_reliability(max_depth=2)
    assert res.key == "compare_reliability" and set(res.inputs) == {
        "train_dataset", "test_dataset", "test_size", "alpha", "max_depth", "random_state"}
    assert list(res.table.columns) == [(m, k) for m in ("linear", "tree") for k in ("Avg.Width", "Avg.Coverage")]
    width, coverage = res.options["width"], res.options["coverage"]
    assert width["title"]["text"] == "Empirical Width" and coverage["title"]["text"] == "Empirical Coverage"
    assert _bars(width["series"][0]) == pytest.approx(list(res.table.xs("Avg.Width", axis=1, level=1).iloc[0]))
    assert _bars(coverage["series"][0]) == pytest.approx(list(res.table.xs("Avg.Coverage", axis=1, level=1).iloc[0]))
    single = ReliabilityTest(ds, models[1]).run(max_depth=2)
    assert res.value["tree"]["data_info"] == single.value["data_info"]


@pytest.mark.parametrize("cls, single_cls, kwargs", [
    (CompareRobustness, RobustnessTest, {"n_repeats": 3}), (CompareResilience, ResilienceTest, {}),
    (CompareReliability, ReliabilityTest, {"max_depth": 2}),
])
def test_per_row_values_are_each_models_own_after_a_pickle_too(reg, cls, single_cls, kwargs):
    # The per-row records are listed when the comparison's value is first read, not when it runs.
    ds, models = reg
    res = cls(ds, models).run(**kwargs)
    unread = pickle.loads(pickle.dumps(res))
    expected = {model.name: single_cls(ds, model).run(**kwargs).value for model in models}
    assert pickle.dumps(unread.value) == pickle.dumps(res.value) == pickle.dumps(expected)
    res.value["tree"].clear()
    assert pickle.dumps(res.value) == pickle.dumps(expected)


def test_robustness_levels_and_unperturbed_column(reg, comparer):
    ds, models = reg
    res = comparer.compare_robustness(noise_levels=(0.1, 0.2), n_repeats=3)
    assert res.inputs["noise_levels"] == (0.1, 0.2)
    for model in models:
        block = res.table[model.name]
        assert list(block.columns) == [0.0, 0.1, 0.2] and list(block.index) == [0, 1, 2]
        X, y, _ = ds.get_X_y_data("test")
        assert block[0.0].to_numpy() == pytest.approx([metrics.mean_squared_error(y.ravel(), model.predict(X))] * 3)
        assert block[0.2].std() > 0
    chart = res.options
    assert chart["title"]["text"] == "Perturbed Model Performance"
    assert [s["name"] for s in chart["series"]] == ["linear", "tree"]
    assert _axis_name(chart["xAxis"]) == "Level of Perturbation" and _axis_name(chart["yAxis"]) is None
    assert len(chart["series"][0]["data"]) == 3
    single = comparer.compare_robustness()
    assert single.inputs["noise_levels"] == 0.1 and list(single.table["tree"].columns) == [0.0, 0.1]


def test_resilience_fractions_and_hard_samples(reg, clf, comparer):
    res = comparer.compare_resilience()
    assert list(res.table.index) == pytest.approx([0.1 * i for i in range(1, 11)])
    assert list(res.table.columns) == [("linear", "MSE"), ("tree", "MSE")]
    assert res.options["title"]["text"] == "Resilience Performance"
    assert _axis_name(res.options["xAxis"]) == "Fractions of Worst Samples" and _axis_name(res.options["yAxis"]) is None
    assert [s["name"] for s in res.options["series"]] == ["linear", "tree"]

    ds, models = clf
    hard = CompareResilience(ds, models).run(method="hard-sample", alphas=(0.2, 0.5), metric="ACC")
    for model in models:
        single = ResilienceTest(ds, model).run(method="hard-sample", alphas=(0.2, 0.5), metric="ACC")
        assert list(hard.value[model.name]) == [0.2, 0.5]
        assert hard.table[model.name].equals(single.table)
    assert _axis_name(hard.options["yAxis"]) == "ACC"


def test_residual_cluster_scores_every_model_on_the_first_models_clusters(reg, comparer):
    ds, models = reg
    res = comparer.compare_residual_cluster(n_clusters=3, n_estimators=20, max_depth=3)
    assert res.value is None and res.inputs["metric"] is None
    assert list(res.options) == ["cluster_performance", "feature_importance"]
    assert list(res.table.columns) == [(m, k) for m in ("linear", "tree") for k in ("MSE", "size")]
    X, y, _ = ds.get_X_y_data("test")
    from vantor.testsuite.diagnose.residual_cluster import ResidualClusterTest
    clusters = ResidualClusterTest(ds, models[0]).run(n_clusters=3, n_estimators=20, max_depth=3)
    assert list(res.table.index) == list(clusters.table.index)
    labels = clusters.value["cluster_labels"]
    for model in models:
        for cluster in res.table.index:
            rows = labels == cluster
            assert res.table.loc[cluster, (model.name, "size")] == rows.sum()
            assert res.table.loc[cluster, (model.name, "MSE")] == pytest.approx(
                metrics.mean_squared_error(y.ravel()[rows], model.predict(X[rows])))
    importance = res.options["feature_importance"]
    assert importance["title"]["text"] == "Feature Importance for RF Residual Model"
    assert res.options["cluster_performance"]["title"]["text"] == "Cluster Performance"


def test_one_chart_of_every_comparison_draws_in_the_browser(reg, comparer, groups, open_result):
    results = [comparer.compare_accuracy_table(), comparer.compare_fairness(group_config=groups),
               comparer.compare_reliability(max_depth=2), comparer.compare_robustness(noise_levels=(0.1, 0.2), n_repeats=3),
               comparer.compare_resilience(),
               comparer.compare_residual_cluster(n_clusters=3, n_estimators=20, max_depth=3)]
    for i, result in enumerate(results):
        name = result.get_figure_names()[0]
        drawn, errors = open_result(result.plot(name=name).data, name=f"cmp-{i}.html")
        assert len(drawn) == 1 and errors == [], result.key
