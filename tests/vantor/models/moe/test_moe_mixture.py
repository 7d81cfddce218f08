"""Clustering, gates, experts and the gate-weighted output of the mixture of experts."""

from unittest import mock

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.dummy import DummyClassifier
from sklearn.exceptions import NotFittedError

from vantor.models import VtMoEClassifier, VtMoERegressor, VtXGBClassifier
from vantor.models.moe import base as moe_base
from vantor.models.moe.base import MoE

OWN = ["name", "n_clusters", "cluster_method", "centroids", "calibration", "cv", "feature_names",
       "cluster_features", "gating_features", "ltc_baseline_n_estimators", "ltc_baseline_max_depth",
       "ltc_n_estimators", "ltc_max_depth", "expert"]


def _rows(n=240, seed=0):
    """Two regimes on the sign of column 0, each with its own linear response."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + rng.normal(scale=0.05, size=n)
    return X, y


@pytest.fixture(scope="module")
def data():
    return _rows()


@pytest.fixture(scope="module")
def kmeans_reg(data):
    return VtMoERegressor(n_clusters=3, n_estimators=10).fit(*data)


class _Fixed:
    """A gate or an expert with constant outputs."""

    def __init__(self, value):
        self.value = value

    def predict_proba(self, X):
        return np.column_stack([1 - np.full(len(X), self.value), np.full(len(X), self.value)])

    def predict(self, X):
        return np.full(len(X), self.value)

    decision_function = predict


@pytest.mark.parametrize("cls", [VtMoERegressor, VtMoEClassifier])
def test_gate_weighted_output_and_expert_weights(cls):
    model = cls()
    model.gating_features_index_ = [0]
    model.unique_labels_ = np.array([0, 1])
    model.pr_estimators_ = {"0": _Fixed(0.2), "1": _Fixed(0.6)}
    model.estimators_ = {"0": _Fixed(10.0), "1": _Fixed(20.0)}
    model.is_fitted_, model.n_features_in_ = True, 2
    row = np.zeros((1, 2))
    assert model.get_raw_output(row) == pytest.approx([17.5])
    weight, names = model.get_pr_weight(row)
    assert weight.shape == (2, 1) and weight.ravel() == pytest.approx([0.25, 0.75])
    assert list(names) == ["0", "1"] and names.dtype.kind == "U"
    with pytest.raises(ValueError):
        model.get_pr_weight(np.zeros((2, 2)))
    model.pr_estimators_ = {"0": _Fixed(0.0), "1": _Fixed(0.0)}
    np.testing.assert_array_equal(model.get_pr_weight(row)[0], np.zeros((2, 1)))


def test_kmeans_fit(kmeans_reg, data):
    X, y = data
    model = kmeans_reg
    assert model.feature_names_ == ["X0", "X1", "X2"] and model.cluster_features_index_ == [0, 1, 2]
    assert list(model.estimators_) == list(model.pr_estimators_) == ["0", "1", "2"]
    np.testing.assert_array_equal(model.unique_labels_, [0, 1, 2])
    assert model.centroids_.shape == model.centroids_scaled_.shape == (3, 3)
    np.testing.assert_allclose(model.scaler_.transform(model.centroids_), model.centroids_scaled_)
    assert all(type(gate).__name__ == "CalibratedClassifierCV" for gate in model.pr_estimators_.values())
    assert model.score(X, y) > 0.8


@pytest.mark.parametrize("shape", [(2, 3), (6,)])
def test_given_centroids(data, shape):
    X, y = data
    centres = np.array([[-1.0, 0, 0], [1.0, 0, 0]]).reshape(shape)
    model = VtMoERegressor(n_clusters=2, centroids=centres, cluster_method="anything", n_estimators=5).fit(X, y)
    scaled = model.scaler_.transform(X)
    distances = ((scaled[:, None, :] - model.centroids_scaled_[None]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(model.cluster_labels_, distances.argmin(axis=1))
    np.testing.assert_array_equal(model.centroids_, centres.reshape(2, 3))


def test_centroid_edge_cases(data):
    X, y = data
    with pytest.raises(ValueError, match=r"^The shape of centroids does not match with n_clusters \* "
                                         r"self\.n_cluster_features_\.$"):
        VtMoERegressor(n_clusters=2, centroids=np.zeros(5)).fit(X, y)
    # The last centre lies far from every row; the first two are equally near the origin row.
    ties = VtMoERegressor(n_clusters=3, centroids=[[1.0], [-1.0], [1e6]], cluster_features=["X0"],
                          feature_names=["X0", "X1", "X2"], n_estimators=5)
    ties.fit(np.vstack([X, np.zeros((1, 3))]), np.append(y, 0.0))
    assert list(ties.estimators_) == ["0", "1"] and ties.cluster_labels_[-1] == 0
    np.testing.assert_array_equal(ties.unique_labels_, [0, 1])


def test_feature_names_and_cluster_features(data):
    X, y = data
    model = VtMoERegressor(n_clusters=2, feature_names=["a", "b", "c"], cluster_features=["c", "a"],
                           gating_features=["b"], n_estimators=5).fit(X, y)
    assert model.cluster_features_index_ == [2, 0] and model.gating_features_index_ == [1]
    assert model.n_cluster_features_ == 2 and model.centroids_.shape == (2, 2)
    with pytest.raises(ValueError):
        VtMoERegressor(n_clusters=2, feature_names=["a", "b", "c"], cluster_features=["z"]).fit(X, y)


def test_one_cluster_and_small_clusters_get_simple_gates(data):
    X, y = data
    single = VtMoERegressor(n_clusters=1, n_estimators=5).fit(X, y)
    gate = single.pr_estimators_["0"]
    assert isinstance(gate, DummyClassifier) and (gate.predict_proba(X)[:, -1] == 1).all()
    # Its expert saw the unchanged weights, so it is the template fitted on the rows.
    reference = clone(single.estimator).fit(X, y)
    np.testing.assert_allclose(single.predict(X), reference.predict(X), rtol=1e-6)
    # One row alone in its cluster: calibration with 3 folds refuses, the plain gate steps in.
    lonely = VtMoERegressor(n_clusters=2, centroids=[[0.0, 0, 0], [50.0, 0, 0]], n_estimators=5)
    lonely.fit(np.vstack([X, [[50.0, 0, 0]]]), np.append(y, 1.0))
    # Both memberships have one row on one side, so both gates are plain.
    assert all(type(g) is VtXGBClassifier for g in lonely.pr_estimators_.values())
    uncalibrated = VtMoERegressor(n_clusters=2, calibration=False, n_estimators=5).fit(X, y)
    assert all(type(g) is VtXGBClassifier for g in uncalibrated.pr_estimators_.values())


class _Recorder(RegressorMixin, BaseEstimator):
    """Keeps the keyword options and weights its fit received."""

    calls = []

    def fit(self, X, y, sample_weight=None, **kwargs):
        _Recorder.calls.append((kwargs, sample_weight))
        self.fitted_ = True
        return self

    def predict(self, X):
        return np.zeros(len(X))


def test_fit_options_reach_every_expert_and_no_gate(data):
    X, y = data
    model = VtMoERegressor(n_clusters=2)
    model.estimator = _Recorder()
    _Recorder.calls.clear()
    model.fit(X, y, marker="seen")
    assert [kwargs for kwargs, _ in _Recorder.calls] == [{"marker": "seen"}] * 2
    # Each expert's weights are its gate's membership probability (unit sample weights); the
    # threads may record them in any order.
    recorded = sorted((tuple(weight) for _, weight in _Recorder.calls))
    gates = sorted(tuple(gate.predict_proba(X)[:, -1]) for gate in model.pr_estimators_.values())
    np.testing.assert_allclose(recorded, gates)


def test_parameters_clone_and_set_params():
    model = VtMoERegressor(name="moe", n_clusters=4, cluster_method="ltc", gating_features=["X1"],
                           n_estimators=7, max_depth=2)
    params = model.get_params()
    assert list(params)[:14] == OWN
    assert params["n_estimators"] == 7 and params["max_depth"] == 2 and params["name"] == "moe"
    assert set(params) - set(OWN) == set(model.estimator.get_params()) - {"name"}
    twin = clone(model)
    assert twin.get_params() == params and twin.estimator is not model.estimator
    assert twin.estimator.estimator.n_estimators == 7 and twin.n_jobs == -1
    model.set_params(n_clusters=5, cluster_method="kmeans", max_depth=3)
    assert (model.n_clusters, model.cluster_method, model.estimator.estimator.max_depth) == (5, "kmeans", 3)
    model.set_params(n_jobs=2)
    assert model.n_jobs == -1 and model.estimator.estimator.n_jobs == 2
    bare = MoE(estimator=VtXGBClassifier())
    assert bare.get_params()["name"] is None and bare.get_params()["expert"] is None
    assert bare.cluster_method == "ltc" and bare.n_clusters == 10


def test_refit_mends(data):
    X, y = data
    model = VtMoERegressor(n_clusters=2, n_estimators=5, ltc_baseline_n_estimators=10, ltc_n_estimators=10)
    model.fit(X, y)
    assert hasattr(model, "centroids_")
    model.set_params(cluster_method="ltc").fit(X, y)
    assert not hasattr(model, "centroids_") and not hasattr(model, "centroids_scaled_")
    before = model.predict(X)
    with pytest.raises(ValueError, match="'ltc' or 'kmeans'.*'birch'"):
        model.set_params(cluster_method="birch").fit(X, y)
    # Refused before anything changed: the earlier fit still predicts, once its settings are back.
    with pytest.raises(ValueError, match="'cluster_method' of the model .* changed since its fit"):
        model.predict(X)
    np.testing.assert_array_equal(model.set_params(cluster_method="ltc").predict(X), before)
    with pytest.raises(ValueError, match="'ltc' or 'kmeans'"):
        VtMoERegressor(cluster_method="KMeans").fit(X, y)
    model.set_params(cluster_method="kmeans", centroids=np.zeros(7))
    with pytest.raises(ValueError, match="shape of centroids"):
        model.fit(X, y)
    # A fit that failed midway leaves the former fit as it was.
    np.testing.assert_array_equal(model.set_params(cluster_method="ltc", centroids=None).predict(X), before)


def test_ltc_clustering_uses_all_columns(data):
    from vantor.testsuite.utils import ltc

    X, y = data
    model = VtMoEClassifier(n_clusters=3, cluster_method="ltc", cluster_features=["X0"], n_estimators=5,
                            ltc_baseline_n_estimators=20, ltc_n_estimators=10)
    with mock.patch.object(ltc, "LearningTrajectoryCluster", wraps=ltc.LearningTrajectoryCluster) as built:
        model.fit(X, (y > 0).astype(int))
    assert built.call_args.kwargs == dict(n_clusters=3, n_estimators=10, max_depth=5, task="Regression",
                                          traj_weighting="linear", learning_rate=0.05, traj_pca=None,
                                          random_state=0)
    assert model.n_cluster_features_ == 1 and not hasattr(model, "centroids_")
    assert list(model.estimators_) == [str(c) for c in model.unique_labels_]
    assert len(model.cluster_labels_) == len(X)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


def test_clusters_fitted_side_by_side_share_threads_and_keep_the_library_default(data, monkeypatch):
    # Fits in parallel take a share of the threads each (the other pools one thread), in two steps
    # a cluster (its gate, then its expert); the trees, the predictions and the fitted models'
    # settings are those of fits that leave the thread count to XGBoost, one cluster after another.
    X, y = data
    shared, alone = VtMoERegressor(n_clusters=3, n_estimators=10), VtMoERegressor(n_clusters=3, n_estimators=10)
    shared.n_jobs = alone.n_jobs = 2  # the mixture's pool (the constructor's keywords build the experts)
    monkeypatch.setenv("VANTOR_NUM_THREADS", "4")
    runs, steps_side_by_side = [], moe_base.steps_side_by_side

    def recorded(chains, workers, share=None):
        runs.append((len(chains), [len(chain) for chain in chains], workers, share))
        return steps_side_by_side(chains, workers, share=share)

    monkeypatch.setattr(moe_base, "steps_side_by_side", recorded)
    shared.fit(X, y)
    # the pool's two, each step on two threads, counted outside the one-thread bound of the other pools
    assert runs == [(3, [2, 2, 2], 2, 2)]
    with mock.patch("vantor.models.moe.base.MoE._thread_shares", lambda self: {}):
        alone.fit(X, y)  # no shares: every fit at the library's thread count, the pools as they are
    np.testing.assert_array_equal(shared.predict(X), alone.predict(X))
    one = VtMoERegressor(n_clusters=3, n_estimators=10).fit(X, y)
    for key in one.estimators_:  # fit_cluster makes the two steps' gate and expert
        fitted = one.fit_cluster(int(key), one.cluster_labels_, *one._validate_fit_inputs(X, y, None))
        assert fitted[0] == key
        np.testing.assert_array_equal(fitted[1].predict(X), one.estimators_[key].predict(X))
    shared.unique_labels_ = np.arange(5)
    assert shared._thread_shares() == {c: 2 for c in range(5)}
    fitted = [shared.estimators_["0"].estimator, shared.pr_estimators_["0"].estimator.estimator]
    fitted += [fold.estimator.estimator for fold in shared.pr_estimators_["0"].calibrated_classifiers_]
    for model in fitted:
        assert model.n_jobs is None
    for model in fitted[:1] + fitted[2:]:
        assert '"nthread":"0"' in model.get_booster().save_config()


def test_a_subclass_fit_cluster_is_called_once_a_cluster_and_gives_the_same_mixture(data):
    X, y = data
    calls = []

    class Recorded(VtMoERegressor):
        def fit_cluster(self, cluster_id, cluster_labels, X, y, sample_weight, **kwargs):
            calls.append(cluster_id)
            return super().fit_cluster(cluster_id, cluster_labels, X, y, sample_weight, **kwargs)

    own, plain = Recorded(n_clusters=3, n_estimators=10), VtMoERegressor(n_clusters=3, n_estimators=10)
    own.n_jobs = plain.n_jobs = 2
    own.fit(X, y)
    plain.fit(X, y)
    assert sorted(calls) == list(own.unique_labels_)
    np.testing.assert_array_equal(own.predict(X), plain.predict(X))


def test_the_fits_finite_check_reads_the_fits_gate_weights_and_gives_the_public_prediction(data, fit_checks):
    from vantor.models import base as model_base

    X, y = data
    model = VtMoERegressor(n_clusters=3, n_estimators=10)
    model.fit(X, y)
    check = fit_checks[-1]
    assert check is not None and "_fit_check_rows" not in vars(model)  # read once, not kept
    first = X[:model_base.FIT_CHECK_ROWS]
    with mock.patch.object(moe_base, "_membership", side_effect=AssertionError("a gate was read")):
        got = check(first)  # the first rows: the fit's own weights, no gate read
    np.testing.assert_array_equal(got, model.predict(first))
    # other rows: the public prediction, which reads the gates
    np.testing.assert_array_equal(check(X[1:41]), model.predict(X[1:41]))
    classifier = VtMoEClassifier(n_clusters=2, n_estimators=5).fit(X, (y > np.median(y)).astype(int))
    assert classifier._fit_check_predict() is None  # its probabilities: the public prediction


@pytest.mark.parametrize("missing", ["0.5", True, np.bool_(True), False])
def test_settings_the_experts_refuse_are_refused_before_any_cluster_is_made(missing, data):
    from vantor.utils.adapters.sklearn_parts import InvalidParameterError

    model = VtMoEClassifier(missing=missing, n_clusters=2)
    with pytest.raises(InvalidParameterError, match="The 'missing' parameter of VtMoEClassifier"):
        model.fit(data[0], data[1] > 0)
    assert not hasattr(model, "cluster_labels_")


# Fits a mixture whose experts all fail on their fit's options, on four threads, 50 times: each
# error must reach the caller as itself, with no thread of the fit left running (the process
# ending beside such a thread aborted), and the process must end normally.
_FAILING_FITS = """
import threading
import numpy as np
from vantor.models import VtMoEClassifier

rng = np.random.default_rng(0)
X = rng.normal(size=(40, 3))
y = (X[:, 0] > 0).astype(int)
for run in range(50):
    model = VtMoEClassifier(n_clusters=4, calibration=False, n_estimators=2, max_depth=1)
    try:
        model.fit(X, y, no_such_option=1)
    except TypeError as error:
        assert "no_such_option" in str(error), error
    else:
        raise AssertionError("the experts' error did not reach the caller")
    assert threading.active_count() == 1, threading.enumerate()
print("done")
"""


def test_an_error_inside_the_side_by_side_fits_reaches_the_caller_and_the_process_ends_normally():
    import os
    import subprocess
    import sys

    env = {**os.environ, "VANTOR_NUM_THREADS": "4", "OMP_NUM_THREADS": "4"}
    done = subprocess.run([sys.executable, "-c", _FAILING_FITS], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-2000:]
    assert "terminate called" not in done.stderr
