import warnings

import numpy as np
import pytest

from vantor.utils.ltc import LearningTrajectoryCluster


def _data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, X[:, 0] * 2 + rng.normal(scale=0.1, size=n)


@pytest.fixture(scope="module")
def fitted():
    X, y = _data(60)
    return LearningTrajectoryCluster(n_clusters=3, n_estimators=12, random_state=0).fit(X, y), X


def test_trajectories_are_weighted_staged_predictions(fitted):
    model, X = fitted
    staged = np.column_stack(list(model.model_.staged_predict(X)))
    v = np.linspace(1.0, 2.0, 12)
    np.testing.assert_array_equal(model.trajectories_, staged * (v / (np.linalg.norm(v) + 1e-12)))
    assert np.array_equal(model.feature_importances_, model.model_.feature_importances_)
    labels = model.predict(X)
    assert np.array_equal(labels, model.kmeans_.labels_) and set(labels) == {0, 1, 2}


@pytest.mark.parametrize("n, asked, used", [(11, 3, 2), (10, 3, 3), (15, 3, 3), (2, 3, 2), (40, 10, 8), (30, 1, 1)])
def test_cluster_count_follows_sample_size(n, asked, used):
    X, y = _data(n)
    model = LearningTrajectoryCluster(n_clusters=asked, n_estimators=5, random_state=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(X, y)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    expected = [f"Reducing n_clusters from {asked} to {used} due to sample size."] if used != asked else []
    assert [m for m in messages if m.startswith("Reducing")] == expected
    assert model.n_clusters == used
    assert set(model.predict(X)) <= set(range(used))


@pytest.mark.parametrize("weighting, raw", [
    (None, np.ones(80)),
    ("cubic", np.ones(80)),
    ("quadratic", np.linspace(1.0, 2.0, 80) ** 2),
    (lambda t: t + 1.0, np.arange(1.0, 81.0)),
])
def test_stage_weights(weighting, raw):
    w = LearningTrajectoryCluster(traj_weighting=weighting)._weights(80)
    np.testing.assert_allclose(w, raw / (np.linalg.norm(raw) + 1e-12), rtol=1e-15)
    assert np.linalg.norm(w) < 1.0


def test_callable_weighting_is_called_once_per_stage():
    X, y = _data(30)
    calls = []
    model = LearningTrajectoryCluster(n_estimators=4, traj_weighting=lambda t: calls.append(t) or 1.0)
    model.fit(X, y)
    model.predict(X[:3])
    assert calls == [0, 1, 2, 3, 0, 1, 2, 3]


def test_pca_projection_and_its_refit():
    X, y = _data(40)
    model = LearningTrajectoryCluster(n_estimators=8, traj_pca=2, random_state=0).fit(X, y)
    assert model.trajectories_.shape == (40, 2) and model.pca_ is not None
    assert np.array_equal(model.predict(X), model.kmeans_.predict(model.trajectories_))
    # A later fit that keeps whole trajectories must not project with the earlier PCA.
    model.traj_pca = 8
    model.fit(X, y)
    assert model.trajectories_.shape == (40, 8)
    assert np.array_equal(model.predict(X), model.kmeans_.labels_)


def test_binary_classification_uses_raw_scores():
    X, y = _data(40)
    labels = (y > 0).astype(int)
    model = LearningTrajectoryCluster(n_estimators=6, task="Classification", traj_weighting=None).fit(X, labels)
    raw = np.column_stack([s.ravel() for s in model.model_.staged_decision_function(X)])
    np.testing.assert_allclose(model.trajectories_, raw / (np.sqrt(6) + 1e-12))
    assert (raw < 0).any()  # log-odds, not probabilities


def test_multiclass_uses_second_class_score():
    X, y = _data(45)
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    model = LearningTrajectoryCluster(n_estimators=4, task="Classification", traj_weighting=None).fit(X, labels)
    second = np.column_stack([s[:, 1] for s in model.model_.staged_decision_function(X)])
    np.testing.assert_allclose(model._extract_trajectories(X), second)


def test_errors():
    X, y = _data(20)
    model = LearningTrajectoryCluster(task="regression")
    with pytest.raises(ValueError, match="^Invalid task regression$"):
        model.fit(X, y)
    assert model.model_ is None
    with pytest.raises(ValueError, match=r"^Call fit\(\) before predict\(\).$"):
        LearningTrajectoryCluster().predict(X)
