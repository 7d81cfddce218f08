import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import pairwise_distances

from vantor import _native
from vantor.testsuite.utils.forest_distance import leaf_hamming_distances

pytestmark = pytest.mark.compiled_kernels


@pytest.fixture(scope="module")
def forest_leaves():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    rf = RandomForestClassifier(n_estimators=15, max_depth=5, random_state=0).fit(X, y)
    return rf.apply(X)


def test_equals_hamming_matrix_of_forest_leaves(forest_leaves):
    L = forest_leaves
    ref = L[::7]
    assert np.array_equal(leaf_hamming_distances(L, ref), pairwise_distances(L, ref, metric="hamming"))


@pytest.mark.parametrize("shape, ref_rows, high", [
    ((1, 1), 1, 3),            # one tree: distances 0 or 1
    ((50, 3), 2000, 4),        # more reference rows than one cache block
    ((40, 9), 13, 2**40),      # leaf ids beyond 32 bits, far apart
    ((30, 4), 2000, 1000),     # more than 255 distinct leaves in a tree
    ((3, 1), 70000, 10**6),    # more than 65535
    ((6, 600), 5, 3),          # more trees than a byte counts
])
def test_equals_hamming_matrix_on_edge_shapes(shape, ref_rows, high):
    rng = np.random.default_rng(1)
    L = rng.integers(0, high, size=shape)
    R = rng.integers(0, high, size=(ref_rows, shape[1]))
    R[: min(ref_rows, shape[0])] = L[: min(ref_rows, shape[0])]  # some identical rows
    assert np.array_equal(leaf_hamming_distances(L, R), pairwise_distances(L, R, metric="hamming"))


def test_one_result_for_any_thread_count(forest_leaves):
    L = np.ascontiguousarray(forest_leaves, dtype=np.int64)
    runs = [_native.leaf_hamming(L, L, threads) for threads in (1, 3, 16)]
    assert all(np.array_equal(runs[0], r) for r in runs[1:])


@pytest.mark.parametrize("L, R, message", [
    (np.zeros((3, 2), int), np.zeros((3, 3), int), "must have 2 columns"),
    (np.zeros(3, int), np.zeros((3, 3), int), "2-D array of leaf ids"),
    (np.full((2, 2), 0.5), np.zeros((2, 2)), "integer leaf ids"),
])
def test_rejects_mismatched_leaf_matrices(L, R, message):
    with pytest.raises(ValueError, match=message):
        leaf_hamming_distances(L, R)


def test_kernel_names_expected_shape():
    with pytest.raises(ValueError, match=r"shape \(m, 2\)"):
        _native.leaf_hamming(np.zeros((2, 2), np.int64), np.zeros((2, 3), np.int64))
