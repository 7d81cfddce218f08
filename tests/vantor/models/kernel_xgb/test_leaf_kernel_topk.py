"""The compiled shared-leaf neighbour search against a dense NumPy reference."""

import numpy as np
import pytest

from vantor import _native

pytestmark = pytest.mark.compiled_kernels


def _reference(q, ref, k):
    counts = np.zeros((q.shape[0], ref.shape[0]), dtype=np.int64)
    for t in range(q.shape[1]):
        counts += q[:, t][:, None] == ref[:, t][None, :]
    idx = np.argsort(-counts, axis=1, kind="stable")[:, :min(k, ref.shape[0])]
    return idx, np.take_along_axis(counts, idx, axis=1)


def _case(name):
    rng = np.random.RandomState(7)
    if name == "no_shared_leaf":
        ref = rng.randint(0, 5, size=(30, 6))
        q = np.vstack([rng.randint(0, 5, size=(4, 6)), np.full((1, 6), 99)])
        return q, ref
    if name == "one_tree":
        return rng.randint(0, 4, size=(12, 1)), rng.randint(0, 4, size=(40, 1))
    if name == "duplicates":
        ref = np.repeat(rng.randint(0, 3, size=(5, 4)), 3, axis=0)
        return ref[::2].copy(), ref
    if name == "far_ids":  # identifiers too far apart for a lookup table
        ref = rng.choice([3, 10 ** 9, 2 ** 40], size=(25, 5))
        return ref[:7].copy(), ref
    return rng.randint(0, 7, size=(50, 10)), rng.randint(0, 7, size=(80, 10))


@pytest.mark.parametrize("name", ["random", "no_shared_leaf", "one_tree", "duplicates", "far_ids"])
@pytest.mark.parametrize("k", [0, 1, 5, 25, 1000])
def test_agrees_with_dense_stable_reference(name, k):
    q, ref = (np.ascontiguousarray(a, dtype=np.int64) for a in _case(name))
    idx, counts = _native.leaf_kernel_topk(q, ref, k)
    want_idx, want_counts = _reference(q, ref, k)
    assert idx.shape == want_idx.shape == (q.shape[0], min(k, ref.shape[0]))
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(counts, want_counts)


def test_rejects_mismatched_tree_counts():
    with pytest.raises(ValueError, match="reference_leaves must have shape"):
        _native.leaf_kernel_topk(np.zeros((2, 3), dtype=np.int64), np.zeros((4, 2), dtype=np.int64), 2)
