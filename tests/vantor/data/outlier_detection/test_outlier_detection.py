import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits
from scipy.spatial.distance import cdist
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

import vantor
from vantor.data.utils.splits import active_positions
from vantor.data.outlier_detection.cblof import ODCBLOF

N = 120


@pytest.fixture(scope="module", autouse=True)
def few_threads():
    """The boosted models run tiny fits: a wide OpenMP team left by earlier tests only spins."""
    with threadpool_limits(limits=2, user_api="openmp"):
        yield


@pytest.fixture(scope="module")
def ds():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, 3))
    X[:4] += 6.0  # a few far rows
    data_set = vantor.DataSet(name="toy")
    data_set.load_dataframe(pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": X[:, 2], "y": rng.normal(size=N)}))
    data_set.set_target("y")
    return data_set


def _features(ds, split="main"):
    return ds.get_X_y_data(split)[0].astype(float)


def test_pca_result_and_scores(ds):
    data_before = ds.data.copy()
    result = ds.detect_outlier_pca()
    assert result.key == "data_outlier_pca" and result.data == "toy"
    assert result.inputs == {"dataset": "main", "threshold": 0.99, "cumulative_variance_threshold": 0.9,
                             "method": "mahalanobis", "sparse_pca": False, "alpha": 1.0, "random_state": 0}
    X = _features(ds)
    scaled = StandardScaler().fit_transform(X)
    pca = PCA(random_state=0).fit(scaled)
    scores = pca.transform(scaled)
    variances = scores.var(axis=0)
    k = int(np.argmax(np.cumsum(variances / variances.sum()) >= 0.9)) + 1
    expected = np.sum(scores[:, :k] ** 2 / variances[:k], axis=1)
    np.testing.assert_allclose(result.func(X), expected, rtol=1e-9)
    assert result.func(X).mean() == pytest.approx(k)

    outliers, others = result.table["outliers"], result.table["non-outliers"]
    assert list(result.table) == ["outliers", "non-outliers"] and list(outliers.columns) == ["a", "b", "c"]
    cutoff = np.quantile(expected, 0.99)
    assert list(outliers.index) == list(np.flatnonzero(expected > cutoff))
    assert sorted(outliers.index.tolist() + others.index.tolist()) == list(range(N))
    line = [s for s in result.options["series"] if "markLine" in s][0]["markLine"]["data"][0]
    assert line["xAxis"] == pytest.approx(cutoff)
    assert result.options["title"]["text"] == "Score Distribution"
    pd.testing.assert_frame_equal(ds.data, data_before)


def test_threshold_one_and_reconstruction_error(ds):
    result = ds.detect_outlier_pca(threshold=1.0, method="reconst_error", cumulative_variance_threshold=0.5)
    assert result.table["outliers"].empty and list(result.table["outliers"].columns) == ["a", "b", "c"]
    assert len(result.table["non-outliers"]) == N
    scores = result.func(_features(ds))
    assert scores.shape == (N,) and np.all(scores >= 0)
    with pytest.raises(ValueError, match="'mahalanobis' or 'reconst_error'"):
        ds.detect_outlier_pca(method="mahalanobis_distance")


def test_isolation_forest(ds):
    result = ds.detect_outlier_isolation_forest(n_estimators=20)
    assert result.key == "data_outlier_isolationforest"
    assert result.inputs == {"dataset": "main", "threshold": 0.99, "n_estimators": 20, "random_state": 0}
    X = _features(ds)
    np.testing.assert_array_equal(result.func(X), result.func(X))
    # The far rows are the most easily isolated.
    assert set(np.argsort(-result.func(X))[:4]) == {0, 1, 2, 3}
    assert len(result.table["outliers"]) == np.sum(result.func(X) > np.quantile(result.func(X), 0.99))


def test_cblof_scores(ds):
    result = ds.detect_outlier_cblof(cluster_threshold=0)
    X = _features(ds)
    scaled = StandardScaler().fit_transform(X)
    kmeans = KMeans(n_clusters=10, random_state=0).fit(scaled)
    own = kmeans.cluster_centers_[kmeans.predict(scaled)]
    np.testing.assert_allclose(result.func(X), np.linalg.norm(scaled - own, axis=1), rtol=1e-9)
    with pytest.raises(ValueError, match="'kmeans' or 'gmm'"):
        ds.detect_outlier_cblof(method="dbscan")
    with pytest.raises(ValueError, match="No cluster holds more than"):
        ds.detect_outlier_cblof(cluster_threshold=0.99)


@pytest.fixture(scope="module")
def mixed():
    """A split data set with a categorical input, which the detectors one-hot encode."""
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.normal(size=(200, 3)), columns=["a", "b", "c"])
    frame["k"] = rng.choice(["p", "q", "r"], size=200)
    frame["y"] = rng.normal(size=200)
    data_set = vantor.DataSet(name="mixed")
    data_set.load_dataframe(frame)
    data_set.set_feature_type("k", "categorical")
    data_set.set_target("y")
    data_set.set_random_split()
    return data_set


@pytest.mark.parametrize("split", ["main", "train"])
@pytest.mark.parametrize("method, kwargs", [
    ("detect_outlier_isolation_forest", {"n_estimators": 10, "threshold": 0.9}),
    ("detect_outlier_pca", {"threshold": 0.9}),
    ("detect_outlier_cblof", {"threshold": 0.9, "n_clusters": 3, "cluster_threshold": 0.05}),
])
def test_tables_and_cutoff_are_those_of_the_decision_function(mixed, method, kwargs, split):
    # The split's rows are scored once at the fit; the result's decision function must give
    # them the very scores the tables and the chart were cut at.
    result = getattr(mixed, method)(dataset=split, **kwargs)
    X = mixed.get_X_y_data(split)[0]
    scores = result.func(X)
    cutoff = np.quantile(scores, kwargs["threshold"])
    positions, _ = active_positions(mixed, split)
    np.testing.assert_array_equal(result.table["outliers"].index, positions[scores > cutoff])
    np.testing.assert_array_equal(result.table["non-outliers"].to_numpy(), X[scores <= cutoff])
    line = [s for s in result.options["series"] if "markLine" in s][0]["markLine"]["data"][0]
    assert line["xAxis"] == cutoff


def test_isolation_forest_scores_are_the_forests(ds):
    from sklearn.ensemble import IsolationForest

    result = ds.detect_outlier_isolation_forest(n_estimators=15, random_state=4)
    X = _features(ds)
    scaled = StandardScaler().fit_transform(X).astype(np.float32)
    forest = IsolationForest(n_estimators=15, random_state=4).fit(scaled)
    np.testing.assert_array_equal(result.func(X), -forest.decision_function(scaled))


class _OneLabel:
    """A clustering that puts every row into the component it is told."""

    def __init__(self, labels):
        self.labels = labels

    def predict(self, Z):
        return np.asarray(self.labels)


def test_cblof_factor_rules():
    centers = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 3.0], [50.0, 50.0]])
    Z = np.array([[0.5, 0.0], [0.0, 3.0], [10.0, 4.0], [49.0, 50.0]])
    sizes = {0: 250, 1: 300, 2: 20}  # component 3 held no fitting row
    func = ODCBLOF._wrapper_func(_OneLabel([0, 2, 1, 3]), np.array([2]), np.array([0, 1]), centers, sizes,
                                 use_weights=True)
    scores = func(Z)
    # Large: 0.5 from its own centre x 250; small: 3 from the nearest large centre (not its own) x 20;
    # the empty component scores like a small cluster of size 1.
    expected_empty = cdist(Z[3:], centers[:2]).min()
    np.testing.assert_allclose(scores, [125.0, 60.0, 4.0 * 300, expected_empty])


def test_negligible_components_stay_out_of_the_pca_score():
    from vantor.data.outlier_detection.pca import ODPCA

    class Projection:
        def transform(self, z):
            return z

    func = ODPCA._wrapper_func_mahalanobis(Projection(), np.array([4.0, 1e-14, 1.0]), 2)
    np.testing.assert_allclose(func(np.array([[2.0, 5.0, 9.0]])), [1.0])


def test_a_split_without_rows_is_named(ds):
    from vantor.exceptions import DatasetNotSplitted

    with pytest.raises(DatasetNotSplitted):
        ds.detect_outlier_isolation_forest(dataset="test", n_estimators=5)
    with pytest.raises(ValueError, match="^oot not found.$"):
        ds.detect_outlier_cblof(dataset="oot")
