import numpy as np
import pytest
import scipy.sparse as sp
import torch
from sklearn.preprocessing import StandardScaler

from vantor import _native
from vantor.models.fusekernel._impl.backends import ParsedForest, make_backend
from vantor.models.fusekernel._impl.trees import EPS, TreeKernel, _HardTree, _LeafVocab, _SoftTree

pytestmark = pytest.mark.compiled_kernels


class _Ids:
    """A stand-in backend whose leaf ids are given rows of a fixed matrix (row index in X)."""

    def __init__(self, leaves):
        self.leaves = np.asarray(leaves, dtype=np.int64)
        self.n_trees = self.leaves.shape[1]

    def apply(self, X):
        return self.leaves[np.asarray(X, dtype=int).ravel()]


def _reference_codes(fit_leaves, leaves):
    """Per-(row, tree) map lookup against sorted per-tree vocabularies."""
    fit_leaves, leaves = np.asarray(fit_leaves), np.asarray(leaves)
    n, T = leaves.shape
    maps, off = [], [0]
    for t in range(T):
        vals = np.unique(fit_leaves[:, t])
        maps.append({int(v): k for k, v in enumerate(vals)})
        off.append(off[-1] + len(vals))
    rows, cols = [], []
    for t in range(T):
        for i in range(n):
            k = maps[t].get(int(leaves[i, t]), -1)
            if k >= 0:
                rows.append(i)
                cols.append(off[t] + k)
    return sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, off[-1]))


def _reference_block(Za, Zb, T):
    return ((Za @ Zb.T).toarray() / T).astype(np.float32)


CASES = {
    "random": (np.random.default_rng(0).integers(0, 9, (50, 6)) * 7 - 20,
               np.random.default_rng(1).integers(0, 11, (33, 6)) * 7 - 20),
    "one tree": (np.random.default_rng(2).integers(0, 5, (20, 1)),
                 np.random.default_rng(3).integers(0, 7, (9, 1))),
    "no rows": (np.random.default_rng(4).integers(0, 5, (10, 3)), np.zeros((0, 3), np.int64)),
    "self": (np.random.default_rng(5).integers(-3, 3, (40, 8)),) * 2,
    # Leaves of about one row each: counted through the inverted index, not tree by tree.
    "many leaves": (np.random.default_rng(6).integers(0, 400, (60, 5)),
                    np.random.default_rng(7).integers(0, 400, (70, 5))),
    "huge ids": (np.array([[2**62, -2**62], [5, -2**62], [2**62, 0]]),
                 np.array([[5, 0], [1, 1], [2**62, -2**62]])),
    # Ids of later rows outside the range of the first few hundred, on both sides.
    "late ids": (np.r_[np.random.default_rng(10).integers(10, 20, (300, 5)),
                       np.random.default_rng(11).choice([0, 3, 50, 2**40, -2**40], (40, 5))],
                 np.random.default_rng(12).choice([-2**40, 0, 9, 15, 51, 2**40], (20, 5))),
    # The same over 19 trees, read eight at a time and three on their own.
    "late ids, many trees": (np.r_[np.random.default_rng(13).integers(10, 20, (300, 19)),
                                   np.random.default_rng(14).choice([0, 3, 50, 2**40, -2**40], (40, 19))],
                             np.random.default_rng(15).choice([-2**40, 0, 9, 15, 51, 2**40], (20, 19))),
    # Unseen ids among trees that all have tables, read eight at a time and five on their own,
    # the kept codes of each row packed in place.
    "unseen ids, many trees": (np.random.default_rng(16).integers(0, 10, (300, 21)),
                               np.random.default_rng(17).integers(-1, 13, (40, 21))),
    # Trees read four at a time, one of them too spread for marks, beside a last tree of its own.
    "one tree spread": (np.random.default_rng(8).integers(0, 6, (30, 5)) * np.array([1, 1, 2**60, 1, 3]),
                        np.random.default_rng(9).integers(0, 7, (12, 5)) * np.array([1, 1, 2**60, 1, 3])),
}


@pytest.mark.parametrize("case", list(CASES))
def test_native_codes_and_block_equal_the_reference_bit_for_bit(case, monkeypatch):
    fit_leaves, new_leaves = CASES[case]
    vocab = _LeafVocab(fit_leaves)
    T = fit_leaves.shape[1]
    hard = _HardTree(_Ids(fit_leaves), np.arange(len(fit_leaves)))
    for threads in ("1", "3"):
        monkeypatch.setenv("VANTOR_NUM_THREADS", threads)
        Za, Zb = vocab.transform(fit_leaves), vocab.transform(new_leaves)
        for Z, leaves in ((Za, fit_leaves), (Zb, new_leaves)):
            assert Z.dtype == np.float64 and sp.isspmatrix_csr(Z)
            assert (Z != _reference_codes(fit_leaves, leaves)).nnz == 0
        for A, B in ((Za, Zb), (Zb, Za), (Za, Za)):
            block = hard.comemb(A, B, "cpu")
            assert block.dtype == torch.float32 and block.device.type == "cpu"
            assert np.array_equal(block.numpy(), _reference_block(A, B, T))
    assert vocab.d_total == sum(len(np.unique(c)) for c in fit_leaves.T)


@pytest.mark.parametrize("rows, leaves", [(65_536, 40), (65_537, 40), (30_000, 2)])
def test_block_against_many_rows_equals_the_reference(rows, leaves, monkeypatch):
    # The index holds 16-bit row numbers up to 65,536 rows of the second matrix and 32-bit ones
    # past that; leaves of many rows are counted tree by tree, their codes filed on the threads.
    fit = np.random.default_rng(rows).integers(0, leaves, (rows, 3))
    hard = _HardTree(_Ids(fit), np.arange(rows))
    Zb = hard.transform(np.arange(rows))
    Za = Zb[-20:]
    for threads in ("1", "3"):
        monkeypatch.setenv("VANTOR_NUM_THREADS", threads)
        assert np.array_equal(hard.comemb(Za, Zb, "cpu").numpy(), _reference_block(Za, Zb, 3))


def test_codes_of_a_vocabulary_block_out_of_order_are_searched():
    # 2**40 lies outside the block's first and last ids, which would size its table: the block
    # is searched as a binary search reads it (5 and 2**40 found, 7 passed by).
    values, off = np.array([5, 2**40, 7], np.int64), np.array([0, 3], np.int64)
    indptr, indices = _native.fk_leaf_codes(np.array([[5], [2**40], [7]], np.int64), values, off, 1)
    assert indptr.tolist() == [0, 1, 2, 2] and indices.tolist() == [0, 1]


def test_vocabulary_columns_follow_sorted_ids_per_tree():
    fit = np.array([[12, 0], [3, 1], [7, 2], [3, 3], [12, 4]])
    vocab = _LeafVocab(fit)
    assert vocab._maps[0] == {3: 0, 7: 1, 12: 2}
    assert vocab.d_total == 8 and list(vocab._off) == [0, 3, 8]
    assert vocab.transform([[7, 4]]).indices.tolist() == [1, 7]
    relabelled = np.stack([fit[:, 0] * -5 + 1, fit[:, 1]], 1)
    hard_a = _HardTree(_Ids(fit), np.arange(5))
    hard_b = _HardTree(_Ids(relabelled), np.arange(5))
    Za, Zb = hard_a.transform(np.arange(5)), hard_b.transform(np.arange(5))
    assert torch.equal(hard_a.comemb(Za, Za, "cpu"), hard_b.comemb(Zb, Zb, "cpu"))


def test_unseen_leaves_and_tree_count_mismatch():
    fit = np.array([[0, 0, 0, 0], [1, 1, 1, 1]])
    hard = _HardTree(_Ids(np.vstack([fit, [[0, 9, 9, 1]]])), [0, 1])
    Z = hard.transform([2])                     # unseen in trees 1 and 2
    assert Z.nnz == 2
    assert float(hard.comemb(Z, Z, "cpu")[0, 0]) == pytest.approx((4 - 2) / 4)
    for width in (3, 5):
        with pytest.raises(AssertionError, match="tree-count mismatch"):
            hard.vocab.transform(np.zeros((2, width), np.int64))


def test_codes_with_two_entries_in_one_tree_are_counted_as_columns():
    # Unit codes of the forest's width that are no leaf codes (two columns of tree 0 in row 0)
    # still give the plain count of shared columns.
    hard = _HardTree(_Ids([[0, 0], [1, 1], [2, 1]]), [0, 1, 2])
    Z = sp.csr_matrix(np.array([[1.0, 1.0, 0.0, 1.0, 0.0], [1.0, 0.0, 0.0, 1.0, 0.0],
                                [0.0, 1.0, 0.0, 0.0, 1.0]]))
    for _ in range(2):
        assert np.array_equal(hard.comemb(Z, Z, "cpu").numpy(), _reference_block(Z, Z, 2))
        Z = sp.vstack([Z] * 20).tocsr()


def test_non_unit_codes_take_the_general_product():
    hard = _HardTree(_Ids([[0, 1], [1, 1]]), [0, 1])
    Z = hard.transform([0, 1]) * 2.0
    assert np.array_equal(hard.comemb(Z, Z, "cpu").numpy(), _reference_block(Z, Z, 2))


@pytest.fixture(scope="module")
def forest():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 3))
    y = np.sin(2 * X[:, 0]) + X[:, 1]
    be = make_backend("xgboost", {"n_estimators": 5, "max_depth": 3, "random_state": 0}).fit(X, y)
    return be, StandardScaler().fit(X), X


def test_tree_kernel_hard_form_over_a_real_forest(forest):
    be, xs, X = forest
    tk = TreeKernel(be, xs, X)
    assert tk.T == be.n_trees == 5 and tk.trainable_params() == []
    Z = tk.impl.transform(X)
    K = tk.impl.comemb(Z, Z, "cpu").numpy()
    assert np.array_equal(np.diag(K), np.ones(len(X), np.float32))
    assert np.array_equal(K * 5, np.round(K * 5))
    with pytest.raises(ValueError) as err:
        TreeKernel(be, xs, X, mode="Hard")
    assert str(err.value) == "Hard"


def _one_split_forest(thr=0.0):
    # One tree: split on feature 0; leaf 0 left, leaf 1 right; a second tree is a single leaf.
    return ParsedForest([0], [thr], [0], [0], [1], [0], 2, 3)


def _identity_scaler(d):
    xs = StandardScaler().fit(np.vstack([np.ones(d), -np.ones(d)]))
    return xs


@pytest.mark.parametrize("gate, margins, expected", [
    ("sparsemax", [-1.0, 0.0, 1.0], [0.0, 0.5, 1.0]),
    ("sigmoid", [0.0], [0.5]),
])
def test_soft_gates(gate, margins, expected):
    tree = _SoftTree(_one_split_forest(), _identity_scaler(2), "cpu", gate=gate)
    assert torch.allclose(tree._gate(torch.tensor(margins)), torch.tensor(expected))


def test_soft_codes_follow_the_parsed_forest(forest):
    be, xs, X = forest
    tk = TreeKernel(be, xs, X, mode="soft", train_tau=True, train_thresholds=True,
                    train_directions=True)
    soft = tk.impl
    assert tk.T == 5 and soft.axis_alignment() == 1.0
    assert [p is q for p, q in zip(tk.trainable_params(), (soft.A, soft.c, soft.log_tau))] == [
        True] * 3
    assert float(soft.log_tau.detach()) == pytest.approx(np.log(200.0), rel=1e-7)
    Xs = torch.as_tensor(xs.transform(X), dtype=torch.float32)
    C = soft.code(Xs, tau=1e4)
    assert torch.allclose(C.sum(1), torch.full((len(X),), 5.0), atol=1e-3)
    hard = TreeKernel(be, xs, X)
    Zh = hard.impl.transform(X)
    Kh = hard.impl.comemb(Zh, Zh, "cpu")
    Ks = soft.comemb(C, C)
    assert (Ks - Kh).abs().mean() < 0.02 and torch.diagonal(Ks).max() <= 1.0 + 1e-5
    assert float(soft.log_tau.detach()) == pytest.approx(np.log(200.0), rel=1e-7)


def test_soft_tree_orientation_single_leaf_trees_and_flags():
    xs = _identity_scaler(2)
    tree = _SoftTree(_one_split_forest(thr=0.5), xs, "cpu", train_thresholds=True)
    assert [p is tree.c for p in tree.trainable_params()] == [True]
    rows = torch.tensor([[-3.0, 0.0], [3.0, 0.0]])
    C = tree.code(rows)
    assert torch.allclose(C, torch.tensor([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0]]), atol=1e-5)
    K = tree.comemb(C, C)
    assert torch.allclose(K, torch.tensor([[1.0, 0.5], [0.5, 1.0]]), atol=1e-5)
    at_threshold = tree.code(torch.tensor([[0.5, 0.0]]))
    assert torch.allclose(at_threshold[0, :2], torch.tensor([0.5, 0.5]))
    assert tree.comemb(at_threshold, at_threshold)[0, 0].item() == pytest.approx(0.75)
    assert _SoftTree(_one_split_forest(), xs, "cpu").trainable_params() == []
    for bad in (0.0, -1.0):
        with pytest.raises(ValueError, match=f"tau must be positive, got {bad!r}"):
            _SoftTree(_one_split_forest(), xs, "cpu", tau=bad)


def test_axis_alignment_of_trained_directions():
    tree = _SoftTree(ParsedForest([0, 1], [0.0, 0.0], [0, 2], [0, 1], [1, 3], [0, 1], 2, 4),
                     _identity_scaler(2), "cpu", train_directions=True)
    with torch.no_grad():
        tree.A[0] = torch.tensor([1.0, 1.0])
        tree.A[1] = 0.0
    assert tree.axis_alignment() == pytest.approx((2 ** -0.5 + 0.0) / 2)
    assert EPS == 1e-06


def test_soft_tree_gradients():
    parsed = ParsedForest([0, 1], [0.2, -0.1], [0, 2], [0, 1], [1, 3], [0, 1], 2, 4)
    tree = _SoftTree(parsed, _identity_scaler(2), "cpu", tau=3.0)
    X = torch.tensor([[0.1, 0.3], [-0.4, 0.2], [0.5, -0.6]], dtype=torch.float64)
    A = tree.A0.double().requires_grad_(True)
    c = tree.c0.double().requires_grad_(True)
    lt = torch.tensor(np.log(3.0), dtype=torch.float64, requires_grad=True)

    def block(A, c, lt):
        tree.A, tree.c, tree.log_tau = A, c, lt
        tree.Lmask, tree.Rmask = tree.Lmask.double(), tree.Rmask.double()
        C = tree.code(X)
        return tree.comemb(C, C)

    assert torch.autograd.gradcheck(block, (A, c, lt))
