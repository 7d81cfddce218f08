import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances

from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.residual_cluster import ResidualClusterTest
from vantor.testsuite.utils.kmedoids import KMedoids
from vantor.testsuite.utils.metric_utils import get_scorer_funcs


@pytest.fixture(scope="module")
def rf_result(housing, regressor):
    return ResidualClusterTest(housing, regressor).run(cluster_method="rf", n_clusters=5, n_estimators=20,
                                                       sample_size=300)


class TestRF:
    def test_layout(self, rf_result, housing, regressor):
        res = rf_result
        assert (res.key, res.data, res.model) == ("diagnose_residual_cluster", "housing", "gbr")
        assert len(res.inputs) == 15 and res.inputs["metric"] is None and res.inputs["cluster_method"] == "rf"
        assert list(res.value) == ["feature_importance", "cluster_X", "cluster_y", "cluster_sample_weight",
                                   "cluster_labels", "cluster_pred_func", "clusters"]
        assert list(res.options) == ["cluster_residual", "cluster_performance", "feature_importance"]
        assert res.options["feature_importance"]["title"]["text"] == "Feature Importance for RF abs_residual Model"
        value = res.value
        labels = value["cluster_labels"]
        assert labels.dtype.kind == "i" and len(labels) == 1000 and set(labels) <= set(range(5))
        np.testing.assert_array_equal(value["cluster_pred_func"](value["cluster_X"]), labels)
        assert len(value["cluster_pred_func"](value["cluster_X"][:7])) == 7
        table = res.table
        assert list(table.columns) == ["MSE", "Size", "abs_residual"] and (table.dtypes == float).all()
        assert np.all(np.diff(table["abs_residual"].to_numpy()) <= 0)
        X, y, _ = housing.get_X_y_data("test")
        residual = np.abs(y - regressor.predict(X))
        _, score, _ = get_scorer_funcs(regressor, "MSE")
        assert list(value["clusters"]) == list(range(5))
        for k, record in value["clusters"].items():
            members = np.flatnonzero(labels == k)
            assert list(record) == ["score", "size", "residual", "data_info"]
            assert record["size"] == len(members) and isinstance(record["size"], int)
            assert record["residual"] == pytest.approx(residual[members].mean())
            assert record["score"] == pytest.approx(score(y=y[members], prediction=regressor.predict(X[members])))
            info = record["data_info"]
            assert (info["name1"], info["name2"]) == (f"Cluster-{k}", "Remaining")
            assert info["sample_idx1"] == members.tolist()
            assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(1000))
            assert table.loc[k, "Size"] == float(record["size"])

    def test_labels_are_the_kmedoids_prediction_of_the_full_distances(self, rf_result, regressor, small_weighted):
        X, y = rf_result.value["cluster_X"], rf_result.value["cluster_y"]
        forest = RandomForestRegressor(n_estimators=20, max_depth=5, random_state=0)
        forest.fit(X, np.abs(y - regressor.predict(X)))
        subidx = np.random.RandomState(0).choice(1000, 300, replace=False)
        D = ResidualClusterTest.get_pairwise_distances(forest, X, subidx)
        leaves = forest.apply(X)
        np.testing.assert_allclose(D, pairwise_distances(leaves, leaves[subidx], metric="hamming"))
        kmedoids = KMedoids(n_clusters=5, method="pam", metric="precomputed", random_state=0).fit(D[subidx])
        np.testing.assert_array_equal(kmedoids.predict(D), rf_result.value["cluster_labels"])
        np.testing.assert_array_equal(rf_result.value["feature_importance"], forest.feature_importances_)
        state = np.random.get_state()[1].copy()
        # Drawing the reference rows leaves the process-wide generator alone.
        ResidualClusterTest(small_weighted, Linear()).run(dataset="main", cluster_method="rf", n_clusters=2,
                                                            n_estimators=5, sample_size=10)
        np.testing.assert_array_equal(np.random.get_state()[1], state)

    def test_same_seed_same_labels(self, rf_result, housing, regressor):
        again = ResidualClusterTest(housing, regressor).run(cluster_method="rf", n_clusters=5, n_estimators=20,
                                                            sample_size=300)
        np.testing.assert_array_equal(again.value["cluster_labels"], rf_result.value["cluster_labels"])


@pytest.fixture
def small_weighted(make_dataset):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30), "w": rng.uniform(0.2, 3, 30)})
    frame["y"] = frame["a"] + rng.normal(scale=0.5, size=30)
    return make_dataset(frame, "y", "Regression", 0.5, "small", weight="w")


class Linear:
    name = "linear"

    @staticmethod
    def predict(X):
        return np.asarray(X)[:, 0]


class TestLTCAndResponses:
    def test_fewer_trajectory_clusters_still_give_every_record(self, small_weighted):
        ds = small_weighted
        with pytest.warns(UserWarning, match="Reducing n_clusters"):
            res = ResidualClusterTest(ds, Linear()).run(dataset="main", n_clusters=10, n_estimators=10)
        labels = res.value["cluster_labels"]
        assert set(labels) <= set(range(6)) and list(res.value["clusters"]) == list(range(10))
        empty = [k for k, r in res.value["clusters"].items() if r["size"] == 0]
        assert empty and all(np.isnan(res.value["clusters"][k]["residual"]) for k in empty)
        assert res.table.index[-len(empty):].tolist() == sorted(empty, key=lambda k: res.table.index.get_loc(k))
        assert all(np.isnan(res.table["abs_residual"].to_numpy()[-len(empty):]))
        X, y, w = ds.get_X_y_data("main")
        response = np.abs(y - X[:, 0])
        upper = res.options["cluster_residual"]
        lines = [d for s in upper["series"] for d in s.get("markLine", {}).get("data", [])]
        assert any(d.get("yAxis") == pytest.approx(np.average(response, weights=w)) for d in lines)
        assert res.value["cluster_sample_weight"] is not None

    def test_perturbation_response_ignores_the_seed(self, housing, regressor):
        test = ResidualClusterTest(housing, regressor)
        runs = [test.run(response_type="sq_residual_perturb", n_clusters=3, n_estimators=10, n_repeats=2,
                         random_state=seed) for seed in (0, 1)]
        means = [[r["residual"] * r["size"] for r in run.value["clusters"].values()] for run in runs]
        assert sum(means[0]) == pytest.approx(sum(means[1]))

    def test_interval_width_clusters_evaluated_rows_only(self, housing, regressor):
        res = ResidualClusterTest(housing, regressor).run(response_type="pi_width", cluster_method="rf",
                                                          n_clusters=3, n_estimators=10)
        interval = ReliabilityTest(housing, regressor).run().value["interval"]
        np.testing.assert_allclose(res.value["cluster_X"], interval["X"])
        idx = sorted(sum((r["data_info"]["sample_idx1"] for r in res.value["clusters"].values()), []))
        assert idx == sorted(interval["sample_idx"])
        widths = np.asarray(interval["Width"])
        record = res.value["clusters"][0]
        members = np.flatnonzero(res.value["cluster_labels"] == 0)
        assert record["residual"] == pytest.approx(widths[members].mean())

    def test_classification(self, credit, classifier):
        res = ResidualClusterTest(credit, classifier).run(n_clusters=3, n_estimators=10, metric="LogLoss")
        X, y, _ = credit.get_X_y_data("test")
        residual = np.abs(y - classifier.predict_proba(X)[:, 1])
        labels = res.value["cluster_labels"]
        assert res.value["clusters"][0]["residual"] == pytest.approx(residual[labels == 0].mean())
        assert list(res.table.columns) == ["LogLoss", "Size", "abs_residual"]

    @pytest.mark.parametrize("arguments, accepted", [({"response_type": "bad"}, "pi_width"),
                                                     ({"cluster_method": "bad"}, "ltc"),
                                                     ({"response_type": "abs_residual_perturb",
                                                       "perturb_method": "gaussian"}, r"\['normal', 'quantile'\]")])
    def test_unknown_choices_are_refused(self, housing, regressor, arguments, accepted):
        with pytest.raises(ValueError, match=accepted):
            ResidualClusterTest(housing, regressor).run(**arguments)


def test_performance_chart_puts_the_worst_clusters_first(rf_result):
    table = rf_result.table
    bars = rf_result.options["cluster_performance"]["series"][0]["data"]
    heights = [bar["value"] if isinstance(bar, dict) else bar for bar in bars]
    heights = [h[-1] if isinstance(h, list) else h for h in heights]
    assert heights == sorted(table["MSE"].tolist(), reverse=True)


def test_pages_draw(rf_result, open_result):
    for name in ("cluster_residual", "cluster_performance", "feature_importance"):
        page = rf_result.plot(name=name).data
        assert page.count("<iframe") == 1
        drawn, errors = open_result(page, name=f"{name}.html")
        assert len(drawn) == 1 and errors == [], name
