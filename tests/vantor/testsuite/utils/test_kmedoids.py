import itertools

import numpy as np
import pytest
from sklearn.metrics import pairwise_distances

from vantor import _native
from vantor.testsuite.utils.kmedoids import KMedoids

pytestmark = pytest.mark.compiled_kernels


def _total(D, medoids):
    return D[:, medoids].min(axis=1).sum()


def _build_reference(D, k):
    medoids = [int(np.argmin(D.sum(axis=0)))]
    for _ in range(1, k):
        nearest = D[:, medoids].min(axis=1)
        gain = np.maximum(nearest[:, None] - D, 0).sum(axis=0)
        gain[medoids] = -np.inf
        medoids.append(int(np.argmax(gain)))
    return medoids


def _pam_reference(D, k):
    """Textbook PAM: every (non-medoid, medoid position) swap's total cost, the best applied."""
    medoids = _build_reference(D, k)
    while True:
        current = _total(D, medoids)
        best, best_cost = None, current
        for h in range(D.shape[0]):
            if h in medoids:
                continue
            for i in range(k):
                trial = medoids[:i] + [h] + medoids[i + 1:]
                cost = _total(D, trial)
                if cost < best_cost:
                    best, best_cost = (i, h), cost
        if best is None:
            return medoids
        medoids[best[0]] = best[1]


def _alternate_reference(D, k):
    medoids = _build_reference(D, k)
    while True:
        labels = np.argmin(D[:, medoids], axis=1)
        new = list(medoids)
        for i in range(k):
            members = np.flatnonzero(labels == i)
            if members.size:
                new[i] = int(members[np.argmin(D[np.ix_(members, members)].sum(axis=0))])
        if new == medoids:
            return medoids
        medoids = new


def _points(kind):
    rng = np.random.default_rng(7)
    if kind == "random":
        return pairwise_distances(rng.normal(size=(60, 3)))
    if kind == "duplicates":
        X = rng.normal(size=(12, 2))
        return pairwise_distances(np.vstack([X, X[:5], X[:3]]))
    if kind == "integer_ties":  # points on a line: many equal swap costs
        x = np.arange(12, dtype=float)[:, None]
        return pairwise_distances(x, metric="cityblock")
    raise AssertionError(kind)


_REFERENCES = {"pam": _pam_reference, "alternate": _alternate_reference}


@pytest.mark.parametrize("method", ["pam", "alternate"])
@pytest.mark.parametrize("kind, k", [("random", 4), ("duplicates", 3), ("integer_ties", 3), ("random", 1),
                                     ("duplicates", 20), ("integer_ties", 12)])
def test_fit_matches_reference(method, kind, k):
    _check_against_reference(_points(kind), k, method)


def test_pam_matches_reference_on_asymmetric_distances():
    # Row j, column c is the distance of point j to medoid c; the matrix need not be symmetric.
    _check_against_reference(np.random.default_rng(2).random((30, 30)), 3, "pam")


def _check_against_reference(D, k, method):
    reference = _REFERENCES[method]
    model = KMedoids(n_clusters=k, method=method, metric="precomputed", random_state=0).fit(D)
    expected = reference(D, k)
    assert model.medoid_indices_.tolist() == expected
    assert model.labels_.tolist() == np.argmin(D[:, expected], axis=1).tolist()


def test_pam_finds_brute_force_optimum_and_predicts_nearest_medoid():
    rng = np.random.default_rng(3)
    centres = np.array([[0.0, 0.0], [20.0, 0.0], [0.0, 20.0]])
    X = np.vstack([c + rng.normal(size=(6, 2)) for c in centres])
    D = pairwise_distances(X)
    model = KMedoids(n_clusters=3, method="pam", metric="precomputed", random_state=0).fit(D)
    best = min(itertools.combinations(range(len(X)), 3), key=lambda m: _total(D, list(m)))
    assert sorted(model.medoid_indices_.tolist()) == sorted(best)
    # Each blob forms one cluster.
    assert len({tuple(model.labels_[i * 6:(i + 1) * 6]) for i in range(3)}) == 3
    assert all(len(set(model.labels_[i * 6:(i + 1) * 6])) == 1 for i in range(3))

    new = centres + 0.5
    labels = model.predict(pairwise_distances(new, X))
    for c, label in zip(centres, labels):
        blob = np.argmin(np.linalg.norm(centres - c, axis=1))
        assert label == model.labels_[blob * 6]


def test_results_repeat_for_any_seed_and_thread_count():
    D = _points("random")
    for method in ("pam", "alternate"):
        a = KMedoids(n_clusters=5, method=method, random_state=1).fit(D)
        b = KMedoids(n_clusters=5, method=method, random_state=1).fit(D)
        assert np.array_equal(a.medoid_indices_, b.medoid_indices_)
        assert np.array_equal(a.labels_, b.labels_)
    # Enough points for the passes to be split over the threads, on a grid of many equal swap
    # costs: the first of the least, in candidate order, whichever thread finds it.
    grid = pairwise_distances(np.random.default_rng(3).integers(0, 12, size=(1300, 2)), metric="cityblock")
    for D, method in ((D, "pam"), (D, "alternate"), (grid, "pam")):
        runs = [_native.kmedoids_fit(D, 5, method, 300, threads) for threads in (1, 2, 7)]
        for medoids, labels, passes in runs[1:]:
            assert np.array_equal(medoids, runs[0][0]) and np.array_equal(labels, runs[0][1])
            assert passes == runs[0][2]


def test_predict_breaks_ties_by_medoid_order():
    D = _points("random")
    model = KMedoids(n_clusters=2, method="pam").fit(D)
    tie = np.zeros((1, D.shape[0]))
    assert model.predict(tie).tolist() == [0]


@pytest.mark.parametrize("settings, D, message", [
    ({"n_clusters": 4}, np.zeros((3, 3)), "n_clusters must be between 1 and the number of rows"),
    ({"n_clusters": 0}, np.zeros((3, 3)), "n_clusters must be between 1"),
    ({"n_clusters": 2, "method": "clara"}, np.zeros((3, 3)), "method must be one of"),
    ({"n_clusters": 2, "metric": "euclidean"}, np.zeros((3, 3)), "metric must be 'precomputed'"),
    ({"n_clusters": 2}, np.zeros((3, 4)), r"square \(m, m\)"),
    ({"n_clusters": 2}, np.full((3, 3), np.nan), "finite"),
])
def test_fit_rejects_bad_input(settings, D, message):
    with pytest.raises(ValueError, match=message):
        KMedoids(**settings).fit(D)


def test_predict_checks_order_and_shape():
    with pytest.raises(ValueError, match=r"Call fit\(\) before predict\(\)."):
        KMedoids(n_clusters=2).predict(np.zeros((1, 3)))
    model = KMedoids(n_clusters=2).fit(_points("random"))
    with pytest.raises(ValueError, match=r"shape \(n, 60\)"):
        model.predict(np.zeros((2, 59)))


def test_kernel_checks_shape_itself():
    with pytest.raises(ValueError, match=r"shape \(m, m\)"):
        _native.kmedoids_fit(np.zeros((2, 3)), 1, "pam", 10)
