import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA

from vantor.testsuite.diagnose.resilience import ResilienceTest
from vantor.testsuite.utils.metric_utils import get_scorer_funcs


@pytest.fixture(scope="module")
def result(housing, regressor):
    return ResilienceTest(housing, regressor).run()


def test_default_fractions_and_layout(result, housing, regressor):
    assert (result.key, result.data, result.model) == ("diagnose_resilience", "housing", "gbr")
    assert list(result.inputs) == ["dataset", "method", "metric", "alphas", "n_clusters", "random_state"]
    assert result.inputs["alphas"] is None and result.inputs["metric"] is None
    assert list(result.value) == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
    value = result.value
    assert value[0.3] is list(value.values())[2]
    assert list(result.table.columns) == ["MSE"] and list(result.table.index) == list(result.value)
    X, y, _ = housing.get_X_y_data("test")
    p = regressor.predict(X)
    residual = np.abs(y - p)
    _, score, _ = get_scorer_funcs(regressor, "MSE")
    info = result.value[0.3]["data_info"]
    assert (info["name1"], info["name2"], len(info["sample_idx1"])) == ("Non-resilient", "Remaining", 300)
    order = info["sample_idx1"] + info["sample_idx2"]
    assert sorted(order) == list(range(1000)) and np.all(np.diff(residual[order]) <= 0)
    assert result.value[0.3]["score"] == score(y=y[info["sample_idx1"]], prediction=p[info["sample_idx1"]])
    assert result.value[1.0]["data_info"]["sample_idx2"] == []
    # Every fraction lists the same ranking in plain lists of Python ints, each row's int held once.
    rankings = [entry["data_info"]["sample_idx1"] + entry["data_info"]["sample_idx2"] for entry in result.value.values()]
    assert all(ranking == order for ranking in rankings) and {type(i) for i in order} == {int}
    assert all(a is b for ranking in rankings for a, b in zip(ranking, rankings[0]))
    assert result.value[1.0]["score"] == pytest.approx(score(y=y, prediction=p))
    assert result.options["yAxis"][0]["name"] == "MSE"


def test_chart_draws_the_table_on_a_numeric_axis(result):
    options = result.options
    assert options["yAxis"][0].get("type", "value") == "value"
    (series,) = options["series"]
    assert series["name"] == "MSE"
    assert [point[1] for point in series["data"]] == result.table["MSE"].tolist()
    assert [point[0] for point in series["data"]] == list(result.table.index)


def test_small_fraction_and_repeated_fractions(housing, regressor, make_dataset):
    frame = pd.DataFrame(housing.get_X_y_data("test")[0][:9], columns=housing.feature_names)
    frame["MedHouseVal"] = housing.get_X_y_data("test")[1][:9]
    nine = make_dataset(frame, "MedHouseVal", "Regression", 0.5, "nine")
    res = ResilienceTest(nine, regressor).run(dataset="main", alphas=(0.1, 0.5, 0.5))
    assert list(res.value) == [0.1, 0.5] and len(res.table) == 2
    assert np.isnan(res.value[0.1]["score"]) and len(res.value[0.1]["data_info"]["sample_idx2"]) == 9


def test_weighted_scores(weighted):
    model = type("Twice", (), {"name": "twice", "predict": staticmethod(lambda X: X[:, 0] * 2)})()
    res = ResilienceTest(weighted, model).run(alphas=[0.5])
    X, y, w = weighted.get_X_y_data("test")
    worst = res.value[0.5]["data_info"]["sample_idx1"]
    _, score, _ = get_scorer_funcs(model, "MSE")
    assert res.value[0.5]["score"] == pytest.approx(score(y=y[worst], prediction=X[worst, 0] * 2,
                                                          sample_weight=w[worst]))


class TestWorstness:
    def test_outer_sample_is_hotelling_t2_and_ignores_the_seed(self, housing):
        X = housing.get_X_y_data("test")[0][:200]
        pca = PCA().fit(X)
        expected = np.sum(pca.transform(X) ** 2 / pca.explained_variance_, axis=1)
        np.testing.assert_allclose(ResilienceTest._eval_outer_samples(X=X), expected, rtol=1e-8)

    @pytest.mark.parametrize("shape", ["constant column", "wide"])
    def test_outer_sample_without_variance_is_finite(self, shape):
        rng = np.random.default_rng(0)
        if shape == "constant column":
            X = np.column_stack([rng.normal(size=30), np.full(30, 4.0), rng.normal(size=30)])
        else:
            X = rng.normal(size=(5, 8))
        t2 = ResilienceTest._eval_outer_samples(X=X)
        assert np.all(np.isfinite(t2))
        kept = X[:, [0, 2]] if shape == "constant column" else X
        pca = PCA().fit(kept)
        informative = pca.explained_variance_ > 1e-12 * pca.explained_variance_.max()
        expected = np.sum(pca.transform(kept)[:, informative] ** 2 / pca.explained_variance_[informative], axis=1)
        np.testing.assert_allclose(t2, expected, rtol=1e-6)

    def test_outer_sample_run_does_not_depend_on_seed_or_model(self, housing, regressor):
        test = ResilienceTest(housing, regressor)
        first = test.run(method="outer-sample", alphas=[0.2], random_state=0)
        other = test.run(method="outer-sample", alphas=[0.2], random_state=5)
        assert first.value[0.2]["data_info"] == other.value[0.2]["data_info"]

    def test_hard_sample_is_a_seeded_probability(self, housing):
        X, y, _ = housing.get_X_y_data("test")
        first = ResilienceTest._eval_hard_samples(X=X[:200], y=y[:200], random_state=1)
        again = ResilienceTest._eval_hard_samples(X=X[:200], y=y[:200], random_state=1)
        assert first.shape == (200,) and np.all((first >= 0) & (first <= 1))
        np.testing.assert_array_equal(first, again)

    def test_worst_cluster_gives_cluster_means(self):
        X = np.array([[0.0], [0.1], [10.0], [10.1]])
        worst = ResilienceTest._eval_worst_cluster(X, np.array([1.0, 3.0, 0.0, 0.0]), prediction=np.zeros(4),
                                                   n_clusters=2)
        np.testing.assert_allclose(worst, [2.0, 2.0, 0.0, 0.0])

    def test_classification_methods_run(self, credit, classifier):
        res = ResilienceTest(credit, classifier).run(method="worst-cluster", n_clusters=3, alphas=[0.5, 1.0])
        assert list(res.table.columns) == ["AUC"] and 0 <= res.value[1.0]["score"] <= 1
        hard = ResilienceTest(credit, classifier).run(method="hard-sample", metric="ACC", alphas=[0.5])
        assert list(hard.table.columns) == ["ACC"]

    def test_unknown_method_is_refused(self, housing, regressor):
        with pytest.raises(ValueError, match="worst-sample"):
            ResilienceTest(housing, regressor).run(method="best")


def test_hard_samples_without_xgboost_name_the_extra(housing, regressor, monkeypatch):
    monkeypatch.setitem(sys.modules, "xgboost", None)
    with pytest.raises(ImportError, match=r"'hard-sample' needs xgboost, .*pip install 'vantor\[boost\]'"):
        ResilienceTest(housing, regressor).run(method="hard-sample")
